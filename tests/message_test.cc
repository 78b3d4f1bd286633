// Distribution messages: the 35 keys read (order, defaults, errors), the
// key variables of messages, results and nodes, and who owns the list.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "records_fixture.h"

namespace {

// Checks how a distribution message is built from a property list, which text each key variable
// holds, and which call releases which memory. The tables pair key texts with pointers to message
// fields, so one loop can fill a list and another can check the record read from it.
// message_from_properties makes a record that points into the list it is given, while
// message_new_from_properties works on a copy of its own. Hence message_free_buffer, which
// releases the record alone, goes with the first while the caller keeps the list, and
// message_delete, which releases the list as well, goes with the second or with a list that was
// handed over. The wrapper here calls message_delete, so it must hold no message whose list has
// another owner.
struct DeleteMessage {
  void operator()(message *msg) const { message_delete(msg); }
};
using Message = std::unique_ptr<message, DeleteMessage>;

// The fields by the type of their key, with the value a missing key gives.
struct TextField {
  const char *key;
  char *message::*field;
};
// Unlike texts, longs and objects, which read as null or 0 when their key is missing, shorts have
// defaults that differ from key to key, so each row carries its own.
struct ShortField {
  const char *key;
  int16_t message::*field;
  int16_t missing;
};
struct LongField {
  const char *key;
  int32_t message::*field;
};
// The default is kept per row because two flags, force_mandatory and roam_endpoints, are 1 when
// their key is missing, while the other seven are 0.
struct FlagField {
  const char *key;
  uint8_t message::*field;
  uint8_t missing;
};
struct ObjectField {
  const char *key;
  rt_object *message::*field;
};

// recv_meth is listed although it is required: the test of defaults skips it by name, and the test
// that fills the fields replaces the "m" put by message_list. A required text added here needs the
// same exception in the test of defaults.
const TextField kTexts[] = {
    {"app_id", &message::app_id},
    {"id", &message::id},
    {"label", &message::label},
    {"depot_install_meth", &message::depot_install_meth},
    {"recv_meth", &message::recv_meth},
    {"cb_recv_meth", &message::cb_recv_meth},
    {"parent_dist_id", &message::parent_dist_id},
    {"cntl_dist_id", &message::cntl_dist_id},
    {"mob_setup", &message::mob_setup},
    {"image_dir", &message::image_dir},
};
// "type" is required; it has no missing value.
const ShortField kShorts[] = {
    {"pri", &message::pri, 3},
    {"data_source", &message::data_source, 1},
    {"target_action", &message::target_action, 1},
    {"meth_context", &message::meth_context, 2},
};
// These seven keys are also spelled out in put_wrong_type, so a key added here must be added there
// too.
const LongField kLongs[] = {
    {"size", &message::size},
    {"deadline", &message::deadline},
    {"mand_date", &message::mand_date},
    {"notify_intv", &message::notify_intv},
    {"send_timeout", &message::send_timeout},
    {"result_timeout", &message::result_timeout},
    {"res_cb_timeout", &message::res_cb_timeout},
};
const FlagField kFlags[] = {
    {"hidden", &message::hidden, 0},
    {"force_mandatory", &message::force_mandatory, 1},
    {"fail_unavail", &message::fail_unavail, 0},
    {"is_multicast", &message::is_multicast, 0},
    {"bulk_data_flag", &message::bulk_data_flag, 0},
    {"is_result", &message::is_result, 0},
    {"is_exclusive", &message::is_exclusive, 0},
    {"roam_endpoints", &message::roam_endpoints, 1},
    {"wake_on_lan", &message::wake_on_lan, 0},
};
// The same three keys select the object branch of put_wrong_type; the two lists have to stay in
// step.
const ObjectField kObjects[] = {
    {"cb_target", &message::cb_target},
    {"real_target", &message::real_target},
    {"cntl_target_oid", &message::cntl_target_oid},
};

// The order in which the keys are read.
const char *const kReadingOrder[] = {
    "app_id",         "type",           "id",
    "label",          "size",           "pri",
    "deadline",       "hidden",         "depot_install_meth",
    "mand_date",      "force_mandatory", "fail_unavail",
    "recv_meth",      "args",           "cb_recv_meth",
    "cb_target",      "notify_intv",    "data_source",
    "target_action",  "is_multicast",   "real_target",
    "meth_context",   "bulk_data_flag", "send_timeout",
    "result_timeout", "parent_dist_id", "is_result",
    "cntl_dist_id",   "cntl_target_oid", "is_exclusive",
    "roam_endpoints", "wake_on_lan",    "mob_setup",
    "image_dir",      "res_cb_timeout",
};
// The size of the array comes from its entries, so a dropped or added key stops the build. The
// field tables account for 33 of them (10 texts, 4 shorts, 7 longs, 9 flags, 3 objects); "type"
// and "args" are tested by hand.
static_assert(std::size(kReadingOrder) == 35);

// The two keys every message needs, so that a case only adds what it tests.
HeapList message_list(bool with_type = true, bool with_recv_meth = true) {
  // The HeapList owns the list: get() lends it to a call, and release() is for handing it over to
  // a message that message_delete will destroy.
  HeapList list(properties_new());
  if (with_type) properties_put_short_dup(list.get(), "type", 1);
  if (with_recv_meth) properties_put_string_dup(list.get(), "recv_meth", "m");
  return list;
}

// The object is a local that ends with this function, so the list has to keep a copy;
// EachKeyLandsInItsOwnField later reads type_id back through the message. The cast is needed only
// because type_id is a pointer to non-const char.
void put_object(Properties *list, const char *key, const char *type_id) {
  rt_object object{const_cast<char *>(type_id), {}};
  properties_put_object_dup(list, key, &object);
}

// Compares as string_view, so equal characters count as equal even when the key passed in is a
// different pointer from the literal in the braces.
bool is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// A value that is not of key's type: a long for texts, shorts, flags and
// "args" (a long is not an any); a short for longs; a text for objects.
void put_wrong_type(Properties *list, const char *key) {
  // A long key missing from this list would fall to the last branch and be given a long, which is
  // its right type, and the tests that wait for error 37 would then fail.
  if (is_one_of(key, {"size", "deadline", "mand_date", "notify_intv",
                      "send_timeout", "result_timeout", "res_cb_timeout"})) {
    properties_put_short_dup(list, key, 1);
  } else if (is_one_of(key, {"cb_target", "real_target", "cntl_target_oid"})) {
    properties_put_string_dup(list, key, "IDL:Target:1.0");
  } else {
    properties_put_long_dup(list, key, 1);
  }
}

// ---- key names -------------------------------------------------------------

TEST(MessageKeys, EveryVariableHoldsItsText) {
  const struct {
    // Holds the address of the key variable rather than its value, so the loop below reads the
    // variable itself at the time of the check.
    char *const *variable;
    const char *text;
  } keys[] = {
      {&MESSAGE_APPLICATION_ID_KEY, "app_id"},
      {&MESSAGE_TYPE_KEY, "type"},
      {&MESSAGE_ID_KEY, "id"},
      {&MESSAGE_LABEL_KEY, "label"},
      {&MESSAGE_SIZE_KEY, "size"},
      {&MESSAGE_PRIORITY_KEY, "pri"},
      {&MESSAGE_DEADLINE_KEY, "deadline"},
      {&MESSAGE_HIDDEN_KEY, "hidden"},
      {&MESSAGE_DEPOT_INSTALL_METHOD_KEY, "depot_install_meth"},
      {&MESSAGE_MANDATORY_DATE_KEY, "mand_date"},
      {&MESSAGE_FORCE_MANDATORY_KEY, "force_mandatory"},
      {&MESSAGE_FAIL_UNAVAILABLE_KEY, "fail_unavail"},
      {&MESSAGE_RECV_METHOD_KEY, "recv_meth"},
      {&MESSAGE_ARGUMENTS_KEY, "args"},
      {&MESSAGE_CALLBACK_RECV_METHOD_KEY, "cb_recv_meth"},
      {&MESSAGE_CALLBACK_TARGET_KEY, "cb_target"},
      {&MESSAGE_NOTIFY_INTERVAL_KEY, "notify_intv"},
      {&MESSAGE_DATA_SOURCE_KEY, "data_source"},
      {&MESSAGE_TARGET_ACTION_KEY, "target_action"},
      {&MESSAGE_IS_MULTICAST_KEY, "is_multicast"},
      {&MESSAGE_REAL_TARGET_KEY, "real_target"},
      {&MESSAGE_METHOD_CONTEXT_KEY, "meth_context"},
      {&MESSAGE_BULK_DATA_FLAG_KEY, "bulk_data_flag"},
      {&MESSAGE_SEND_TIMEOUT_KEY, "send_timeout"},
      {&MESSAGE_RESULT_TIMEOUT_KEY, "result_timeout"},
      {&MESSAGE_PARENT_DIST_ID_KEY, "parent_dist_id"},
      {&MESSAGE_IS_RESULT_KEY, "is_result"},
      {&MESSAGE_CONTROL_DIST_ID_KEY, "cntl_dist_id"},
      {&MESSAGE_CONTROL_TARGET_KEY, "cntl_target_oid"},
      {&MESSAGE_IS_EXCLUSIVE_KEY, "is_exclusive"},
      {&MESSAGE_ROAM_ENDPOINTS_KEY, "roam_endpoints"},
      {&MESSAGE_WOL_KEY, "wake_on_lan"},
      {&MESSAGE_MOBILE_SETUP_METH_KEY, "mob_setup"},
      {&MESSAGE_DEPOT_IMAGE_DIR_KEY, "image_dir"},
      {&MESSAGE_RESULT_CALLBACK_TIMEOUT_KEY, "res_cb_timeout"},
      {&MESSAGE_USER_ID_KEY, "u_id"},
      {&MESSAGE_MOBILE_NOTE_KEY, "mobile_note"},
      {&MESSAGE_ESCALATE_MSG_KEY_0, "escalate_msg.0"},
      {&MESSAGE_ESCALATE_MSG_KEY_1, "escalate_msg.1"},
      {&MESSAGE_ESCALATE_MSG_KEY_2, "escalate_msg.2"},
      {&MESSAGE_ESCALATE_MSG_KEY_3, "escalate_msg.3"},
      {&MESSAGE_ESCALATE_MSG_KEY_4, "escalate_msg.4"},
      {&MESSAGE_ESCALATE_MSG_KEY_5, "escalate_msg.5"},
      {&MESSAGE_ESCALATE_MSG_KEY_6, "escalate_msg.6"},
      {&MESSAGE_ESCALATE_MSG_KEY_7, "escalate_msg.7"},
      {&MESSAGE_ESCALATE_MSG_KEY_8, "escalate_msg.8"},
      {&MESSAGE_ESCALATE_MSG_KEY_9, "escalate_msg.9"},
      {&MESSAGE_ESCALATE_DATE_KEY_0, "escalate_date.0"},
      {&MESSAGE_ESCALATE_DATE_KEY_1, "escalate_date.1"},
      {&MESSAGE_ESCALATE_DATE_KEY_2, "escalate_date.2"},
      {&MESSAGE_ESCALATE_DATE_KEY_3, "escalate_date.3"},
      {&MESSAGE_ESCALATE_DATE_KEY_4, "escalate_date.4"},
      {&MESSAGE_ESCALATE_DATE_KEY_5, "escalate_date.5"},
      {&MESSAGE_ESCALATE_DATE_KEY_6, "escalate_date.6"},
      {&MESSAGE_ESCALATE_DATE_KEY_7, "escalate_date.7"},
      {&MESSAGE_ESCALATE_DATE_KEY_8, "escalate_date.8"},
      {&MESSAGE_ESCALATE_DATE_KEY_9, "escalate_date.9"},
      {&MESSAGE_DEPOT_ARGS_KEY, "depot_args"},
      {&MESSAGE_EP_DEPOT_KEY, "ep_depot"},
      {&MESSAGE_DATA_PATH_KEY, "data_path"},
      {&MESSAGE_DIST_MGR_KEY, "dist_mgr"},
      {&MESSAGE_RPT_CHAIN_KEY, "rpt_chain"},
      {&MESSAGE_RPT_CHAIN_2_KEY, "rpt_chain_2"},
      {&MESSAGE_RESULTS_KEY, "results"},
      {&MESSAGE_EXCEPTION_KEY, "exception"},
      {&MESSAGE_SEGMENT_FILE_LIST_KEY, "segs"},
      {&RESULT_SOURCE_KEY, "r_src"},
      {&RESULT_RPT_SOURCE_KEY, "r_rpt_src"},
      {&RESULT_IS_EXCEPTION_KEY, "r_is_ex"},
      {&RESULT_VALUE_KEY, "r_val"},
      {&RESULT_HAS_BULK_DATA_KEY, "r_bulk"},
      {&RESULT_STATE_KEY, "r_s"},
      {&RESULT_START_TIME_KEY, "r_st"},
      {&RESULT_FINISH_TIME_KEY, "r_ft"},
      {&RESULT_WAITING_TIME_KEY, "r_wt"},
      {&RESULT_PAUSED_TIME_KEY, "r_pt"},
      {&RESULT_UNAVAILABLE_TIME_KEY, "r_ut"},
      {&RESULT_RECEIVING_TIME_KEY, "r_rt"},
      {&RESULT_INTERRUPTED_TIME_KEY, "r_it"},
      {&RESULT_SENDING_TIME_KEY, "r_et"},
      {&RESULT_INTERRUPTION_COUNT_KEY, "r_ic"},
      {&RESULT_IS_FLUSHED_KEY, "r_flsd"},
      {&NODE_STATE_KEY, "n_state"},
      {&NODE_NEW_JOBS_KEY, "n_njobs"},
      {&NODE_IS_MOBILE_KEY, "n_is_mob"},
      {&NODE_DIST_PAUSED_GW_DOWN_KEY, "n_d_paused"},
  };
  for (const auto &key : keys) {
    // Stops at the first null variable and names the text it should have held, before the
    // characters are compared.
    ASSERT_NE(*key.variable, nullptr) << key.text;
    EXPECT_STREQ(*key.variable, key.text);
  }
}

TEST(MessageKeys, EqualTextsOfSegmentsAndMessagesAreOneText) {
  // Both sides are char pointers, so EXPECT_EQ compares addresses: the two variables must share
  // one string, and two equal copies would fail.
  EXPECT_EQ(MESSAGE_ID_KEY, SEGMENT_ID_KEY);
  EXPECT_EQ(MESSAGE_SIZE_KEY, SEGMENT_SIZE_KEY);
  EXPECT_EQ(MESSAGE_IS_RESULT_KEY, SEGMENT_IS_RESULT_KEY);
  EXPECT_EQ(MESSAGE_DATA_PATH_KEY, SEGMENT_DATA_PATH_KEY);
}

TEST(MessageKeys, TheLibraryReadsTheVariableAtEachUse) {
  // The list holds both spellings with different values, "m" and 5 under the usual keys, "other"
  // and 7 under the replacement keys, so the value read shows which key was looked up.
  HeapList list = message_list();
  properties_put_string_dup(list.get(), "method", "other");
  properties_put_short_dup(list.get(), "pri", 5);
  properties_put_short_dup(list.get(), "priority", 7);
  {
    // Both overrides last until the closing brace; the reads after the block expect the usual keys
    // to be back.
    KeyOverride recv(MESSAGE_RECV_METHOD_KEY, "method");
    KeyOverride pri(MESSAGE_PRIORITY_KEY, "priority");
    Message msg(message_new_from_properties(list.get()));
    EXPECT_STREQ(msg->recv_meth, "other");
    EXPECT_EQ(msg->pri, 7);

    // recv_meth is still in the list with "m", yet the read must fail: there is no falling back to
    // the usual key, and the error names the text the variable holds now. The message above has
    // its own copy, so the removal does not touch it.
    properties_remove_and_destroy(list.get(), "method");
    expect_message(36, "method", [&] { message_new_from_properties(list.get()); });
  }
  Message msg(message_new_from_properties(list.get()));
  EXPECT_STREQ(msg->recv_meth, "m");
  EXPECT_EQ(msg->pri, 5);
}

// ---- reading a message -----------------------------------------------------

TEST(MessageRead, TypeAndRecvMethAloneGiveTheDefaults) {
  HeapList list = message_list();
  message *msg = message_from_properties(list.get());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->properties, list.get());
  EXPECT_EQ(msg->type, 1);
  // A comparison of pointers: the record must point at the text inside the list, not at a copy of
  // it.
  EXPECT_EQ(msg->recv_meth, properties_get_string(list.get(), "recv_meth"));
  for (const TextField &f : kTexts) {
    // recv_meth was put by message_list and has been checked above, so it is the one text that is
    // not null here.
    if (std::strcmp(f.key, "recv_meth") != 0) {
      EXPECT_EQ(msg->*f.field, nullptr) << f.key;
    }
  }
  for (const ShortField &f : kShorts) EXPECT_EQ(msg->*f.field, f.missing) << f.key;
  for (const LongField &f : kLongs) EXPECT_EQ(msg->*f.field, 0) << f.key;
  for (const FlagField &f : kFlags) EXPECT_EQ(msg->*f.field, f.missing) << f.key;
  for (const ObjectField &f : kObjects) EXPECT_EQ(msg->*f.field, nullptr) << f.key;
  EXPECT_EQ(msg->args, nullptr);
  // The places kept for endpoint methods are left as the zeroed record has them.
  const int32_t reserved[] = {msg->reserved_1, msg->reserved_2, msg->reserved_3,
                              msg->reserved_4, msg->reserved_5};
  for (int32_t r : reserved) EXPECT_EQ(r, 0);
  // Releases the record only. The HeapList still owns the list, and message_delete would destroy
  // it a first time before the HeapList does so again.
  message_free_buffer(msg);
}

