// TypeCode records, their completion, TypeCode equality, type repositories,
// sequence records and the allocator.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zel/codec.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace {

// ---- the standard records ----------------------------------------------------

struct StdCase {
  const rt_typecode *tc;
  // Serves twice: it must equal the record's own type_id, and it is the key under which
  // rt_lookup_type has to return that same record.
  const char *id;
  int32_t kind;
  // Size of the C value in memory, not of its encoding; null and void have no value and expect 0.
  // Sequences all expect sizeof(rt_seq), whatever their element type.
  size_t size;
};

TEST(StandardTypeCodes, DescribeTheirCValuesAndAreListedUnderTheirIds) {
  const StdCase cases[] = {
      {&TC_null, "null", RT_TK_NULL, 0},
      {&TC_void, "void", RT_TK_VOID, 0},
      {&TC_short, "short", RT_TK_SHORT, sizeof(int16_t)},
      {&TC_long, "long", RT_TK_LONG, sizeof(int32_t)},
      {&TC_ushort, "ushort", RT_TK_USHORT, sizeof(uint16_t)},
      {&TC_ulong, "ulong", RT_TK_ULONG, sizeof(uint32_t)},
      {&TC_longlong, "longlong", RT_TK_LONGLONG, sizeof(int64_t)},
      {&TC_ulonglong, "ulonglong", RT_TK_ULONGLONG, sizeof(uint64_t)},
      {&TC_float, "float", RT_TK_FLOAT, sizeof(float)},
      {&TC_double, "double", RT_TK_DOUBLE, sizeof(double)},
      {&TC_boolean, "boolean", RT_TK_BOOLEAN, sizeof(uint8_t)},
      {&TC_char, "char", RT_TK_CHAR, sizeof(char)},
      {&TC_octet, "octet", RT_TK_OCTET, sizeof(uint8_t)},
      {&TC_any, "any", RT_TK_ANY, sizeof(rt_any)},
      {&TC_string, "string", RT_TK_STRING, sizeof(char *)},
      {&TC_Object, "Object", RT_TK_OBJREF, sizeof(rt_Object)},
      {&rt_tc_OctetList, "ZEL_Types::OctetList", RT_TK_SEQUENCE, sizeof(rt_seq)},
      {&rt_tc_StringList, "ZEL_Types::StringList", RT_TK_SEQUENCE, sizeof(rt_seq)},
      {&rt_tc_MsgContext, "ZEL_Types::MsgContext", RT_TK_SEQUENCE, sizeof(rt_seq)},
      {&rt_tc_XOpenMessageEntry, "ZEL_Types::XOpenMessageEntry", RT_TK_STRUCT,
       sizeof(rt_xopen_entry)},
      {&rt_tc_XOpenMessage, "ZEL_Types::XOpenMessage", RT_TK_SEQUENCE, sizeof(rt_seq)},
      {&rt_tc_Exception, "ZEL_Types::Exception", RT_TK_STRUCT, sizeof(rt_exception)},
  };
  for (const StdCase &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(c.tc->type_id, c.id);
    EXPECT_EQ(c.tc->init_state, RT_TC_COMPLETE);
    EXPECT_EQ(c.tc->tc_kind, c.kind);
    EXPECT_EQ(static_cast<size_t>(c.tc->value_size), c.size);
    // Nothing has been registered at this point, so the standard records must be found without a
    // call to rt_register_types. The comparison is by address: a lookup returns the record itself.
    EXPECT_EQ(rt_lookup_type(c.id), c.tc);
    EXPECT_EQ(rt_tc_complete(c.tc), c.tc);
  }
  EXPECT_EQ(rt_lookup_type("no such type"), nullptr);
  EXPECT_EQ(rt_lookup_type(nullptr), nullptr);
}

