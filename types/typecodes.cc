// types/typecodes.cc - the TypeCode records of module ZEL_Tolva2.
//
// The records point at TypeCodes of the runtime (string, long, any, octet,
// the framework's message types) and at its shared zero bound. Those live in
// another shared object, so the records leave those words empty in static
// data and name an initialiser instead: loading the library runs no code,
// and the runtime completes each record the first time it reads it. An
// initialiser only ever writes the same fixed values, so running it again is
// harmless.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tolva/types.h>
#include <zel/codec.h>
#include <zel/types.h>

namespace {

// The record is complete once init_state says so; the runtime may read it
// from another thread as soon as it sees that word change.
void mark_done(rt_typecode &tc) {
  std::atomic_ref<int32_t>(tc.init_state)
      .store(RT_TC_DONE, std::memory_order_release);
}

constexpr int32_t size_of(std::size_t size) {
  return static_cast<int32_t>(size);
}

// ---- type chains -----------------------------------------------------------
// The ancestry of each exception type, root first, for the framework's type
// checks. Nothing in the library reads them.

#define TOLVA_ROOT_CHAIN \
  "Exception:UserException:SysAdminException::ExException:ExErrorMsg"
#define TOLVA_BASE_CHAIN TOLVA_ROOT_CHAIN ":ZEL_Tolva2::ExTolvaException"

constexpr bool is_base(std::string_view name) {
  return name == "ExTolvaException";
}

#define TOLVA_CHAIN(name)                                         \
  [[maybe_unused]] const char *const chain_##name[] = {           \
      is_base(#name) ? TOLVA_BASE_CHAIN                           \
                     : TOLVA_BASE_CHAIN ":ZEL_Tolva2::" #name,    \
      nullptr};
TOLVA_EXCEPTIONS(TOLVA_CHAIN)
#undef TOLVA_CHAIN

[[maybe_unused]] const char *const chain_Repeater[] = {"ZEL_Tolva2::Repeater",
                                                       nullptr};
[[maybe_unused]] const char *const chain_none[] = {nullptr};

// ---- initialisers ----------------------------------------------------------

void init_property();
void init_properties();
void init_properties_list();
void init_properties_list_list();
void init_stream_key();
#define TOLVA_DECLARE_INIT(name) void init_##name();
TOLVA_EXCEPTIONS(TOLVA_DECLARE_INIT)
#undef TOLVA_DECLARE_INIT

// ---- parameter words -------------------------------------------------------

rt_tc_param property_params[5] = {
    {.init = &init_property}, {.text = "key"}, {.tc = nullptr},
    {.text = "value"},        {.tc = nullptr},
};

rt_tc_param properties_params[2] = {{.init = &init_properties},
                                    {.bound = nullptr}};
rt_tc_param properties_list_params[2] = {{.init = &init_properties_list},
                                         {.bound = nullptr}};
rt_tc_param properties_list_list_params[2] = {
    {.init = &init_properties_list_list}, {.bound = nullptr}};
rt_tc_param stream_key_params[2] = {{.init = &init_stream_key},
                                    {.bound = nullptr}};

#define TOLVA_EXCEPTION_PARAMS(name)                                       \
  rt_tc_param name##_params[15] = {                                        \
      {.init = &init_##name},   {.text = "type_name"}, {.tc = nullptr},    \
      {.text = "catalog"},      {.tc = nullptr},       {.text = "key"},    \
      {.tc = nullptr},          {.text = "default_msg"}, {.tc = nullptr},  \
      {.text = "time_stamp"},   {.tc = nullptr},       {.text = "msg_context"}, \
      {.tc = nullptr},          {.text = "emsg"},      {.tc = nullptr},    \
  };
TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_PARAMS)
#undef TOLVA_EXCEPTION_PARAMS

rt_tc_param repeater_params[1] = {{.text = "ZEL_Tolva2::Repeater"}};

}  // namespace

// ---- the records, in data order --------------------------------------------

rt_typecode TC_ZEL_Tolva2_Property = {
    "ZEL_Tolva2::Property", RT_TC_PENDING, RT_TK_STRUCT,
    size_of(sizeof(ZEL_Tolva2_Property)), &adr_v_ZEL_Tolva2_Property, 5,
    property_params};