TEST(MessageRead, EachKeyLandsInItsOwnField) {
  HeapList list = message_list();
  for (const TextField &f : kTexts) {
    // Each text contains its own key, "v:label" for label, so two fields that were swapped show up
    // at once. For recv_meth this put replaces the "m" from message_list.
    properties_put_string_dup(list.get(), f.key, (std::string("v:") + f.key).c_str());
  }
  // Counting gives every number field a value of its own: the shorts run from 11 for pri to 14 for
  // meth_context, the longs from -101 for size to -107 for res_cb_timeout.
  int16_t next_short = 10;
  for (const ShortField &f : kShorts) properties_put_short_dup(list.get(), f.key, ++next_short);
  int32_t next_long = -100;
  for (const LongField &f : kLongs) properties_put_long_dup(list.get(), f.key, --next_long);
  for (const ObjectField &f : kObjects) put_object(list.get(), f.key, f.key);
  // Replaces the 1 from message_list. A negative value also shows that the sign survives the
  // reading.
  properties_put_short_dup(list.get(), "type", -9);

  Message msg(message_new_from_properties(list.get()));
  // The fields point into the message's own copy of the list, so the pointers below are compared
  // with that copy and not with the caller's list.
  const Properties *own = msg->properties;
  EXPECT_EQ(msg->type, -9);
  for (const TextField &f : kTexts) {
    EXPECT_EQ(msg.get()->*f.field, properties_get_string(own, f.key)) << f.key;
    // One side is a std::string, so this compares characters, where the line above compares
    // pointers.
    EXPECT_EQ(msg.get()->*f.field, "v:" + std::string(f.key));
  }
  // Starts the count again from the same value. The loops walk the tables in the order in which
  // they were filled, so the same sequence gives the expected values.
  next_short = 10;
  for (const ShortField &f : kShorts) EXPECT_EQ(msg.get()->*f.field, ++next_short) << f.key;
  next_long = -100;
  for (const LongField &f : kLongs) EXPECT_EQ(msg.get()->*f.field, --next_long) << f.key;
  for (const ObjectField &f : kObjects) {
    rt_object *target = msg.get()->*f.field;
    EXPECT_EQ(target, properties_get_object(own, f.key)) << f.key;
    // Has to stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(target, nullptr) << f.key;
    EXPECT_STREQ(target->type_id, f.key);
  }
}

