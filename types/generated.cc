// types/generated.cc - coding, equality, copy and creation for the module's
// types. Apart from the coding functions these only add their type's
// TypeCode to a generic operation of the runtime; the X-macro tables of
// <tolva/types.h> produce one set per type so that no two can drift apart.

#include <tolva/types.h>
#include <zel/codec.h>
#include <zel/types.h>

namespace {

int32_t code_exception(rt_buffer *buf, void *value) {
  auto *ex = static_cast<rt_exception *>(value);
  // A failure stays recorded in the buffer and turns every later step into a
  // no-op, so there is nothing to test between the members.
  rt_code_struct_begin(buf);
  rt_code_string(buf, &ex->type_name);
  rt_code_string(buf, &ex->catalog);
  rt_code_long(buf, &ex->key);
  rt_code_string(buf, &ex->default_msg);
  rt_code_long(buf, &ex->time_stamp);
  rt_code_sequence(buf, &ex->msg_context, &rt_tc_MsgContext);
  rt_code_XOpenMessage(buf, &ex->emsg);
  return rt_code_struct_end(buf);
}

// The runtime reads every member through a pointer, the scalars included.
rt_exception *create_exception(const rt_typecode *tc, const char *type_name, const char *catalog,
                               int32_t key, const char *default_msg, int32_t time_stamp,
                               const rt_MsgContext *msg_context, const rt_XOpenMessage *emsg) {
  return static_cast<rt_exception *>(rt_generic_create(tc, &type_name, &catalog, &key, &default_msg,
                                                       &time_stamp, msg_context, emsg,
                                                       static_cast<void *>(nullptr)));
}

}  // namespace

int32_t adr_v_ZEL_Tolva2_Property(rt_buffer *buf, void *value) {
  auto *property = static_cast<ZEL_Tolva2_Property *>(value);
  rt_code_struct_begin(buf);
  rt_code_string(buf, &property->key);
  rt_code_any(buf, &property->value);
  return rt_code_struct_end(buf);
}

#define TOLVA_EXCEPTION_FUNCS(name)                                                        \
  int32_t adr_v_ZEL_Tolva2_##name(rt_buffer *buf, void *value) {                           \
    return code_exception(buf, value);                                                     \
  }                                                                                        \
  ZEL_Tolva2_##name *create_ZEL_Tolva2_##name(                                             \
      const char *type_name, const char *catalog, int32_t key, const char *default_msg,    \
      int32_t time_stamp, const rt_MsgContext *msg_context, const rt_XOpenMessage *emsg) { \
    return create_exception(&TC_ZEL_Tolva2_##name, type_name, catalog, key, default_msg,   \
                            time_stamp, msg_context, emsg);                                \
  }
TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_FUNCS)
#undef TOLVA_EXCEPTION_FUNCS

#define TOLVA_COPY_FUNCS(suffix, type)                              \
  int equal_##suffix(const type *a, const type *b, rt_env *env) {   \
    return rt_generic_equal(&TC_##suffix, a, b, env);               \
  }                                                                 \
  type copy_##suffix(const type *source, rt_env *env) {             \
    type result{};                                                  \
    rt_generic_copy(&TC_##suffix, source, env, &result);            \
    return result;                                                  \
  }                                                                 \
  int t_equal_##suffix(rt_env *env, const type *a, const type *b) { \
    return rt_t_generic_equal(&TC_##suffix, env, a, b);             \
  }                                                                 \
  type t_copy_##suffix(rt_env *env, const type *source) {           \
    type result{};                                                  \
    rt_t_generic_copy(&TC_##suffix, env, source, &result);          \
    return result;                                                  \
  }
TOLVA_COPYABLE_TYPES(TOLVA_COPY_FUNCS)
#undef TOLVA_COPY_FUNCS
