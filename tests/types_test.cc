// Type support of module ZEL_Tolva2: the TypeCode records before and after
// completion, the repository and its registration, and the generated coding,
// equality, copy and creation functions.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tolva/tolva.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- registration seam ------------------------------------------------------
// Registering is the only observable effect of loading the library and of
// tolva_init. This definition takes the place of the runtime's for libtolva
// (the executable's symbol comes first in the lookup) and counts the
// registrations of the module's repository. The runtime completes every
// record of a repository it registers, so the registration made while the
// library loads is held back until the tests below have seen the tables as
// they start out; later calls go straight on.

namespace {
// Goes up once for each time the module's repository turns up in a list given to
// rt_register_types, over the whole process. It has a constant initialiser, so it is valid while
// the library loads and is not reset when this file's dynamic initialisation runs later.
int module_registrations = 0;
// Written only while calls are held back, so it tells the registration made by loading apart from
// one made by a later tolva_init.
bool registered_at_load = false;
// Must be true from the start, before any dynamic initialisation. The initialiser of
// load_registration_forwarded clears it, and from then on calls go straight through.
bool holding_back = true;
// Plain arrays: filled before this file's dynamic initialisation runs.
const rt_type_repository *held_back[8] = {};
// Stays at 7 or below, because the holding loop needs held_count + 1 < 8. The last slot of
// held_back therefore stays null and ends the list when the array itself is passed to forward.
std::size_t held_count = 0;

// Hands a list to the runtime's own rt_register_types without touching the counter. Calling the
// function by name would come back to the definition below and recurse.
void forward(const rt_type_repository *const *list) {
  using RegisterFn = void (*)(const rt_type_repository *const *);
  // A function-local static, so the lookup happens once, on the first call, and does not depend on
  // the order in which this file's globals are initialised.
  static const RegisterFn real = [] {
    // RTLD_NEXT searches the objects after this one in the lookup order, which skips the
    // executable's own definition.
    void *symbol = dlsym(RTLD_NEXT, "rt_register_types");
    RegisterFn fn = nullptr;
    // dlsym returns an object pointer. Copying its bytes avoids a direct cast to a function
    // pointer, which C++ supports only conditionally.
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
  }();
  real(list);
}
}  // namespace

// C linkage gives this the same symbol name as the runtime's function, which is what lets it take
// over the library's calls. Counting comes before the holding check, so held and forwarded calls
// both count, while the later forward(held_back) goes directly to the runtime and is not counted a
// second time.
extern "C" void rt_register_types(const rt_type_repository *const *list) {
  for (auto *p = list; *p != nullptr && *p != &rt_null_type_repository; ++p) {
    if (*p == &Tolva2_type_repository) {
      ++module_registrations;
    }
  }
  if (holding_back) {
    // Before this file's static data exists: the library is being loaded.
    registered_at_load = module_registrations > 0;
    // A list ends at NULL or at the null repository, as the runtime reads it.
    for (auto *p = list; *p != nullptr && *p != &rt_null_type_repository &&
                         held_count + 1 < std::size(held_back);
         ++p)
      held_back[held_count++] = *p;
    // Nothing reaches the runtime yet. The pointers are kept in held_back and passed on when
    // load_registration_forwarded is initialised.
    return;
  }
  forward(list);
}