TEST(MessageRead, EachFlagIsReadFromItsOwnKey) {
  // A flag holds only 0 or 1, so nine of them cannot all have different values at once as the
  // numbers above do. Each round therefore changes a single flag and expects the other eight at
  // their defaults.
  for (const FlagField &set : kFlags) {
    SCOPED_TRACE(set.key);
    HeapList list = message_list();
    // The opposite of the default, so that a key that is ignored cannot pass: hidden is set to 1,
    // force_mandatory to 0.
    const uint8_t flipped = set.missing == 0 ? 1 : 0;
    properties_put_boolean_dup(list.get(), set.key, flipped);
    Message msg(message_new_from_properties(list.get()));
    for (const FlagField &flag : kFlags) {
      // The member pointers tell which row is the one that was set; equal pointers mean the same
      // field.
      EXPECT_EQ(msg.get()->*flag.field, flag.field == set.field ? flipped : flag.missing)
          << flag.key;
    }
  }
}

TEST(MessageRead, MissingRequiredKeysRaise36WithTheKey) {
  HeapList no_recv = message_list(true, false);
  expect_message(36, "recv_meth", [&] { message_new_from_properties(no_recv.get()); });
  HeapList no_type = message_list(false, true);
  expect_message(36, "type", [&] { message_new_from_properties(no_type.get()); });
  // With both keys missing the error names "type", because it is read second and recv_meth
  // thirteenth.
  HeapList neither = message_list(false, false);
  expect_message(36, "type", [&] { message_new_from_properties(neither.get()); });
}

