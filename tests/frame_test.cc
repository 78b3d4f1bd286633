// vaMThrow, pxo_generic_equal and the sequence helpers.

#include <gtest/gtest.h>
#include <tolva/tolva.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "live_blocks.h"

namespace {

using Texts = std::vector<std::string>;

// Runs the call and returns a copy of what it raised, so that the record can be examined after the
// handler has ended. The result is empty if nothing was raised; an exception of another type
// passes through.
std::optional<zel::Exception> caught(const std::function<void()> &raise) {
  try {
    raise();
  } catch (const zel::Exception &e) {
    return e;
  }
  return std::nullopt;
}

// Copies the argument texts out of a message entry. The cast relies on the value being a string
// list, so a caller must check the type code first. For a list of length 0 the buffer, which may
// be null, is not touched.
Texts entry_texts(const rt_xopen_entry &entry) {
  const auto *list = static_cast<const rt_StringList *>(entry.arguments.value);
  Texts out;
  for (uint32_t i = 0; i < list->length; ++i) {
    out.emplace_back(static_cast<char **>(list->buffer)[i]);
  }
  return out;
}

// ---- vaMThrow -------------------------------------------------------------------

constexpr const char *kType = "ZEL_Tolva2::ExTolvaException";
// Stands in for the caller's message when the format is refused: the entry then has no catalog and
// the number 0, and the rejected format is its one argument.
constexpr const char *kIllegal = "Format has illegal types (%1$s)";

// One call and the record it must produce. args holds the texts before they are put in, what the
// finished message. A null catalog means that the entry must have none.
struct ThrowCase {
  const char *label;
  std::function<void()> raise;
  // The one message the record carries.
  const char *catalog;
  int32_t number;
  const char *text;
  Texts args;
  std::string what;
};

// Accepted formats come first, refused ones after. Arguments are turned into text before the
// message is built and the conversion letter does not choose the base: -1 gives "4294967295", and
// 255 under %x stays "255".
std::vector<ThrowCase> throw_cases() {
  const std::string enoent = std::strerror(ENOENT);
  return {
      {"string argument",
       [] { vaMThrow(kType, "Tolva2Catalog", 11, "Cannot open the file %1$s.\n", "a.dat"); },
       "Tolva2Catalog",
       11,
       "Cannot open the file %1$s.\n",
       {"a.dat"},
       "Cannot open the file a.dat.\n"},
      {"percent sign takes no argument",
       [] { vaMThrow(kType, "Tolva2Catalog", 145, "Bytes received: \t%1$d(%2$d%%)\n", 5, 50); },
       "Tolva2Catalog",
       145,
       "Bytes received: \t%1$d(%2$d%%)\n",
       {"5", "50"},
       "Bytes received: \t5(50%)\n"},
      {"integers are unsigned decimal whatever the letter",
       [] { vaMThrow(kType, "C", 1, "%1$d %2$x %3$o %4$X %5$u", -1, 255, 8, 171, 7); },
       "C",
       1,
       "%1$d %2$x %3$o %4$X %5$u",
       {"4294967295", "255", "8", "171", "7"},
       "4294967295 255 8 171 7"},
      {"$errno is the text of the current errno",
       [] {
         // errno is set inside the call and not while the table is built, because code that runs
         // between the two could change it.
         errno = ENOENT;
         vaMThrow(kType, "C", 24, "Failed: %1$s", "$errno");
       },
       "C",
       24,
       "Failed: %1$s",
       {enoent},
       "Failed: " + enoent},
      {"no placeholder",
       [] { vaMThrow(kType, nullptr, 27, "The send operation was interrupted.\n"); },
       nullptr,
       27,
       "The send operation was interrupted.\n",
       {},
       "The send operation was interrupted.\n"},
      {"eleven placeholders",
       [] {
         // Goes beyond nine, so that a number of two digits must be read whole: %10$s takes "j"
         // and %11$d takes 11.
         vaMThrow(kType, "C", 2, "%1$s%2$s%3$s%4$d%5$s%6$s%7$s%8$s%9$s%10$s%11$d", "a", "b", "c", 4,
                  "e", "f", "g", "h", "i", "j", 11);
       },
       "C",
       2,
       "%1$s%2$s%3$s%4$d%5$s%6$s%7$s%8$s%9$s%10$s%11$d",
       {"a", "b", "c", "4", "e", "f", "g", "h", "i", "j", "11"},
       "abc4efghij11"},
      {"numbers out of order pair by number",
       [] { vaMThrow(kType, "Tolva2Catalog", 60, Tolva2Catalog[60], "dist-7", 3, "ep1"); },
       "Tolva2Catalog",
       60,
       Tolva2Catalog[60],
       {"dist-7", "3", "ep1"},
       "The command 3 was not executed for target ep1 because the distribution "
       "dist-7 could not be found.\n"},
      {"lone percent sign",
       [] { vaMThrow(kType, "C", 5, "100%"); },
       nullptr,
       0,
       kIllegal,
       {"100%"},
       "Format has illegal types (100%)"},
      {"length letter",
       [] { vaMThrow(kType, "C", 5, "%1$ld", 5L); },
       nullptr,
       0,
       kIllegal,
       {"%1$ld"},
       "Format has illegal types (%1$ld)"},
      {"time conversion of message 141",
       [] { vaMThrow("ZEL_Tolva2::ExDepotNoSpace", "C", 141, Tolva2Catalog[141], 0); },
       nullptr,
       0,
       kIllegal,
       {"%1$t{%Y/%m/%d %H:%M:%S}\n"},
       "Format has illegal types (%1$t{%Y/%m/%d %H:%M:%S}\n)"},
      {"placeholder without a number",
       [] { vaMThrow(kType, "C", 116, Tolva2Catalog[116], 3); },
       nullptr,
       0,
       kIllegal,
       {Tolva2Catalog[116]},
       std::string("Format has illegal types (") + Tolva2Catalog[116] + ")"},
  };
}

TEST(VaMThrow, BuildsOneMessageRecordPerCase) {
  for (const ThrowCase &c : throw_cases()) {
    SCOPED_TRACE(c.label);
    // The clock is read on both sides of the raise. The time stamp must lie between the two, which
    // holds even if the second changes in the middle.
    const auto before = static_cast<int32_t>(std::time(nullptr));
    const auto raised = caught(c.raise);
    const auto after = static_cast<int32_t>(std::time(nullptr));
    ASSERT_TRUE(raised);
    const rt_exception *record = raised->record();
    ASSERT_NE(record, nullptr);

    // The default message is the same in all cases. The text that belongs to the case sits in the
    // one emsg entry examined below, and what() shows it with the arguments filled in.
    EXPECT_STREQ(record->default_msg, "%7$M");
    EXPECT_EQ(record->catalog, nullptr);
    EXPECT_EQ(record->key, 0);
    EXPECT_EQ(record->msg_context.length, 0u);
    EXPECT_GE(record->time_stamp, before);
    EXPECT_LE(record->time_stamp, after);
    EXPECT_STREQ(raised->what(), c.what.c_str());

    ASSERT_EQ(record->emsg.length, 1u);
    // The first entry may be read only because the length was asserted just before.
    const auto &entry = static_cast<const rt_xopen_entry *>(record->emsg.buffer)[0];
    if (c.catalog == nullptr) {
      EXPECT_EQ(entry.catalog, nullptr);
    } else {
      EXPECT_STREQ(entry.catalog, c.catalog);
    }
    EXPECT_STREQ(entry.default_text, c.text);
    EXPECT_EQ(entry.number, c.number);
    // An ASSERT, because the cast on the next line is valid only for a value of this type.
    ASSERT_EQ(entry.arguments.type, &rt_tc_StringList);
    const auto *list = static_cast<const rt_StringList *>(entry.arguments.value);
    ASSERT_NE(list, nullptr);
    // The list is made to measure, with no spare room; without arguments there is no buffer at
    // all.
    EXPECT_EQ(list->maximum, list->length);
    if (c.args.empty()) {
      EXPECT_EQ(list->buffer, nullptr);
    }
    EXPECT_EQ(entry_texts(entry), c.args);
  }
}

TEST(VaMThrow, RaisesTheNamedTypeEvenForAnIllegalFormat) {
  // The second format has no argument number and is refused. That changes the message, but the
  // type raised must remain the one the caller named.
  for (const char *format : {"Cannot open the file %1$s.\n", "%d"}) {
    const auto raised = caught(
        [&] { vaMThrow("ZEL_Tolva2::ExSegmentNotFound", "Tolva2Catalog", 11, format, "x"); });
    ASSERT_TRUE(raised) << format;
    EXPECT_EQ(raised->type_name(), "ZEL_Tolva2::ExSegmentNotFound");
    EXPECT_STREQ(raised->record()->type_name, "ZEL_Tolva2::ExSegmentNotFound");
  }
}

// Without a type name the record cannot be made, and there is nothing
// sensible left to raise.
TEST(VaMThrowDeathTest, MissingTypeNameEndsTheProcess) {
  // The statement runs in a child process, so the test program itself outlives the end it checks
  // for.
  EXPECT_DEATH(vaMThrow(nullptr, "Tolva2Catalog", 27, Tolva2Catalog[27]), "");
}

// C callers get the error through an environment record.
void throw_from_c(void *) { vaMThrow(kType, "Tolva2Catalog", 16, Tolva2Catalog[16], "f.dat"); }

TEST(VaMThrow, ReachesCCallersThroughRtCall) {
  rt_env env = RT_ENV_INIT;
  // rt_call turns the exception into the return value -1 and a filled record, since C code cannot
  // catch it. Type name and text are read before the record is cleared.
  ASSERT_EQ(rt_call(&env, &throw_from_c, nullptr), -1);
  EXPECT_NE(env.kind, RT_ENV_NONE);
  EXPECT_STREQ(rt_env_type_name(&env), kType);
  EXPECT_STREQ(rt_env_text(&env), "Cannot remove the file f.dat.\n");
  rt_env_clear(&env);
}

// ---- pxo_generic_equal ------------------------------------------------------------

struct EnvGuard {
  // Starts out initialised and is cleared by the destructor, which also runs when an ASSERT leaves
  // the test early.
  rt_env env = RT_ENV_INIT;
  ~EnvGuard() { rt_env_clear(&env); }
};

// For a string the value is handed over as the address of the char pointer, hence &text. Key and
// value are allocated for the property, and the caller has to release them with rt_free_generic or
// pass them on to a list that does.
ZEL_Tolva2_Property make_property(const char *key, const char *text) {
  ZEL_Tolva2_Property p{};
  p.key = rt_strdup(key);
  p.value = rt_any_make(&TC_string, &text);
  return p;
}

// Builds a property list and releases it whole. Adding passes just an address and a size, so the
// list receives the property's pointers, not new strings; p is therefore not released in the loop.
// A copy of this object would release the same strings twice, so copying is ruled out.
struct OwnedList {
  ZEL_Tolva2_Properties list{};
  OwnedList(std::initializer_list<std::pair<const char *, const char *>> entries) {
    for (const auto &[key, text] : entries) {
      ZEL_Tolva2_Property p = make_property(key, text);
      rt_seq_add(&list, &p, sizeof p);
    }
  }
  ~OwnedList() { rt_free_generic(&list, &TC_ZEL_Tolva2__sequence_Property_Properties); }
  OwnedList(const OwnedList &) = delete;
  OwnedList &operator=(const OwnedList &) = delete;
};

// A type the codec cannot code: a property holding it fails to encode.
rt_typecode unsupported_tc = {
    "IDL:test/Unsupported:1.0", RT_TC_COMPLETE, RT_TK_PRINCIPAL, 8, nullptr, 0, nullptr};

// The key is a literal and the value points to the member payload, so nothing here is allocated
// and rt_free_generic must not be used on it. The object has to outlive the property's use.
struct UnencodableProperty {
  uint64_t payload = 0;
  ZEL_Tolva2_Property property{const_cast<char *>("bad"), rt_any{&unsupported_tc, &payload}};
};

// Encodes the value into a scratch buffer and returns the codec's code, 0 for success. The tests
// use it to learn what the codec really reports instead of fixing a number.
int32_t encoding_error(const rt_typecode *tc, void *value) {
  rt_buffer *buf = rt_encode_buffer_new();
  const int32_t error = rt_marshal_item(buf, tc, value);
  rt_buffer_free(buf);
  return error;
}

TEST(PxoGenericEqual, ComparesEncodings) {
  tolva_init();
  const auto *tc = &TC_ZEL_Tolva2__sequence_Property_Properties;
  // a and same have equal entries in separate memory, so their equality must come from the
  // content. The others differ in order, in one value, and in length, shorter being the beginning
  // of a.
  OwnedList a{{"msid", "d-1"}, {"size", "10"}};
  OwnedList same{{"msid", "d-1"}, {"size", "10"}};
  OwnedList swapped{{"size", "10"}, {"msid", "d-1"}};
  OwnedList other{{"msid", "d-1"}, {"size", "11"}};
  OwnedList shorter{{"msid", "d-1"}};

  EnvGuard g;
  g.env.kind = RT_ENV_USER;  // stale: the call starts from a clear record
  EXPECT_EQ(pxo_generic_equal(tc, &g.env, &a.list, &same.list), 1);
  EXPECT_EQ(g.env.kind, RT_ENV_NONE);
  EXPECT_EQ(pxo_generic_equal(tc, &g.env, &a.list, &swapped.list), 0);
  EXPECT_EQ(pxo_generic_equal(tc, &g.env, &a.list, &other.list), 0);
  EXPECT_EQ(pxo_generic_equal(tc, &g.env, &a.list, &shorter.list), 0);
  // Unequal values are a normal answer and leave no error in the record.
  EXPECT_EQ(g.env.kind, RT_ENV_NONE);
}

TEST(PxoGenericEqual, SamePointerIsEqualWithoutEncoding) {
  tolva_init();
  UnencodableProperty bad;
  // Shows first that this property cannot be encoded. Otherwise the result 1 below would not prove
  // that encoding was skipped.
  ASSERT_NE(encoding_error(&TC_ZEL_Tolva2_Property, &bad.property), 0);
  EnvGuard g;
  EXPECT_EQ(pxo_generic_equal(&TC_ZEL_Tolva2_Property, &g.env, &bad.property, &bad.property), 1);
  EXPECT_EQ(g.env.kind, RT_ENV_NONE);
}

TEST(PxoGenericEqual, EncodingFailureIsRecordedNotRaised) {
  tolva_init();
  UnencodableProperty bad;
  // The code is taken from the codec itself and built into the expected text, so the test does not
  // depend on its value.
  const int32_t code = encoding_error(&TC_ZEL_Tolva2_Property, &bad.property);
  ASSERT_NE(code, 0);
  const std::string expected = "Marshalling error (" + std::to_string(code) + ")";
  ZEL_Tolva2_Property good = make_property("k", "v");

  // Either side failing gives 0 and the codec's error code.
  for (bool bad_first : {true, false}) {
    SCOPED_TRACE(bad_first ? "first fails" : "second fails");
    EnvGuard g;
    const void *a = bad_first ? static_cast<const void *>(&bad.property) : &good;
    const void *b = bad_first ? static_cast<const void *>(&good) : &bad.property;
    // The result is 0 here just as for values that differ. Only the environment record tells a
    // caller that the comparison could not be made.
    EXPECT_EQ(pxo_generic_equal(&TC_ZEL_Tolva2_Property, &g.env, a, b), 0);
    ASSERT_NE(g.env.kind, RT_ENV_NONE);
    EXPECT_STREQ(rt_env_text(&g.env), expected.c_str());
  }
  rt_free_generic(&good, &TC_ZEL_Tolva2_Property);
}

// ---- sequences ------------------------------------------------------------------

TEST(Sequences, InitEmptiesWithoutReleasing) {
  // The buffer is a local array, which must not be given to the allocator. That the second element
  // is still 2 at the end shows that the elements were not cleared either.
  uint32_t storage[2] = {1, 2};
  rt_seq seq{2, 2, storage};
  seq_init(&seq);
  EXPECT_EQ(seq.maximum, 0u);
  EXPECT_EQ(seq.length, 0u);
  EXPECT_EQ(seq.buffer, nullptr);
  EXPECT_EQ(storage[1], 2u);
}

// Counted with the runtime allocator's stand-ins: the record and its buffer
// are both released, and a record without a buffer too.
TEST(Sequences, FreeReleasesRecordAndBuffer) {
  live_blocks::Scope scope;
  // A zeroed record is a valid empty sequence, and the first add gives it its buffer. That makes
  // the two live blocks counted below.
  auto *seq = static_cast<rt_seq *>(rt_calloc(1, sizeof(rt_seq)));
  const uint32_t value = 7;
  rt_seq_add(seq, &value, sizeof value);
  ASSERT_EQ(scope.live(), 2u) << "the record and its buffer";
  seq_free(seq);
  EXPECT_EQ(scope.live(), 0u);
  // Here the buffer pointer is null, so the record is the single block to release.
  seq_free(static_cast<rt_seq *>(rt_calloc(1, sizeof(rt_seq))));
  EXPECT_EQ(scope.live(), 0u);
}

// The sequence record is a member and just its buffer is allocated, so the destructor releases the
// buffer alone; seq_free would try to release the record too.
struct Numbers {
  rt_seq seq{};
  explicit Numbers(std::initializer_list<uint32_t> values) {
    for (uint32_t v : values) {
      rt_seq_add(&seq, &v, sizeof v);
    }
  }
  ~Numbers() { rt_seq_free_buffer(&seq); }
  // Returns a copy of the elements, which stays as it was when the sequence is changed later. This
  // is what lets a test compare before and after.
  std::vector<uint32_t> values() const {
    const auto *p = static_cast<const uint32_t *>(seq.buffer);
    return {p, p + seq.length};
  }
};

TEST(Sequences, ReplaceReturnsTheFormerElement) {
  Numbers n{10, 20, 30};
  const uint32_t replacement = 99;
  // Middle, first and last element, in an order that is not ascending.
  for (uint32_t index : {1u, 0u, 2u}) {
    // Has to be read before the call, which overwrites the element.
    const uint32_t expected_former = n.values()[index];
    void *former = seq_replace(&n.seq, &replacement, index, sizeof replacement);
    ASSERT_NE(former, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(former), expected_former) << index;
    // The former element comes back in a block of its own, which the caller must release with
    // rt_free.
    rt_free(former);
  }
  EXPECT_EQ(n.values(), (std::vector<uint32_t>{99, 99, 99}));
  EXPECT_EQ(n.seq.length, 3u);
}

TEST(Sequences, ReplaceOutsideTheLengthRaises39) {
  Numbers n{10, 20, 30};
  const uint32_t replacement = 99;
  // Index 3 equals the length and is the first one outside, the valid ones being 0 to 2. The last
  // argument is the element size. Message 39 names the index and then the length, both 3 here.
  const auto at_end = caught([&] { seq_replace(&n.seq, &replacement, 3, 4); });
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->number(), 39);
  EXPECT_EQ(at_end->catalog(), "Tolva2Catalog");
  EXPECT_EQ(at_end->arguments(), (Texts{"3", "3"}));
  EXPECT_STREQ(at_end->what(),
               "The item was not replaced in the sequence. The index 3 is not "
               "within the sequence length 3.\n");

  // The comparison is unsigned: a huge index is outside too.
  const auto huge = caught([&] { seq_replace(&n.seq, &replacement, UINT32_MAX, 4); });
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->number(), 39);
  // Neither refused call may have changed an element or the length.
  EXPECT_EQ(n.values(), (std::vector<uint32_t>{10, 20, 30}));
}

}  // namespace