namespace {

// ---- the expected records -----------------------------------------------------

using Member = std::pair<std::string_view, const rt_typecode *>;

// Members are listed in declaration order, because the tests match member m with parameter slots 1
// + 2m (its name) and 2 + 2m (its type).
const std::vector<Member> property_members = {{"key", &TC_string}, {"value", &TC_any}};
// Shared by all the exception cases, which differ only in record, id and codec. Its seven members
// make a parameter table of 1 + 2 * 7 = 15 slots.
const std::vector<Member> exception_members = {
    {"type_name", &TC_string},    {"catalog", &TC_string},  {"key", &TC_long},
    {"default_msg", &TC_string},  {"time_stamp", &TC_long}, {"msg_context", &rt_tc_MsgContext},
    {"emsg", &rt_tc_XOpenMessage}};

// One row of expectations for a TypeCode. Exactly one of members and element is set, and the tests
// take members != nullptr to mean a structure and anything else to mean a sequence.
struct RecordCase {
  rt_typecode *tc;
  std::string_view id;
  int32_t kind;
  std::size_t size;
  // Structures have a codec function of their own, while the sequences here share
  // rt_code_placeholder.
  rt_codec_fn codec;
  const std::vector<Member> *members;  // structures
  const rt_typecode *element;          // sequences
};

// Built on first use, which happens while static_state is being initialised. The order of the rows
// matters: static_state.records is filled from it and later read with the same index. A new type
// needs a row here, its names in expected_entries and a new total in
// StartIncompleteWithNamesInPlace.
const std::vector<RecordCase> &record_cases() {
  static const std::vector<RecordCase> cases = {
      {&TC_ZEL_Tolva2_Property, "ZEL_Tolva2::Property", RT_TK_STRUCT, sizeof(ZEL_Tolva2_Property),
       &adr_v_ZEL_Tolva2_Property, &property_members, nullptr},
      {&TC_ZEL_Tolva2__sequence_Property_Properties, "ZEL_Tolva2::_sequence_Property_Properties",
       RT_TK_SEQUENCE, sizeof(rt_seq), &rt_code_placeholder, nullptr, &TC_ZEL_Tolva2_Property},
      {&TC_ZEL_Tolva2__sequence_Properties_PropertiesList,
       "ZEL_Tolva2::_sequence_Properties_PropertiesList", RT_TK_SEQUENCE, sizeof(rt_seq),
       &rt_code_placeholder, nullptr, &TC_ZEL_Tolva2__sequence_Property_Properties},
      {&TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
       "ZEL_Tolva2::_sequence_PropertiesList_PropertiesListList", RT_TK_SEQUENCE, sizeof(rt_seq),
       &rt_code_placeholder, nullptr, &TC_ZEL_Tolva2__sequence_Properties_PropertiesList},
#define EXCEPTION_CASE(name)                                                           \
  {&TC_ZEL_Tolva2_##name,    "ZEL_Tolva2::" #name, RT_TK_STRUCT, sizeof(rt_exception), \
   &adr_v_ZEL_Tolva2_##name, &exception_members,   nullptr},
      TOLVA_EXCEPTIONS(EXCEPTION_CASE)
#undef EXCEPTION_CASE
          {&TC_ZEL_Tolva2__sequence_octet_StreamKey, "ZEL_Tolva2::_sequence_octet_StreamKey",
           RT_TK_SEQUENCE, sizeof(rt_seq), &rt_code_placeholder, nullptr, &TC_octet},
  };
  return cases;
}

// ---- the static state, taken before main runs -------------------------------------

struct RecordSnapshot {
  // A plain copy of the record. Its params pointer still refers to the live table, which
  // completion rewrites, so the slots are copied separately below.
  rt_typecode record;
  std::vector<rt_tc_param> params;
};

// Everything the tests need to know about the tables before the runtime has written to them. It
// also keeps the only copies of the initialiser pointers, whose slots in the live tables are
// overwritten when those initialisers run.
struct StaticState {
  std::vector<RecordSnapshot> records;  // in record_cases() order
  RecordSnapshot repeater;
  // Includes the closing entry, so it is one longer than expected_entries().
  std::vector<rt_repo_entry> entries;
  std::vector<rt_repo_word> includes;
};

// Relies on param_count being right even in a record that is still pending, since the slots are
// copied before completion.
RecordSnapshot snapshot(const rt_typecode &tc) {
  return {tc, std::vector<rt_tc_param>(tc.params, tc.params + tc.param_count)};
}

// Only reads the tables and completes nothing. It has to run before the held registration is
// forwarded, or the copies would show finished records.
StaticState take_static_state() {
  StaticState state;
  for (const RecordCase &c : record_cases()) {
    state.records.push_back(snapshot(*c.tc));
  }
  state.repeater = snapshot(TC_ZEL_Tolva2_Repeater);
  // Before the table is filled, the entries after the first all have a null type, so a null type
  // alone does not mark the end; the name has to be empty as well. The first entry is exempt
  // because its name slot holds RT_REPO_MARKER, which must not be read as a string.
  for (const rt_repo_entry *e = Tolva2_type_repository.entries;; ++e) {
    state.entries.push_back(*e);
    if (e != Tolva2_type_repository.entries && e->type.tc == nullptr && e->name.name != nullptr &&
        e->name.name[0] == '\0') {
      break;
    }
  }
  // Two words are all the list has: marker and initialiser at first, the standard repository and a
  // closing null afterwards.
  state.includes.assign(Tolva2_type_repository.includes, Tolva2_type_repository.includes + 2);
  return state;
}

// Must stay above load_registration_forwarded. Globals of one file are initialised in the order of
// their definitions, so swapping the two would take the snapshot after the runtime had completed
// the records.
const StaticState static_state = take_static_state();

// The tables are seen; the registration of the load goes on to the runtime.
const bool load_registration_forwarded = [] {
  // Cleared before forwarding, so that any registration made from here on is passed on at once
  // instead of being added to held_back.
  holding_back = false;
  forward(held_back);
  return true;
}();

// Names in the exact order of the repository table, since the tests compare entry i with row i.
// Each sequence appears twice, under its generated id and under its alias, and both rows point to
// the same record.
const std::vector<std::pair<std::string_view, const rt_typecode *>> &expected_entries() {
  static const std::vector<std::pair<std::string_view, const rt_typecode *>> entries = {
      {"ZEL_Tolva2::Property", &TC_ZEL_Tolva2_Property},
      {"ZEL_Tolva2::_sequence_Property_Properties", &TC_ZEL_Tolva2__sequence_Property_Properties},
      {"ZEL_Tolva2::Properties", &TC_ZEL_Tolva2__sequence_Property_Properties},
      {"ZEL_Tolva2::_sequence_Properties_PropertiesList",
       &TC_ZEL_Tolva2__sequence_Properties_PropertiesList},
      {"ZEL_Tolva2::PropertiesList", &TC_ZEL_Tolva2__sequence_Properties_PropertiesList},
      {"ZEL_Tolva2::_sequence_PropertiesList_PropertiesListList",
       &TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList},
      {"ZEL_Tolva2::PropertiesListList",
       &TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList},
#define EXCEPTION_ENTRY(name) {"ZEL_Tolva2::" #name, &TC_ZEL_Tolva2_##name},
      TOLVA_EXCEPTIONS(EXCEPTION_ENTRY)
#undef EXCEPTION_ENTRY
          {"ZEL_Tolva2::_sequence_octet_StreamKey", &TC_ZEL_Tolva2__sequence_octet_StreamKey},
      {"ZEL_Tolva2::StreamKey", &TC_ZEL_Tolva2__sequence_octet_StreamKey},
      {"ZEL_Tolva2::Repeater", &TC_ZEL_Tolva2_Repeater},
  };
  return entries;
}

// ---- TypeCode records ---------------------------------------------------------

TEST(TypeCodeRecords, StartIncompleteWithNamesInPlace) {
  // 26 is Property, the three nested sequences, StreamKey and 21 exceptions. The assertion also
  // guards the indexing of records in the loop.
  ASSERT_EQ(static_state.records.size(), 26u);
  for (std::size_t i = 0; i < record_cases().size(); ++i) {
    const RecordCase &c = record_cases()[i];
    const RecordSnapshot &s = static_state.records[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(s.record.init_state, RT_TC_PENDING);
    EXPECT_EQ(s.record.type_id, c.id);
    ASSERT_FALSE(s.params.empty());
    // Until completion, slot 0 holds the record's initialiser. Afterwards the same slot holds the
    // type id of a structure or the element type of a sequence.
    EXPECT_NE(s.params[0].init, nullptr);
    if (c.members != nullptr) {
      // Slot 0 plus a name and a type for each member: 5 slots for Property and 15 for an
      // exception.
      ASSERT_EQ(s.params.size(), 1 + 2 * c.members->size());
      for (std::size_t m = 0; m < c.members->size(); ++m) {
        EXPECT_EQ(s.params[1 + 2 * m].text, (*c.members)[m].first);
        // The member's name is there from the start, but its type is filled in only by the
        // initialiser.
        EXPECT_EQ(s.params[2 + 2 * m].tc, nullptr) << "member " << m;
      }
    } else {
      // A sequence has two slots, the initialiser and the bound, and the bound is still unset.
      ASSERT_EQ(s.params.size(), 2u);
      EXPECT_EQ(s.params[1].bound, nullptr);
    }
  }
  // The object reference needs nothing of the runtime.
  EXPECT_EQ(static_state.repeater.record.init_state, RT_TC_COMPLETE);
  // A single slot holding the name, with no initialiser to run.
  ASSERT_EQ(static_state.repeater.params.size(), 1u);
  EXPECT_STREQ(static_state.repeater.params[0].text, "ZEL_Tolva2::Repeater");
}

// Completion works in place, so the pointer that comes back must be the one passed in. The test
// holds whether or not the runtime has already completed the record during registration.
TEST(TypeCodeRecords, CompletedRecordsDescribeTheTypes) {
  for (const RecordCase &c : record_cases()) {
    SCOPED_TRACE(c.id);
    const rt_typecode *tc = rt_tc_complete(c.tc);
    ASSERT_EQ(tc, c.tc);
    EXPECT_EQ(tc->init_state, RT_TC_DONE);
    EXPECT_EQ(tc->type_id, c.id);
    EXPECT_EQ(tc->tc_kind, c.kind);
    EXPECT_EQ(tc->value_size, static_cast<int32_t>(c.size));
    EXPECT_EQ(tc->codec, c.codec);
    if (c.members != nullptr) {
      ASSERT_EQ(tc->param_count, static_cast<int32_t>(1 + 2 * c.members->size()));
      // The slot that held the initialiser now gives the type id.
      EXPECT_EQ(tc->params[0].text, c.id);
      for (std::size_t m = 0; m < c.members->size(); ++m) {
        EXPECT_EQ(tc->params[1 + 2 * m].text, (*c.members)[m].first);
        EXPECT_EQ(tc->params[2 + 2 * m].tc, (*c.members)[m].second)
            << "member " << (*c.members)[m].first;
      }
    } else {
      ASSERT_EQ(tc->param_count, 2);
      // The initialiser's slot has become the element type, which for a nested sequence is the
      // record of the next inner sequence.
      EXPECT_EQ(tc->params[0].tc, c.element);
      EXPECT_EQ(tc->params[1].bound, &rt_any_bound_zero);
    }
  }
  // Checked without rt_tc_complete, because this record is complete from the start.
  EXPECT_EQ(TC_ZEL_Tolva2_Repeater.tc_kind, RT_TK_OBJREF);
  EXPECT_EQ(TC_ZEL_Tolva2_Repeater.value_size, static_cast<int32_t>(sizeof(rt_Object)));
  EXPECT_EQ(TC_ZEL_Tolva2_Repeater.codec, &rt_code_object);
  EXPECT_STREQ(TC_ZEL_Tolva2_Repeater.type_id, "ZEL_Tolva2::Repeater");
}

TEST(TypeCodeRecords, RunningAnInitialiserAgainChangesNothing) {
  for (std::size_t i = 0; i < record_cases().size(); ++i) {
    const RecordCase &c = record_cases()[i];
    SCOPED_TRACE(c.id);
    rt_tc_complete(c.tc);
    const RecordSnapshot done = snapshot(*c.tc);
    // The initialiser has to come from the snapshot. Completion has replaced slot 0 of the live
    // table, so nothing callable is left there.
    static_state.records[i].params[0].init();
    const RecordSnapshot again = snapshot(*c.tc);
    // Comparing the bytes covers every field, including the params pointer, so a second run may
    // not move the table either.
    EXPECT_EQ(std::memcmp(&done.record, &again.record, sizeof done.record), 0);
    EXPECT_EQ(std::memcmp(done.params.data(), again.params.data(),
                          done.params.size() * sizeof(rt_tc_param)),
              0);
  }
}

// ---- the repository -------------------------------------------------------------

TEST(TypeRepository, StartsWithMarkersAndNamesInPlace) {
  const auto &entries = static_state.entries;
  // One more than the expected names, for the closing entry.
  ASSERT_EQ(entries.size(), expected_entries().size() + 1);
  EXPECT_EQ(entries[0].name.marker, RT_REPO_MARKER);
  EXPECT_NE(entries[0].type.init, nullptr);
  // Starts at 1 because both fields of entry 0 are taken: its name slot holds the marker and its
  // type slot the table's initialiser. That entry gets its real name only when the initialiser
  // runs.
  for (std::size_t i = 1; i < expected_entries().size(); ++i) {
    EXPECT_EQ(entries[i].name.name, expected_entries()[i].first);
    EXPECT_EQ(entries[i].type.tc, nullptr) << expected_entries()[i].first;
  }
  // The include list uses the same scheme, with the marker first and the initialiser in the
  // following word.
  EXPECT_EQ(static_state.includes[0].marker, RT_REPO_MARKER);
  EXPECT_NE(static_state.includes[1].init, nullptr);
}

TEST(TypeRepository, InitialisersFillTheTablesOnce) {
  // Run the table initialisers directly, twice, whatever the runtime did.
  for (int round = 0; round < 2; ++round) {
    // Called through the saved pointers, as the live slots may already hold a type and a null by
    // now. The second round shows that filling a filled table gives the same result.
    static_state.entries[0].type.init();
    static_state.includes[1].init();
    const rt_repo_entry *entries = Tolva2_type_repository.entries;
    for (std::size_t i = 0; i < expected_entries().size(); ++i) {
      SCOPED_TRACE(expected_entries()[i].first);
      EXPECT_EQ(entries[i].name.name, expected_entries()[i].first);
      EXPECT_EQ(entries[i].type.tc, expected_entries()[i].second);
    }
    // The closing entry sits right after the last expected name, so this also fails if the table
    // has grown.
    const rt_repo_entry &end = entries[expected_entries().size()];
    EXPECT_STREQ(end.name.name, "");
    EXPECT_EQ(end.type.tc, nullptr);
    EXPECT_EQ(Tolva2_type_repository.includes[0].repo, &rt_std_type_repository);
    EXPECT_EQ(Tolva2_type_repository.includes[1].repo, nullptr);
  }
}

TEST(TypeRepository, ListsOnlyTheModulesOwnTypes) {
  // The loop below stops at the first null type, which marks the end only once the table has been
  // filled.
  tolva_init();
  ASSERT_NE(rt_lookup_type("ZEL_Tolva2::Property"), nullptr);
  for (const rt_repo_entry *e = Tolva2_type_repository.entries; e->type.tc != nullptr; ++e) {
    // "ZEL_Tolva2::" is 12 characters long.
    EXPECT_EQ(std::string_view(e->name.name).substr(0, 12), "ZEL_Tolva2::");
    for (const rt_typecode *standard :
         {&TC_string, &TC_long, &TC_any, &TC_octet, &rt_tc_MsgContext, &rt_tc_XOpenMessage}) {
      EXPECT_NE(e->type.tc, standard) << e->name.name;
    }
  }
  // The standard types come through the include list instead.
  EXPECT_EQ(Tolva2_type_repository.includes[0].repo, &rt_std_type_repository);
  EXPECT_EQ(Tolva2_type_repository.includes[1].repo, nullptr);
}

TEST(TypeRepository, LookupsResolveEveryNameAfterInit) {
  tolva_init();
  // Covers aliases as well as generated ids, and both must lead to the record listed beside the
  // name.
  for (const auto &[name, tc] : expected_entries()) {
    // A string_view need not end in a null byte, so a std::string is made for the C interface.
    EXPECT_EQ(rt_lookup_type(std::string(name).c_str()), tc) << name;
  }
  const rt_typecode *alias = rt_lookup_type("ZEL_Tolva2::Properties");
  const rt_typecode *id = rt_lookup_type("ZEL_Tolva2::_sequence_Property_Properties");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias, id);
  // The alias leads to the sequence record itself, so its first slot is the element type, with no
  // alias record in between.
  EXPECT_EQ(rt_tc_complete(alias)->params[0].tc, &TC_ZEL_Tolva2_Property);
  EXPECT_EQ(rt_lookup_type("ZEL_Tolva2::NoSuchType"), nullptr);
}

TEST(TypeRepository, ImportRepositoryIsEmpty) {
  EXPECT_STREQ(_imp_Tolva2_type_repository.entries[0].name.name, "");
  EXPECT_EQ(_imp_Tolva2_type_repository.entries[0].type.tc, nullptr);
  EXPECT_EQ(_imp_Tolva2_type_repository.includes[0].repo, nullptr);
}

// The count covers the whole process, including the tolva_init calls of tests that ran earlier, so
// the expected 1 does not depend on test order.
TEST(TolvaInit, LoadingRegistersTheRepositoryOnceAndTolvaInitAddsNothing) {
  ASSERT_TRUE(load_registration_forwarded);
  EXPECT_TRUE(registered_at_load);
  EXPECT_NE(rt_lookup_type("ZEL_Tolva2::Properties"), nullptr);
  tolva_init();
  tolva_init();
  EXPECT_EQ(module_registrations, 1);
}

// ---- values -----------------------------------------------------------------

// Owns a value of a TypeCode's type for the length of a test.
template <class T>
struct Owned {
  const rt_typecode *tc;
  // Value-initialised, so the destructor has null pointers and zero lengths to work on if a decode
  // fails before filling it.
  T value{};
  explicit Owned(const rt_typecode *type) : tc(type) {}
  // Takes over whatever v points to. The copy is shallow, so the caller must not release v as
  // well.
  Owned(const rt_typecode *type, T v) : tc(type), value(v) {}
  // Two owners of the same pointers would release them twice, hence no copying.
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  // Releases what the value holds, as described by tc. The value's own storage is part of this
  // object and is not freed.
  ~Owned() { rt_free_generic(&value, tc); }
};

// Clears the environment on every way out of a test, including the early return of a failed
// ASSERT.
struct EnvGuard {
  rt_env env = RT_ENV_INIT;
  ~EnvGuard() { rt_env_clear(&env); }
};

// Returns a value the caller must release, usually by handing it to Owned or appending it to a
// list. The key is duplicated because literals cannot be freed, and check_copies also writes into
// a copied key.
ZEL_Tolva2_Property make_property(const char *key, const char *text) {
  ZEL_Tolva2_Property p{};
  p.key = rt_strdup(key);
  // A string value is itself a char pointer, so the address of that pointer is passed, not the
  // text. any_text reads it back with the same extra level.
  p.value = rt_any_make(&TC_string, &text);
  return p;
}

ZEL_Tolva2_Property make_long_property(const char *key, int32_t number) {
  ZEL_Tolva2_Property p{};
  p.key = rt_strdup(key);
  p.value = rt_any_make(&TC_long, &number);
  return p;
}

// The element's bytes go into the list together with its pointers, so the list takes over what the
// element owned and the caller must not release it. T has to be the list's exact element type, as
// its size is what the list is given.
template <class T>
void append(rt_seq &seq, T element) {
  rt_seq_add(&seq, &element, sizeof element);
}

// Two entries with different value types, a string and a long, so that coding and copying a list
// must handle each value by its own type.
ZEL_Tolva2_Properties make_properties(const char *suffix) {
  ZEL_Tolva2_Properties list{};
  append(list, make_property("name", suffix));
  append(list, make_long_property("size", 4096));
  return list;
}

struct Encoding {
  std::vector<uint8_t> bytes;
  int32_t error;
};

// The bytes are copied out before the buffer is freed. After an error they are whatever had been
// written by then, so callers check error first.
Encoding encode(const rt_typecode *tc, void *value) {
  rt_buffer *buf = rt_encode_buffer_new();
  int32_t error = rt_marshal_item(buf, tc, value);
  Encoding out{std::vector<uint8_t>(buf->bytes, buf->bytes + buf->count), error};
  rt_buffer_free(buf);
  return out;
}

// Calls the same rt_marshal_item as encode; the kind of buffer decides that value is written here
// and not read. The value should start out zeroed, as Owned provides.
int32_t decode(const rt_typecode *tc, const Encoding &enc, void *value) {
  rt_buffer *buf = rt_decode_buffer_new(enc.bytes.data(), static_cast<uint32_t>(enc.bytes.size()));
  int32_t error = rt_marshal_item(buf, tc, value);
  rt_buffer_free(buf);
  return error;
}

// Valid only for an any that holds a string, whose value points to a char pointer.
const char *any_text(const rt_any &any) { return *static_cast<char *const *>(any.value); }

TEST(GeneratedCoding, PropertyRoundTrips) {
  tolva_init();
  Owned<ZEL_Tolva2_Property> source(&TC_ZEL_Tolva2_Property, make_property("msid", "dist-0042"));
  Encoding enc = encode(&TC_ZEL_Tolva2_Property, &source.value);
  ASSERT_EQ(enc.error, 0);

  Owned<ZEL_Tolva2_Property> decoded(&TC_ZEL_Tolva2_Property);
  ASSERT_EQ(decode(&TC_ZEL_Tolva2_Property, enc, &decoded.value), 0);
  EnvGuard g;
  // The result is 1 for equal, and the environment is checked separately so that a reported error
  // is not taken for an answer.
  EXPECT_EQ(t_equal_ZEL_Tolva2_Property(&g.env, &source.value, &decoded.value), 1);
  EXPECT_EQ(g.env.kind, RT_ENV_NONE);
  EXPECT_STREQ(decoded.value.key, "msid");
  ASSERT_NE(decoded.value.value.type, nullptr);
  EXPECT_EQ(decoded.value.value.type->tc_kind, RT_TK_STRING);
  EXPECT_STREQ(any_text(decoded.value.value), "dist-0042");
}

// An exception whose members are all different and easy to find in bytes.
rt_exception make_exception() {
  rt_exception ex{};
  ex.type_name = rt_strdup("ZEL_Tolva2::ExDepotNoSpace");
  ex.catalog = rt_strdup("CATNAME");
  // Four different bytes, so the number can be found in the encoding and its byte order seen:
  // 0x11223344 is looked for as 44 33 22 11.
  ex.key = 0x11223344;
  ex.default_msg = rt_strdup("DEFMSG");
  ex.time_stamp = 0x55667788;
  const char *context = "CTXVAL";
  append(ex.msg_context, rt_any_make(&TC_string, &context));

  // On the heap because the any below keeps this very pointer and the list has to outlive this
  // function. The zeroed memory is an empty list that append can grow.
  auto *args = static_cast<rt_StringList *>(rt_calloc(1, sizeof(rt_StringList)));
  append(*args, rt_strdup("EMARG"));
  rt_xopen_entry entry{};
  entry.catalog = rt_strdup("EMCAT");
  entry.default_text = rt_strdup("EMTEXT %1$s");
  entry.number = 9;
  // Built directly instead of through rt_any_make, so args passes to the entry and is not freed
  // here.
  entry.arguments = rt_any{&rt_tc_StringList, args};
  append(ex.emsg, entry);
  return ex;
}

// Checks that e holds the members make_exception gives.
void expect_sample_exception(const rt_exception &e) {
  EXPECT_STREQ(e.type_name, "ZEL_Tolva2::ExDepotNoSpace");
  EXPECT_STREQ(e.catalog, "CATNAME");
  EXPECT_EQ(e.key, 0x11223344);
  EXPECT_STREQ(e.default_msg, "DEFMSG");
  EXPECT_EQ(e.time_stamp, 0x55667788);
  ASSERT_EQ(e.msg_context.length, 1u);
  EXPECT_STREQ(any_text(static_cast<rt_any *>(e.msg_context.buffer)[0]), "CTXVAL");
  ASSERT_EQ(e.emsg.length, 1u);
  const auto &entry = static_cast<rt_xopen_entry *>(e.emsg.buffer)[0];
  EXPECT_STREQ(entry.catalog, "EMCAT");
  EXPECT_STREQ(entry.default_text, "EMTEXT %1$s");
  EXPECT_EQ(entry.number, 9);
  const auto *args = static_cast<const rt_StringList *>(entry.arguments.value);
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(args->length, 1u);
  EXPECT_STREQ(static_cast<char **>(args->buffer)[0], "EMARG");
}

TEST(GeneratedCoding, ExceptionCodesItsMembersInOrder) {
  tolva_init();
  Owned<rt_exception> source(&TC_ZEL_Tolva2_ExDepotNoSpace, make_exception());
  Encoding enc = encode(&TC_ZEL_Tolva2_ExDepotNoSpace, &source.value);
  ASSERT_EQ(enc.error, 0);

  // Gives the offset of the first match, or npos when the bytes are absent.
  auto find = [&](std::vector<uint8_t> needle) {
    auto it = std::search(enc.bytes.begin(), enc.bytes.end(), needle.begin(), needle.end());
    return it == enc.bytes.end() ? std::string::npos
                                 : static_cast<std::size_t>(it - enc.bytes.begin());
  };
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Listed in member order: type name, catalog, key, default message, time stamp, context,
  // message. Sorted offsets therefore mean that the members were coded in that order.
  const std::size_t positions[] = {find(text("ZEL_Tolva2::ExDepotNoSpace")),
                                   find(text("CATNAME")),
                                   find({0x44, 0x33, 0x22, 0x11}),
                                   find(text("DEFMSG")),
                                   find({0x88, 0x77, 0x66, 0x55}),
                                   find(text("CTXVAL")),
                                   find(text("EMCAT"))};
  // A missing needle would give npos, the largest value, which could still look sorted in last
  // place, so absence is ruled out first.
  for (std::size_t p : positions) {
    ASSERT_NE(p, std::string::npos);
  }
  EXPECT_TRUE(std::is_sorted(std::begin(positions), std::end(positions)));

  Owned<rt_exception> decoded(&TC_ZEL_Tolva2_ExDepotNoSpace);
  ASSERT_EQ(decode(&TC_ZEL_Tolva2_ExDepotNoSpace, enc, &decoded.value), 0);
  expect_sample_exception(decoded.value);
}

TEST(GeneratedCoding, TruncatedExceptionLeavesTheErrorInTheBuffer) {
  tolva_init();
  Owned<rt_exception> source(&TC_ZEL_Tolva2_ExInvalidCall, make_exception());
  Encoding enc = encode(&TC_ZEL_Tolva2_ExInvalidCall, &source.value);
  ASSERT_EQ(enc.error, 0);
  // Half the bytes, so the input ends before all the members have been read.
  enc.bytes.resize(enc.bytes.size() / 2);
  Owned<rt_exception> decoded(&TC_ZEL_Tolva2_ExInvalidCall);
  EXPECT_NE(decode(&TC_ZEL_Tolva2_ExInvalidCall, enc, &decoded.value), 0);
  // Members must be null after the failure, even those that come before the cut, so that releasing
  // the value later finds nothing left over.
  EXPECT_EQ(decoded.value.type_name, nullptr);
  EXPECT_EQ(decoded.value.emsg.buffer, nullptr);
}

// ---- equality and copy ------------------------------------------------------------

TEST(GeneratedCopy, StreamKeyCopyOwnsItsOctets) {
  tolva_init();
  // Contains 0 and 255, so a copy that treated the octets as text or stopped at a zero would show
  // up.
  const uint8_t octets[] = {1, 0, 7, 255, 42};
  Owned<ZEL_Tolva2_StreamKey> key(&TC_ZEL_Tolva2__sequence_octet_StreamKey);
  for (uint8_t o : octets) {
    append(key.value, o);
  }
  EnvGuard g;
  ZEL_Tolva2_StreamKey copy = t_copy_ZEL_Tolva2__sequence_octet_StreamKey(&g.env, &key.value);
  EXPECT_EQ(g.env.kind, RT_ENV_NONE);
  ASSERT_EQ(copy.length, std::size(octets));
  EXPECT_NE(copy.buffer, key.value.buffer);
  EXPECT_EQ(std::memcmp(copy.buffer, octets, sizeof octets), 0);
  EXPECT_EQ(t_equal_ZEL_Tolva2__sequence_octet_StreamKey(&g.env, &key.value, &copy), 1);
  // Released by hand instead of by an Owned, so that the checks below can show the source still
  // intact after its copy is gone.
  rt_free_generic(&copy, &TC_ZEL_Tolva2__sequence_octet_StreamKey);
  ASSERT_EQ(key.value.length, std::size(octets));
  EXPECT_EQ(std::memcmp(key.value.buffer, octets, sizeof octets), 0);
}

// One nested value per copyable type, the copy functions of that type, and a
// way to reach the innermost text so that a change deep down is seen.
template <class T>
struct CopyCase {
  const rt_typecode *tc;
  // Returns a fresh value each time, and the caller owns it.
  T (*make)();
  // The plain functions take the environment last and the t_ functions take it first; both forms
  // are exercised for each type.
  int (*equal)(const T *, const T *, rt_env *);
  T (*copy)(const T *, rt_env *);
  int (*t_equal)(rt_env *, const T *, const T *);
  T (*t_copy)(rt_env *, const T *);
  // Returns a reference into the value, not a copy, so that a write through it changes the value
  // itself.
  ZEL_Tolva2_Property &(*first_property)(T &);
};

// The list must have at least one element, which the values built by these tests do.
ZEL_Tolva2_Property &first_of(ZEL_Tolva2_Properties &list) {
  return static_cast<ZEL_Tolva2_Property *>(list.buffer)[0];
}
ZEL_Tolva2_Properties &first_list(ZEL_Tolva2_PropertiesList &lists) {
  return static_cast<ZEL_Tolva2_Properties *>(lists.buffer)[0];
}

ZEL_Tolva2_PropertiesList make_properties_list() {
  ZEL_Tolva2_PropertiesList lists{};
  append(lists, make_properties("seg-1"));
  append(lists, make_properties("seg-2"));
  return lists;
}

// Makes one copy with each form of the copy function, then alters only the typed one. The plain
// copy stays untouched as a witness of what the source looked like.
template <class T>
void check_copies(const CopyCase<T> &c) {
  Owned<T> source(c.tc, c.make());
  EnvGuard g;
  Owned<T> plain(c.tc, c.copy(&source.value, &g.env));
  Owned<T> typed(c.tc, c.t_copy(&g.env, &source.value));
  // Stops here on any reported error, since the code below writes through pointers in the copy.
  ASSERT_EQ(g.env.kind, RT_ENV_NONE);
  EXPECT_EQ(c.equal(&source.value, &plain.value, &g.env), 1);
  EXPECT_EQ(c.t_equal(&g.env, &source.value, &typed.value), 1);

  // A deep copy: changing the copy's innermost text leaves the source alone.
  ZEL_Tolva2_Property &inner = c.first_property(typed.value);
  EXPECT_NE(inner.key, c.first_property(source.value).key);
  // Overwrites one character in place, for example turning "name" into "Xame". This needs a key
  // that is not empty and is held in writable memory.
  inner.key[0] = 'X';
  // A result of 0 also shows that comparison goes down to the innermost text and does not stop at
  // lengths.
  EXPECT_EQ(c.t_equal(&g.env, &source.value, &typed.value), 0);
  // The source still matches the untouched copy, so the write did not reach it.
  EXPECT_EQ(c.equal(&source.value, &plain.value, &g.env), 1);
  // Being unequal is an ordinary answer and must not set the environment.
  EXPECT_EQ(g.env.kind, RT_ENV_NONE);
}

TEST(GeneratedCopy, EveryTypeCopiesDeeplyAndComparesEqual) {
  tolva_init();
  // The innermost level, where the value is already the property to change, so the accessor
  // returns its argument.
  check_copies(CopyCase<ZEL_Tolva2_Property>{
      &TC_ZEL_Tolva2_Property, [] { return make_property("name", "v"); },
      &equal_ZEL_Tolva2_Property, &copy_ZEL_Tolva2_Property, &t_equal_ZEL_Tolva2_Property,
      &t_copy_ZEL_Tolva2_Property,
      [](ZEL_Tolva2_Property &p) -> ZEL_Tolva2_Property & { return p; }});
  check_copies(CopyCase<ZEL_Tolva2_Properties>{
      &TC_ZEL_Tolva2__sequence_Property_Properties, [] { return make_properties("v"); },
      &equal_ZEL_Tolva2__sequence_Property_Properties,
      &copy_ZEL_Tolva2__sequence_Property_Properties,
      &t_equal_ZEL_Tolva2__sequence_Property_Properties,
      &t_copy_ZEL_Tolva2__sequence_Property_Properties, &first_of});
  check_copies(CopyCase<ZEL_Tolva2_PropertiesList>{
      &TC_ZEL_Tolva2__sequence_Properties_PropertiesList, &make_properties_list,
      &equal_ZEL_Tolva2__sequence_Properties_PropertiesList,
      &copy_ZEL_Tolva2__sequence_Properties_PropertiesList,
      &t_equal_ZEL_Tolva2__sequence_Properties_PropertiesList,
      &t_copy_ZEL_Tolva2__sequence_Properties_PropertiesList,
      [](ZEL_Tolva2_PropertiesList &l) -> ZEL_Tolva2_Property & {
        return first_of(first_list(l));
      }});
  // The deepest case: one outer element with two lists of two properties each, four properties in
  // all.
  check_copies(CopyCase<ZEL_Tolva2_PropertiesListList>{
      &TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
      [] {
        ZEL_Tolva2_PropertiesListList all{};
        append(all, make_properties_list());
        return all;
      },
      &equal_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
      &copy_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
      &t_equal_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
      &t_copy_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
      [](ZEL_Tolva2_PropertiesListList &a) -> ZEL_Tolva2_Property & {
        // Takes element 0 at each of the three levels.
        return first_of(first_list(static_cast<ZEL_Tolva2_PropertiesList *>(a.buffer)[0]));
      }});
}

// ---- creation -------------------------------------------------------------------

TEST(GeneratedCreate, ExceptionRecordHoldsCopiesOfTheMembers) {
  tolva_init();
  Owned<rt_exception> members(&TC_ZEL_Tolva2_ExDepotNoSpace, make_exception());
  const rt_exception &m = members.value;
  // Strings and numbers are passed by value and the two lists by address.
  rt_exception *created = create_ZEL_Tolva2_ExDepotNoSpace(
      m.type_name, m.catalog, m.key, m.default_msg, m.time_stamp, &m.msg_context, &m.emsg);
  ASSERT_NE(created, nullptr);
  expect_sample_exception(*created);
  // Different addresses with equal contents mean that the record has its own copies.
  EXPECT_NE(created->type_name, m.type_name);
  EXPECT_NE(created->default_msg, m.default_msg);
  EXPECT_NE(created->msg_context.buffer, m.msg_context.buffer);
  EXPECT_NE(created->emsg.buffer, m.emsg.buffer);

  // Two steps, contents first and then the record itself, because rt_free_generic needs the record
  // to find what it holds.
  rt_free_generic(created, &TC_ZEL_Tolva2_ExDepotNoSpace);
  rt_free(created);
  // The caller's members survive the record's release.
  expect_sample_exception(m);
}

TEST(GeneratedCreate, EveryExceptionCreatesItsRecord) {
  tolva_init();
  using CreateFn = rt_exception *(*)(const char *, const char *, int32_t, const char *, int32_t,
                                     const rt_MsgContext *, const rt_XOpenMessage *);
  // Putting every creator into one CreateFn column also makes the compiler check that they all
  // have the same signature.
  const std::pair<const char *, CreateFn> creators[] = {
#define CREATOR(name) {"ZEL_Tolva2::" #name, &create_ZEL_Tolva2_##name},
      TOLVA_EXCEPTIONS(CREATOR)
#undef CREATOR
  };
  // Empty lists are still passed by address, not as null pointers.
  const rt_MsgContext no_context{};
  const rt_XOpenMessage no_message{};
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  for (const auto &[name, create] : creators) {
    // The catalog may be null, and the default message must be kept as it is, with its placeholder
    // unexpanded.
    rt_exception *ex = create(name, nullptr, 3, "%7$M", now, &no_context, &no_message);
    ASSERT_NE(ex, nullptr) << name;
    EXPECT_STREQ(ex->type_name, name);
    EXPECT_EQ(ex->key, 3);
    EXPECT_STREQ(ex->default_msg, "%7$M");
    EXPECT_EQ(ex->time_stamp, now);
    EXPECT_EQ(ex->emsg.length, 0u);
    rt_exception_free(ex);
  }
}

}  // namespace