TEST(MessageRead, AValueOfAnotherTypeRaises37ForEveryKeyRead) {
  // Optional keys included: a default forgives a missing key, never a
  // damaged one.
  for (const char *key : kReadingOrder) {
    SCOPED_TRACE(key);
    HeapList list = message_list();
    // message_list has already put good values for "type" and "recv_meth", so in those two rounds
    // the wrong value must take the place of the good one.
    put_wrong_type(list.get(), key);
    expect_message(37, key, [&] { message_new_from_properties(list.get()); });
  }
  // A list stored bare, not inside an any, is another type too.
  HeapList list = message_list();
  // An empty list on the stack is enough, since it is the type of the stored value that is
  // refused, not its content.
  Properties nested{};
  properties_put_properties_dup(list.get(), "args", &nested);
  expect_message(37, "args", [&] { message_new_from_properties(list.get()); });
}

TEST(MessageRead, TheFirstBadKeyInReadingOrderIsReported) {
  // Each pair of neighbours in the reading order, the later put first, so
  // that the order of the list cannot be what decides.
  for (std::size_t i = 0; i + 1 < std::size(kReadingOrder); ++i) {
    // Reading stops at the first bad key, so 34 pairs of neighbours are enough to fix the place of
    // all 35 keys: if each key is read before the next one, the whole order follows.
    const char *earlier = kReadingOrder[i];
    const char *later = kReadingOrder[i + 1];
    SCOPED_TRACE(std::string(earlier) + " before " + later);
    HeapList list = message_list();
    put_wrong_type(list.get(), later);
    put_wrong_type(list.get(), earlier);
    expect_message(37, earlier, [&] { message_new_from_properties(list.get()); });
  }
  // Reading order, not field order: "hidden" is read long before its field.
  HeapList list = message_list();
  // hidden is read eighth and mand_date tenth, so hidden must be the one reported although it is
  // put last.
  put_wrong_type(list.get(), "mand_date");
  put_wrong_type(list.get(), "hidden");
  expect_message(37, "hidden", [&] { message_new_from_properties(list.get()); });
  // A wrong key read before a missing required one wins.
  HeapList no_recv = message_list(true, false);
  // fail_unavail is read twelfth, just before the missing recv_meth, so error 37 is raised before
  // the reader can get to error 36.
  put_wrong_type(no_recv.get(), "fail_unavail");
  expect_message(37, "fail_unavail", [&] { message_new_from_properties(no_recv.get()); });
}