// The meaning of params depends on the kind. An object reference has its id alone, a sequence has
// its element type and then a pointer to its bound, and a structure has its id followed by one
// name and type pair for each member.
TEST(StandardTypeCodes, ParametersFollowTheRecordLayout) {
  EXPECT_EQ(TC_Object.param_count, 1);
  EXPECT_STREQ(TC_Object.params[0].text, "Object");
  EXPECT_NE(TC_Object.codec, nullptr);

  const struct {
    const rt_typecode *seq;
    const rt_typecode *element;
  } sequences[] = {{&rt_tc_OctetList, &TC_octet},
                   {&rt_tc_StringList, &TC_string},
                   {&rt_tc_MsgContext, &TC_any},
                   {&rt_tc_XOpenMessage, &rt_tc_XOpenMessageEntry}};
  for (const auto &s : sequences) {
    SCOPED_TRACE(s.seq->type_id);
    ASSERT_EQ(s.seq->param_count, 2);
    EXPECT_EQ(s.seq->params[0].tc, s.element);
    // Compared by address, so these sequences must all point at the one shared bound object; its
    // value is checked once after the loop.
    EXPECT_EQ(s.seq->params[1].bound, &rt_any_bound_zero);
    EXPECT_NE(s.seq->codec, nullptr);
  }
  EXPECT_EQ(rt_any_bound_zero, 0u);

  const char *const entry_members[] = {"catalog", "default_text", "number", "arguments"};
  const rt_typecode *const entry_types[] = {&TC_string, &TC_string, &TC_long, &TC_any};
  // One id plus two slots for each of four members: 1 + 2 * 4 = 9.
  ASSERT_EQ(rt_tc_XOpenMessageEntry.param_count, 9);
  EXPECT_EQ(rt_tc_XOpenMessageEntry.codec, nullptr);
  EXPECT_STREQ(rt_tc_XOpenMessageEntry.params[0].text, "ZEL_Types::XOpenMessageEntry");
  // Member i has its name at 1 + 2 * i and its type at 2 + 2 * i, so "arguments" (i = 3) is
  // params[7] and its type TC_any is params[8].
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(rt_tc_XOpenMessageEntry.params[1 + 2 * i].text, entry_members[i]);
    EXPECT_EQ(rt_tc_XOpenMessageEntry.params[2 + 2 * i].tc, entry_types[i]);
  }

  const char *const members[] = {"type_name",   "catalog",    "key",        "default_msg",
                                 "time_stamp",  "msg_context", "emsg"};
  const rt_typecode *const types[] = {&TC_string, &TC_string, &TC_long, &TC_string,
                                      &TC_long, &rt_tc_MsgContext, &rt_tc_XOpenMessage};
  // The same layout with seven members: 1 + 2 * 7 = 15. A member added to the record changes this
  // count, the loop limit and both arrays above.
  ASSERT_EQ(rt_tc_Exception.param_count, 15);
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(rt_tc_Exception.params[1 + 2 * i].text, members[i]);
    EXPECT_EQ(rt_tc_Exception.params[2 + 2 * i].tc, types[i]);
  }
}

// ---- completion of pending records ---------------------------------------------

std::atomic<int> pending_runs{0};
// While the record is pending, params[0] carries the initialiser; afterwards the same slot holds
// the structure's id. The other slots stay zero until init_pending fills them.
rt_tc_param pending_params[5];
void init_pending();
rt_typecode pending_tc = {"Test::Pending", RT_TC_PENDING, RT_TK_STRUCT,
                          static_cast<int32_t>(sizeof(char *) + sizeof(rt_any)), nullptr, 5,
                          pending_params};

void init_pending() {
  // Atomic because a runtime that failed to serialise the first readers would enter here from
  // several threads, and the count has to be right in just that case.
  pending_runs.fetch_add(1);
  // Slow enough that racing first readers overlap the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pending_params[0].text = "Test::Pending";
  pending_params[1].text = "key";
  pending_params[2].tc = &TC_string;
  pending_params[3].text = "value";
  pending_params[4].tc = &TC_any;
  // Set after the parameters, so that the state does not say done while slots are still being
  // filled.
  pending_tc.init_state = RT_TC_DONE;
}

TEST(Completion, ConcurrentFirstReadersRunTheInitialiserOnceAndSeeItsResult) {
  // Has to be in place before the first thread starts, because params[0] is where completion finds
  // the function to run.
  pending_params[0].init = init_pending;
  std::vector<std::thread> threads;
  std::atomic<int> saw_complete{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const rt_typecode *tc = rt_tc_complete(&pending_tc);
      // params[4] is the last slot init_pending writes before it sets the state. Finding it filled
      // shows that this reader got the finished record and did not return during another thread's
      // run.
      if (tc == &pending_tc && tc->init_state == RT_TC_DONE && tc->params[4].tc == &TC_any) {
        saw_complete.fetch_add(1);
      }
    });
  }
  // The threads hold saw_complete by reference, so they must be joined before it is read and
  // before it goes out of scope.
  for (auto &t : threads) t.join();
  EXPECT_EQ(pending_runs.load(), 1);
  EXPECT_EQ(saw_complete.load(), 8);
  // A late reader, with no race left, must not run the initialiser again either.
  rt_tc_complete(&pending_tc);
  EXPECT_EQ(pending_runs.load(), 1);
}