rt_typecode TC_ZEL_Tolva2__sequence_Property_Properties = {
    "ZEL_Tolva2::_sequence_Property_Properties", RT_TC_PENDING,
    RT_TK_SEQUENCE, size_of(sizeof(rt_seq)), &rt_code_placeholder, 2,
    properties_params};

rt_typecode TC_ZEL_Tolva2__sequence_Properties_PropertiesList = {
    "ZEL_Tolva2::_sequence_Properties_PropertiesList", RT_TC_PENDING,
    RT_TK_SEQUENCE, size_of(sizeof(rt_seq)), &rt_code_placeholder, 2,
    properties_list_params};

rt_typecode TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList = {
    "ZEL_Tolva2::_sequence_PropertiesList_PropertiesListList", RT_TC_PENDING,
    RT_TK_SEQUENCE, size_of(sizeof(rt_seq)), &rt_code_placeholder, 2,
    properties_list_list_params};

#define TOLVA_EXCEPTION_RECORD(name)                                         \
  rt_typecode TC_ZEL_Tolva2_##name = {                                       \
      "ZEL_Tolva2::" #name, RT_TC_PENDING, RT_TK_STRUCT,                     \
      size_of(sizeof(rt_exception)), &adr_v_ZEL_Tolva2_##name, 15,           \
      name##_params};
TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_RECORD)
#undef TOLVA_EXCEPTION_RECORD

rt_typecode TC_ZEL_Tolva2__sequence_octet_StreamKey = {
    "ZEL_Tolva2::_sequence_octet_StreamKey", RT_TC_PENDING, RT_TK_SEQUENCE,
    size_of(sizeof(rt_seq)), &rt_code_placeholder, 2, stream_key_params};

rt_typecode TC_ZEL_Tolva2_Repeater = {
    "ZEL_Tolva2::Repeater", RT_TC_COMPLETE, RT_TK_OBJREF,
    size_of(sizeof(rt_Object)), &rt_code_object, 1, repeater_params};

// ---- initialisers ----------------------------------------------------------

namespace {

void complete_sequence(rt_typecode &tc, const rt_typecode *element) {
  tc.params[0].tc = element;
  tc.params[1].bound = &rt_any_bound_zero;
  mark_done(tc);
}

void init_property() {
  rt_tc_param *p = TC_ZEL_Tolva2_Property.params;
  p[0].text = TC_ZEL_Tolva2_Property.type_id;
  p[2].tc = &TC_string;
  p[4].tc = &TC_any;
  mark_done(TC_ZEL_Tolva2_Property);
}

void init_properties() {
  complete_sequence(TC_ZEL_Tolva2__sequence_Property_Properties,
                    &TC_ZEL_Tolva2_Property);
}

void init_properties_list() {
  complete_sequence(TC_ZEL_Tolva2__sequence_Properties_PropertiesList,
                    &TC_ZEL_Tolva2__sequence_Property_Properties);
}

void init_properties_list_list() {
  complete_sequence(TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
                    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList);
}

void init_stream_key() {
  complete_sequence(TC_ZEL_Tolva2__sequence_octet_StreamKey, &TC_octet);
}

// Every exception has the members of the runtime's exception record.
void complete_exception(rt_typecode &tc) {
  rt_tc_param *p = tc.params;
  p[0].text = tc.type_id;
  p[2].tc = &TC_string;            // type_name
  p[4].tc = &TC_string;            // catalog
  p[6].tc = &TC_long;              // key
  p[8].tc = &TC_string;            // default_msg
  p[10].tc = &TC_long;             // time_stamp
  p[12].tc = &rt_tc_MsgContext;    // msg_context
  p[14].tc = &rt_tc_XOpenMessage;  // emsg
  mark_done(tc);
}

#define TOLVA_DEFINE_INIT(name) \
  void init_##name() { complete_exception(TC_ZEL_Tolva2_##name); }
TOLVA_EXCEPTIONS(TOLVA_DEFINE_INIT)
#undef TOLVA_DEFINE_INIT

}  // namespace