TEST(MessageRead, ArgsIsTheStoredAnyAndItsNestedListTravelsWithTheCopy) {
  // Builds two levels, a "path" text beside an "inner" list that holds depth 2, so that a copy
  // that stopped at the first level would be noticed.
  HeapList nested(properties_new());
  properties_put_string_dup(nested.get(), "path", "/opt/app");
  HeapList inner(properties_new());
  properties_put_long_dup(inner.get(), "depth", 2);
  properties_put_properties_dup(nested.get(), "inner", inner.get());
  rt_any args = rt_any_make(&TC_ZEL_Tolva2__sequence_Property_Properties, nested.get());
  HeapList list = message_list();
  properties_put_any_dup(list.get(), "args", &args);
  // The any is released before the list is read, so everything checked below has to come from the
  // copy that the put made.
  rt_free_generic(&args, &TC_any);

  Message msg(message_new_from_properties(list.get()));
  ASSERT_NE(msg->args, nullptr);
  // args must be the very any stored in the message's own list; the next line makes sure that it
  // is not the one in the caller's list.
  EXPECT_EQ(msg->args, properties_get_any(msg->properties, "args"));
  EXPECT_NE(msg->args, properties_get_any(list.get(), "args"));
  // Has to hold before the cast below, which reads the value as Properties on the strength of this
  // type alone.
  ASSERT_EQ(rt_typecode_equal(msg->args->type, nullptr,
                              &TC_ZEL_Tolva2__sequence_Property_Properties),
            1);
  const auto *copied = static_cast<const Properties *>(msg->args->value);
  EXPECT_STREQ(properties_get_string(copied, "path"), "/opt/app");
  EXPECT_EQ(properties_get_long(properties_get_properties(copied, "inner"), "depth"), 2);

  // The caller's nested lists are not the message's.
  const auto *original =
      static_cast<const Properties *>(properties_get_any(list.get(), "args")->value);
  EXPECT_NE(properties_get_string(copied, "path"), properties_get_string(original, "path"));
  // Deletes the message together with its copy of the list. The two reads that follow go to the
  // caller's list, which would be damaged by now if the two shared any of these nested values.
  msg.reset();
  EXPECT_STREQ(properties_get_string(original, "path"), "/opt/app");
  EXPECT_EQ(properties_get_long(properties_get_properties(original, "inner"), "depth"), 2);
}