// An initialiser that fills the record in but leaves init_state alone.
int forgetful_runs = 0;
rt_tc_param forgetful_params[2];
// Overwrites its own address in params[0] with the element type. A second run through that slot
// would therefore call a TypeCode record as if it were a function, which makes running once
// essential and not just cheaper.
void init_forgetful() {
  ++forgetful_runs;
  forgetful_params[0].tc = &TC_long;
  forgetful_params[1].bound = &rt_any_bound_zero;
}
rt_typecode forgetful_tc = {"Test::_sequence_long_Forgetful", RT_TC_PENDING, RT_TK_SEQUENCE,
                            sizeof(rt_seq), nullptr, 2, forgetful_params};

TEST(Completion, AnInitialiserThatDoesNotMarkTheRecordStillRunsOnce) {
  forgetful_params[0].init = init_forgetful;
  EXPECT_EQ(rt_tc_complete(&forgetful_tc), &forgetful_tc);
  // init_forgetful never touches the state, so this value can only come from rt_tc_complete, which
  // has to mark the record itself once the initialiser returns.
  EXPECT_EQ(forgetful_tc.init_state, RT_TC_DONE);
  rt_tc_complete(&forgetful_tc);
  EXPECT_EQ(forgetful_runs, 1);
  EXPECT_EQ(rt_tc_complete(nullptr), nullptr);
}

// ---- TypeCode equality -----------------------------------------------------------

rt_tc_param pair_a_params[] = {{.text = "Test::Pair"}, {.text = "k"}, {.tc = &TC_string},
                               {.text = "v"}, {.tc = &TC_long}};
// Same content as pair_a_params in a separate array, so pair_a and pair_b can compare equal only
// by what they say, not by address.
rt_tc_param pair_b_params[] = {{.text = "Test::Pair"}, {.text = "k"}, {.tc = &TC_string},
                               {.text = "v"}, {.tc = &TC_long}};
rt_tc_param other_params[] = {{.text = "Test::Other"}, {.text = "k"}, {.tc = &TC_string},
                              {.text = "v"}, {.tc = &TC_long}};
rt_typecode pair_a = {"Test::Pair", RT_TC_COMPLETE, RT_TK_STRUCT, 16, nullptr, 5, pair_a_params};
rt_typecode pair_b = {"Test::Pair", RT_TC_COMPLETE, RT_TK_STRUCT, 16, nullptr, 5, pair_b_params};
rt_typecode other = {"Test::Other", RT_TC_COMPLETE, RT_TK_STRUCT, 16, nullptr, 5, other_params};

rt_tc_param anon_octets_params[] = {{.tc = &TC_octet}, {.bound = &rt_any_bound_zero}};
// The "_sequence_" in the id is what sets the anonymous sequences here apart from named ones such
// as "Test::Bytes". Anonymous ones are compared by element and bound, so this one equals
// rt_tc_OctetList in spite of the different id.
rt_typecode anon_octets = {"Test::_sequence_octet_Key", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                           sizeof(rt_seq), nullptr, 2, anon_octets_params};
rt_tc_param anon_longs_params[] = {{.tc = &TC_long}, {.bound = &rt_any_bound_zero}};
rt_typecode anon_longs = {"Test::_sequence_long_Longs", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                          sizeof(rt_seq), nullptr, 2, anon_longs_params};
const uint32_t bound_eight = 8;
// Differs from anon_octets_params in the bound alone, 8 against 0, so the inequality expected
// below can't come from the element type.
rt_tc_param bounded_octets_params[] = {{.tc = &TC_octet}, {.bound = &bound_eight}};
rt_typecode bounded_octets = {"Test::_sequence_octet_Short", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                              sizeof(rt_seq), nullptr, 2, bounded_octets_params};
rt_tc_param named_octets_params[] = {{.tc = &TC_octet}, {.bound = &rt_any_bound_zero}};
// Element and bound match rt_tc_OctetList, but both ids are proper names, so the ids decide and
// the two are unequal.
rt_typecode named_octets = {"Test::Bytes", RT_TC_COMPLETE, RT_TK_SEQUENCE, sizeof(rt_seq),
                            nullptr, 2, named_octets_params};
rt_tc_param repeater_params[] = {{.text = "Test::Repeater"}};
rt_typecode repeater = {"Test::Repeater", RT_TC_COMPLETE, RT_TK_OBJREF, sizeof(rt_Object),
                        nullptr, 1, repeater_params};
// Has an id that no standard record uses, to show that primitives are matched by kind and their
// ids ignored.
rt_typecode long_copy = {"another long", RT_TC_COMPLETE, RT_TK_LONG, 4, nullptr, 0, nullptr};

TEST(TypeCodeEqual, ComparesIdsOfNamedTypesAndContentOfAnonymousOnes) {
  const struct {
    const rt_typecode *a;
    const rt_typecode *b;
    int equal;
    const char *why;
  } cases[] = {
      {&TC_long, &TC_long, 1, "one record"},
      {&TC_long, &long_copy, 1, "primitives by kind"},
      {&TC_long, &TC_ulong, 0, "different kinds"},
      {&TC_string, &TC_octet, 0, "different kinds"},
      {&pair_a, &pair_b, 1, "structures with one id"},
      {&pair_a, &other, 0, "structures with different ids"},
      {&anon_octets, &rt_tc_OctetList, 1, "anonymous sequence and named one, same element"},
      {&anon_octets, &anon_longs, 0, "anonymous sequences of different elements"},
      {&anon_octets, &bounded_octets, 0, "different bounds"},
      {&named_octets, &rt_tc_OctetList, 0, "named sequences with different ids"},
      {&rt_tc_StringList, &rt_tc_OctetList, 0, "named sequences of different elements"},
      {&repeater, &TC_Object, 0, "interfaces with different ids"},
      {&TC_Object, &TC_Object, 1, "one interface"},
      {nullptr, nullptr, 1, "no TypeCode on either side"},
      {nullptr, &TC_long, 0, "one side without a TypeCode"},
      {&TC_long, nullptr, 0, "other side without a TypeCode"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rt_typecode_equal(c.a, nullptr, c.b), c.equal);
    // The swapped call requires the answer to be symmetric, which matters most where just one side
    // is anonymous, pending or null.
    EXPECT_EQ(rt_typecode_equal(c.b, nullptr, c.a), c.equal);
  }
}

int late_runs = 0;
rt_tc_param late_params[2];
rt_typecode late_tc = {"Test::_sequence_octet_Late", RT_TC_PENDING, RT_TK_SEQUENCE,
                       sizeof(rt_seq), nullptr, 2, late_params};
void init_late() {
  ++late_runs;
  late_params[0].tc = &TC_octet;
  late_params[1].bound = &rt_any_bound_zero;
  late_tc.init_state = RT_TC_DONE;
}

// Until it is completed, late_tc has init_late in params[0] where the element type belongs, so a
// comparison that skipped completion would read a function address as a TypeCode. Once completed
// it is an anonymous octet sequence with the zero bound, equal to rt_tc_OctetList.
TEST(TypeCodeEqual, CompletesPendingRecordsBeforeComparingThem) {
  late_params[0].init = init_late;
  EXPECT_EQ(rt_typecode_equal(&late_tc, nullptr, &rt_tc_OctetList), 1);
  EXPECT_EQ(late_runs, 1);
}

// ---- repositories ------------------------------------------------------------------

// A repository as interface tooling generates it: marker words in place of
// the first name and of the include list, filled in by initialisers.
int table_runs = 0;
int include_runs = 0;
rt_tc_param gen_item_params[] = {{.text = "Gen::Item"}, {.text = "n"}, {.tc = &TC_long}};
rt_typecode gen_item = {"Gen::Item", RT_TC_COMPLETE, RT_TK_STRUCT, 4, nullptr, 3, gen_item_params};
rt_tc_param gen_items_params[] = {{.tc = &gen_item}, {.bound = &rt_any_bound_zero}};
rt_typecode gen_items = {"Gen::_sequence_Item_Items", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                         sizeof(rt_seq), nullptr, 2, gen_items_params};
void init_gen_table();
void init_gen_includes();
// The first pair holds the marker and the initialiser instead of a name and a type. The later
// names are already in place, but their types are null until init_gen_table has run. Two of the
// names lead to one record, an id and its alias, and the last pair ends the table.
rt_repo_entry gen_entries[] = {
    {{.marker = RT_REPO_MARKER}, {.init = init_gen_table}},
    {{.name = "Gen::_sequence_Item_Items"}, {.tc = nullptr}},
    {{.name = "Gen::Items"}, {.tc = nullptr}},
    {{.name = ""}, {.tc = nullptr}},
};
// Two words are just enough: the marker gives way to the one include and the initialiser to the
// null that ends the list.
rt_repo_word gen_includes[] = {{.marker = RT_REPO_MARKER}, {.init = init_gen_includes}};
rt_type_repository gen_repo = {gen_entries, gen_includes};