// ---- ownership -------------------------------------------------------------

TEST(MessageOwnership, NoneGivesNoneAndIsIgnored) {
  // A null list gives a null message instead of an error about a missing key, and both release
  // functions accept null, so callers need no check of their own.
  EXPECT_EQ(message_new_from_properties(nullptr), nullptr);
  message_free_buffer(nullptr);
  message_delete(nullptr);
}

TEST(MessageOwnership, NewIsZeroed) {
  message *msg = message_new();
  const message zero{};
  // Compares the raw bytes of the whole record, so fields that no table lists, such as the
  // reserved ones, are covered too.
  EXPECT_EQ(std::memcmp(msg, &zero, sizeof zero), 0);
  message_free_buffer(msg);
}

TEST(MessageOwnership, DeleteReleasesTheListItWasMadeFrom) {
  EXPECT_NOTHING_LEFT([] {
    HeapList list = message_list();
    // release() gives up the list, which message_delete then destroys together with the record.
    // With get() the HeapList would destroy it a second time.
    message_delete(message_from_properties(list.release()));
  });
}

TEST(MessageOwnership, FreeBufferReleasesTheRecordAlone) {
  // Without the interposed allocator the block counts mean nothing, so the test is skipped rather
  // than passed.
  if (!counting_blocks()) GTEST_SKIP() << "the allocator is not interposed";
  // Opened before the list is made, so that the list's blocks are counted as well and the final
  // count can come down to zero.
  live_blocks::Scope scope;
  HeapList list = message_list();
  properties_put_string_dup(list.get(), "label", "nightly");
  const std::size_t list_blocks = scope.live();

  message *msg = message_from_properties(list.get());
  // The pointer is saved first because the record may not be read once it is released; the text it
  // points at belongs to the list.
  const char *label = msg->label;
  message_free_buffer(msg);
  // Exactly the count from before the message was made: a higher one would mean that part of the
  // record was left, a lower one that part of the list went with it.
  EXPECT_EQ(scope.live(), list_blocks);
  // The texts the record pointed at live on with the list.
  EXPECT_EQ(properties_get_string(list.get(), "label"), label);
  EXPECT_STREQ(label, "nightly");
  list.reset();
  EXPECT_EQ(scope.live(), 0u);
}