// What gen_repo builds on: one type of its own and a cycle back to gen_repo.
rt_tc_param base_thing_params[] = {{.text = "Base::Thing"}};
rt_typecode base_thing = {"Base::Thing", RT_TC_COMPLETE, RT_TK_OBJREF, sizeof(rt_Object),
                          nullptr, 1, base_thing_params};
rt_repo_entry base_entries[] = {
    {{.name = "Base::Thing"}, {.tc = &base_thing}},
    {{.name = "Gen::Item"}, {.tc = &base_thing}},  // shadowed by gen_repo's own entry
    {{.name = ""}, {.tc = nullptr}},
};
// Closes a cycle, as gen_repo includes base_repo once its initialiser has run. Walking the
// includes therefore has to remember what it has visited, or registration or a failed lookup would
// never end.
rt_repo_word base_includes[] = {{.repo = &gen_repo}, {.repo = &rt_std_type_repository},
                                {.repo = nullptr}};
rt_type_repository base_repo = {base_entries, base_includes};

// Replaces the marker and its own address in the first pair, after which the table reads like one
// written out in full, with nothing left to run.
void init_gen_table() {
  ++table_runs;
  gen_entries[0].name.name = "Gen::Item";
  gen_entries[0].type.tc = &gen_item;
  gen_entries[1].type.tc = &gen_items;
  gen_entries[2].type.tc = &gen_items;
}

void init_gen_includes() {
  ++include_runs;
  gen_includes[0].repo = &base_repo;
  gen_includes[1].repo = nullptr;
}

TEST(Repository, RegistrationRunsInitialisersOnceAndLooksUpThroughIncludes) {
  EXPECT_EQ(rt_lookup_type("Gen::Item"), nullptr);  // not registered yet

  // This list ends with the null repository, while the one named both ends with a null pointer;
  // registration has to accept either ending.
  const rt_type_repository *const list[] = {&gen_repo, &rt_null_type_repository};
  rt_register_types(list);
  EXPECT_EQ(table_runs, 1);
  EXPECT_EQ(include_runs, 1);

  // base_repo also lists "Gen::Item", but for base_thing. Getting gen_item shows that a
  // repository's own entries are searched before those of its includes.
  EXPECT_EQ(rt_lookup_type("Gen::Item"), &gen_item);
  EXPECT_EQ(rt_lookup_type("Gen::Items"), &gen_items);
  EXPECT_EQ(rt_lookup_type("Gen::_sequence_Item_Items"), &gen_items);
  EXPECT_EQ(rt_lookup_type("Base::Thing"), &base_thing);  // through the include
  EXPECT_EQ(rt_lookup_type("long"), &TC_long);            // the standard repository
  EXPECT_EQ(rt_lookup_type(""), nullptr);                 // the end pair names nothing

  // Again, alone and beside an included one: nothing new runs or changes.
  rt_register_types(list);
  const rt_type_repository *const both[] = {&base_repo, &gen_repo, nullptr};
  rt_register_types(both);
  EXPECT_EQ(table_runs, 1);
  EXPECT_EQ(include_runs, 1);
  // base_repo stands first in the second list, yet its conflicting entry must not displace the one
  // found before.
  EXPECT_EQ(rt_lookup_type("Gen::Item"), &gen_item);
}

int later_runs = 0;
rt_tc_param later_params[3];
rt_typecode later_tc = {"Later::Thing", RT_TC_PENDING, RT_TK_STRUCT, 4, nullptr, 3,
                        later_params};
void init_later() {
  ++later_runs;
  later_params[0].text = "Later::Thing";
  later_params[1].text = "n";
  later_params[2].tc = &TC_long;
  later_tc.init_state = RT_TC_DONE;
}
// The second pair claims the name of a standard type on purpose, so that the test can see which
// repository is asked first.
rt_repo_entry later_entries[] = {{{.name = "Later::Thing"}, {.tc = &later_tc}},
                                 {{.name = "long"}, {.tc = &later_tc}},
                                 {{.name = ""}, {.tc = nullptr}}};
rt_repo_word later_includes[] = {{.repo = nullptr}};
rt_type_repository later_repo = {later_entries, later_includes};

// Nothing in this file takes a registration back, so "long" leads to later_tc from here on. The
// tests above that expect TC_long for that name have to run before this one.
TEST(Repository, LookupHandsOutCompletedRecordsAndRegisteredNamesWin) {
  later_params[0].init = init_later;
  const rt_type_repository *const list[] = {&later_repo, &rt_null_type_repository};
  rt_register_types(list);
  const rt_typecode *tc = rt_lookup_type("Later::Thing");
  ASSERT_EQ(tc, &later_tc);
  EXPECT_EQ(tc->init_state, RT_TC_DONE);
  EXPECT_EQ(tc->params[2].tc, &TC_long);
  // The count shows one run in all; it leaves open whether registering or looking up did the
  // completing.
  EXPECT_EQ(later_runs, 1);
  // A registered repository comes before the standard one.
  EXPECT_EQ(rt_lookup_type("long"), &later_tc);
}

TEST(Repository, TheNullRepositoryIsEmptyAndEndsLists) {
  EXPECT_STREQ(rt_null_type_repository.entries[0].name.name, "");
  EXPECT_EQ(rt_null_type_repository.entries[0].type.tc, nullptr);
  EXPECT_EQ(rt_null_type_repository.includes[0].repo, nullptr);
  EXPECT_EQ(rt_std_type_repository.includes[0].repo, nullptr);
  // A null list and a list holding only the end mark are both valid and register nothing; the
  // standard types must still be found afterwards.
  rt_register_types(nullptr);
  const rt_type_repository *const only_null[] = {&rt_null_type_repository};
  rt_register_types(only_null);
  EXPECT_EQ(rt_lookup_type("string"), &TC_string);
}

// The codec names a sequence on the wire by the alias its repository lists
// it under, and maps an anonymous sequence read back to a registered one.
rt_tc_param pick_leaf_params[] = {{.text = "Pick::Leaf"}, {.text = "n"}, {.tc = &TC_long}};
// The size of 4 is the single long member, which lets round_trip use a plain int32_t array as the
// leaves.
rt_typecode pick_leaf = {"Pick::Leaf", RT_TC_COMPLETE, RT_TK_STRUCT, 4, nullptr, 3,
                         pick_leaf_params};
rt_tc_param plain_seq_params[] = {{.tc = &pick_leaf}, {.bound = &rt_any_bound_zero}};
// plain_seq, named_seq and stray_seq share element and bound and differ only in id and in how
// pick_repo lists them: under the id alone, under id and alias, and not at all. They need a codec
// because round_trip marshals them; the sequences that are only compared or looked up leave it
// null.
rt_typecode plain_seq = {"Pick::_sequence_Leaf_Plain", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                         sizeof(rt_seq), rt_code_placeholder, 2, plain_seq_params};
rt_tc_param named_seq_params[] = {{.tc = &pick_leaf}, {.bound = &rt_any_bound_zero}};
rt_typecode named_seq = {"Pick::_sequence_Leaf_Named", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                         sizeof(rt_seq), rt_code_placeholder, 2, named_seq_params};
rt_tc_param stray_seq_params[] = {{.tc = &pick_leaf}, {.bound = &rt_any_bound_zero}};
rt_typecode stray_seq = {"Pick::_sequence_Leaf_Stray", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                         sizeof(rt_seq), rt_code_placeholder, 2, stray_seq_params};
// plain_seq stands before named_seq on purpose: if the decoder took the first sequence with a
// matching element, the stray case would give plain_seq and fail.
rt_repo_entry pick_entries[] = {{{.name = "Pick::Leaf"}, {.tc = &pick_leaf}},
                                {{.name = "Pick::_sequence_Leaf_Plain"}, {.tc = &plain_seq}},
                                {{.name = "Pick::_sequence_Leaf_Named"}, {.tc = &named_seq}},
                                {{.name = "Pick::Named"}, {.tc = &named_seq}},
                                {{.name = ""}, {.tc = nullptr}}};
rt_repo_word pick_includes[] = {{.repo = nullptr}};
rt_type_repository pick_repo = {pick_entries, pick_includes};

// Encodes an any holding two leaves as seq_tc and decodes it again.
struct RoundTrip {
  std::string bytes;
  rt_any decoded{nullptr, nullptr};
  // The decoded value belongs to this object and is released at the end of each scope, also when
  // an ASSERT leaves early. Don't copy a RoundTrip, since both copies would release the same
  // value.
  ~RoundTrip() { rt_free_generic(&decoded, &TC_any); }
};