TEST(MessageOwnership, NewFromPropertiesLeavesTheCallersListAlone) {
  // The list is built outside the measured block, so the count covers only the message and its
  // copy, both of which message_delete has to release.
  HeapList list = message_list();
  properties_put_string_dup(list.get(), "id", "dist-1");
  EXPECT_NOTHING_LEFT([&] {
    message *msg = message_new_from_properties(list.get());
    EXPECT_NE(msg->properties, list.get());
    // Different pointers with equal characters on the next line: the text was copied, not shared.
    EXPECT_NE(msg->id, properties_get_string(list.get(), "id"));
    EXPECT_STREQ(msg->id, "dist-1");
    message_delete(msg);
  });
  EXPECT_STREQ(properties_get_string(list.get(), "id"), "dist-1");
  EXPECT_STREQ(properties_get_string(list.get(), "recv_meth"), "m");
}

TEST(MessageOwnership, ARaiseLeavesTheListWithTheCallerAndNothingElse) {
  // Without recv_meth the read fails only at its thirteenth key, after the record exists and label
  // has been read, so there is something to clean up.
  HeapList list = message_list(true, false);
  properties_put_string_dup(list.get(), "label", "x");
  EXPECT_NOTHING_LEFT([&] {
    // The first call works on the caller's list and must release only its record; the second must
    // release the copy of the list as well. Neither may destroy the list passed in, which is read
    // again below.
    EXPECT_THROW(message_from_properties(list.get()), zel::Exception);
    EXPECT_THROW(message_new_from_properties(list.get()), zel::Exception);
  });
  EXPECT_STREQ(properties_get_string(list.get(), "label"), "x");
}

TEST(MessageOwnership, AFailedCopyRaisesTheRuntimesError) {
  // Claims one element but has no storage for it, so the copy fails before any key is read.
  Properties broken{1, 1, nullptr};
  // The expected text is taken from the runtime's own failure on the same list, so the test does
  // not depend on how that error is worded.
  const std::string error =
      runtime_copy_error(&TC_ZEL_Tolva2__sequence_Property_Properties, &broken);
  // An empty text would mean there is no runtime error to compare with, and the check below would
  // prove nothing.
  ASSERT_FALSE(error.empty());
  // A plain try block, because the text of the exception has to be compared as well and
  // EXPECT_THROW checks only its type.
  try {
    message_new_from_properties(&broken);
    ADD_FAILURE() << "nothing was raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(std::string(e.what()), error);
  }
}

}  // namespace