// Returns void and hands its result back through out because ASSERT macros need a void function. A
// failed ASSERT here leaves only this function; the caller goes on.
void round_trip(const rt_typecode *seq_tc, RoundTrip &out) {
  int32_t leaves[] = {5, 6};
  // Maximum and length are both 2, and the buffer is the local array, so this sequence must not be
  // passed to rt_seq_free_buffer or grown.
  rt_seq seq{2, 2, leaves};
  rt_any any{seq_tc, &seq};
  rt_buffer *enc = rt_encode_buffer_new();
  ASSERT_EQ(rt_marshal_item(enc, &TC_any, &any), 0);
  // Copied now because the bytes belong to enc, which is freed below, while the caller searches
  // them later.
  out.bytes.assign(reinterpret_cast<const char *>(enc->bytes), enc->count);
  rt_buffer *dec = rt_decode_buffer_new(enc->bytes, enc->count);
  // The same call as for encoding; the kind of buffer decides the direction. EXPECT is used so
  // that a failure still reaches the two frees.
  EXPECT_EQ(rt_marshal_item(dec, &TC_any, &out.decoded), 0);
  // The decoder was given enc's bytes, so it goes first and enc stays alive until reading is over.
  rt_buffer_free(dec);
  rt_buffer_free(enc);
}

TEST(Repository, AliasNamesAndSequencesByElementReachTheCodec) {
  const rt_type_repository *const list[] = {&pick_repo, nullptr};
  rt_register_types(list);

  {
    // Listed under "Pick::Named" besides its "_sequence_" id: that alias
    // names it on the wire, and reading the alias gives the record back.
    RoundTrip trip;
    round_trip(&named_seq, trip);
    EXPECT_NE(trip.bytes.find("Named"), std::string::npos);
    EXPECT_EQ(trip.decoded.type, &named_seq);
  }
  {
    // No alias: the sequence travels anonymously.
    RoundTrip trip;
    round_trip(&plain_seq, trip);
    EXPECT_EQ(trip.bytes.find("Plain"), std::string::npos);
  }
  {
    // An unlisted sequence comes back as a registered sequence of the same
    // element, the one with an alias preferred.
    RoundTrip trip;
    round_trip(&stray_seq, trip);
    EXPECT_EQ(trip.bytes.find("Stray"), std::string::npos);
    // Both listed sequences have the right element; the alias "Pick::Named" tips the choice to
    // named_seq.
    EXPECT_EQ(trip.decoded.type, &named_seq);
    ASSERT_NE(trip.decoded.value, nullptr);
    const auto *seq = static_cast<const rt_seq *>(trip.decoded.value);
    ASSERT_EQ(seq->length, 2u);
    EXPECT_EQ(static_cast<const int32_t *>(seq->buffer)[1], 6);
  }
}

// ---- sequences ----------------------------------------------------------------

std::vector<int32_t> contents(const rt_seq &seq) {
  const auto *items = static_cast<const int32_t *>(seq.buffer);
  return std::vector<int32_t>(items, items + seq.length);
}

TEST(Sequence, AddGrowsAndRemoveKeepsTheOrder) {
  rt_seq seq{0, 0, nullptr};
  for (int32_t i = 0; i < 100; ++i) {
    // The element is passed by address and its bytes are copied: i changes on each turn, yet the
    // contents checked later hold every earlier value.
    rt_seq_add(&seq, &i, sizeof i);
    ASSERT_LE(seq.length, seq.maximum);
  }
  EXPECT_EQ(seq.length, 100u);
  // With 100 elements held, this allows a capacity of less than four times the length, so the
  // growth factor can change within reason without breaking the test.
  EXPECT_LT(seq.maximum, 400u);  // grows geometrically, not without limit

  // The removed element comes back in a block of its own, which the caller must release with
  // rt_free.
  void *removed = rt_seq_remove(&seq, 0, sizeof(int32_t));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(*static_cast<int32_t *>(removed), 0);
  rt_free(removed);
  // With 0 gone, index i holds i + 1, so index 49 gives 50. That leaves 98 elements, and the last,
  // at index 97, is 99.
  removed = rt_seq_remove(&seq, 49, sizeof(int32_t));
  EXPECT_EQ(*static_cast<int32_t *>(removed), 50);
  rt_free(removed);
  removed = rt_seq_remove(&seq, seq.length - 1, sizeof(int32_t));
  EXPECT_EQ(*static_cast<int32_t *>(removed), 99);
  rt_free(removed);

  std::vector<int32_t> expected;
  // 1 to 98 without 50 makes 97 values, the length checked again after the refused removals.
  for (int32_t i = 1; i < 99; ++i) {
    if (i != 50) expected.push_back(i);
  }
  EXPECT_EQ(contents(seq), expected);

  // An index equal to the length is already out of range. It and UINT32_MAX must return null and
  // leave the sequence as it was.
  EXPECT_EQ(rt_seq_remove(&seq, seq.length, sizeof(int32_t)), nullptr);
  EXPECT_EQ(rt_seq_remove(&seq, UINT32_MAX, sizeof(int32_t)), nullptr);
  EXPECT_EQ(seq.length, 97u);

  rt_seq_free_buffer(&seq);
  EXPECT_EQ(seq.maximum, 0u);
  EXPECT_EQ(seq.length, 0u);
  EXPECT_EQ(seq.buffer, nullptr);
}

TEST(Sequence, AddingAnElementOfTheSameBufferSurvivesGrowth) {
  rt_seq seq{0, 0, nullptr};
  for (int32_t i = 0; i < 4; ++i) rt_seq_add(&seq, &i, sizeof i);
  // Guards the premise of the test: four adds must exactly fill the buffer. If the growth steps
  // change, it stops here instead of passing without a move.
  ASSERT_EQ(seq.length, seq.maximum);  // the next add must move the buffer
  // The source lies inside the buffer that is about to be replaced. An add that released the old
  // buffer before copying the element would read freed memory; the fifth value must be the 2 from
  // index 2.
  rt_seq_add(&seq, static_cast<int32_t *>(seq.buffer) + 2, sizeof(int32_t));
  EXPECT_EQ(contents(seq), (std::vector<int32_t>{0, 1, 2, 3, 2}));
  rt_seq_free_buffer(&seq);
}

TEST(Sequence, RemovingTheOnlyElementLeavesAnEmptyList) {
  rt_seq seq{0, 0, nullptr};
  const char *text = "x";
  rt_seq_add(&seq, &text, sizeof text);
  void *removed = rt_seq_remove(&seq, 0, sizeof text);
  ASSERT_NE(removed, nullptr);
  // The element is the pointer itself, so the returned block holds a copy of that pointer. Freeing
  // the block leaves the string literal alone.
  EXPECT_EQ(*static_cast<const char **>(removed), text);
  EXPECT_EQ(seq.length, 0u);
  rt_free(removed);
  EXPECT_EQ(rt_seq_remove(&seq, 0, sizeof text), nullptr);
  // Length 0 does not mean that no storage is held: the buffer obtained by the add still has to be
  // released.
  rt_seq_free_buffer(&seq);
}

// ---- memory -------------------------------------------------------------------

TEST(Memory, ZeroSizedRequestsGiveDistinctReleasableBlocks) {
  void *a = rt_malloc(0);
  void *b = rt_calloc(0, 8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Shrinking to zero must return a live block and not act as a free, so the result replaces a and
  // is released once below.
  a = rt_realloc(a, 0);
  EXPECT_NE(a, nullptr);
  rt_free(a);
  rt_free(b);
  rt_free(nullptr);
}

TEST(Memory, CallocZeroesAndReallocKeepsTheContents) {
  auto *block = static_cast<unsigned char *>(rt_calloc(64, 4));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0) << i;
  // A non-zero pattern, so that a reallocation returning fresh zeroed memory without copying would
  // be noticed. Only the first 256 bytes, 64 * 4, are compared, as the grown part has no promised
  // content.
  std::memset(block, 0x5a, 256);
  block = static_cast<unsigned char *>(rt_realloc(block, 4096));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0x5a) << i;
  rt_free(block);

  char *copy = rt_strdup("depot");
  EXPECT_STREQ(copy, "depot");
  rt_free(copy);
  EXPECT_EQ(rt_strdup(nullptr), nullptr);
  void *fresh = rt_realloc(nullptr, 16);
  EXPECT_NE(fresh, nullptr);
  rt_free(fresh);
}

TEST(Memory, RequestsNoAllocatorCanMeetRaiseNoMemory) {
  // With a 64-bit size_t, SIZE_MAX / 2 + 1 is 2^63, and times 4 it wraps to 0; SIZE_MAX / 16 + 1
  // is 2^60, and times 16 it is 2^64, which also wraps to 0. An unchecked product would thus
  // become a zero-sized request, which succeeds.
  const struct {
    const char *what;
    void *(*request)();
  } cases[] = {
      {"calloc overflowing count * size", [] { return rt_calloc(SIZE_MAX / 2 + 1, 4); }},
      {"calloc overflowing by one", [] { return rt_calloc(SIZE_MAX / 16 + 1, 16); }},
      {"malloc of the whole address space", [] { return rt_malloc(SIZE_MAX); }},
      {"realloc to the whole address space", [] { return rt_realloc(nullptr, SIZE_MAX - 8); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      void *block = c.request();
      rt_free(block);
      // Reached only if the request returned. ADD_FAILURE is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no error raised";
    } catch (const zel::Exception &e) {
      EXPECT_EQ(e.type_name(), "ZEL::NoMemory");
    }
  }
}

}  // namespace
