// The runtime codec on its own: round trips, exact bytes, hostile input and
// object references. The records here mirror the shapes the library uses (a
// key/any entry and a list of them) without linking the library's types.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zel/codec.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace {

// ---- the test's own types ---------------------------------------------------

struct Entry {
  // Owned by the entry, like the value of the any below it. add_entry stores an rt_strdup copy
  // here and rt_free_generic on the list releases it.
  char *key;
  rt_any value;
};

// Coded by its own function, as the library's generated structures are.
int32_t code_entry(rt_buffer *buf, void *value) {
  // One function serves both directions, since the buffer decides whether the calls write the
  // members or fill them. The results in between can be dropped because the first fault sticks in
  // the buffer.
  auto *e = static_cast<Entry *>(value);
  rt_code_struct_begin(buf);
  rt_code_string(buf, &e->key);
  rt_code_any(buf, &e->value);
  return rt_code_struct_end(buf);
}

// The type's name comes first, then a name and a type for each member. Two members give 1 + 2 * 2
// = 5 parameters, the count stated in tc_entry.
rt_tc_param entry_params[] = {
    {.text = "Test::Entry"}, {.text = "key"}, {.tc = &TC_string}, {.text = "value"}, {.tc = &TC_any}};
rt_typecode tc_entry = {"Test::Entry", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(Entry), code_entry, 5,
                        entry_params};
// A sequence has two parameters, its element type and its bound.
rt_tc_param entries_params[] = {{.tc = &tc_entry}, {.bound = &rt_any_bound_zero}};
// The placeholder coder fails with RT_CODEC_UNSUPPORTED when called directly, yet this type
// encodes and decodes. The runtime goes by the kind and the parameters here, not by that function.
rt_typecode tc_entries = {"Test::_sequence_Entry_Entries", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                          sizeof(rt_seq), rt_code_placeholder, 2, entries_params};

// The same records and bytes as tc_entries, but with a third member that
// takes no room, so the runtime decodes them member by member rather than as
// key/any entries: the reference for what a list of entries decodes to.
rt_tc_param walked_entry_params[] = {{.text = "Test::WalkedEntry"}, {.text = "key"},
                                     {.tc = &TC_string},            {.text = "value"},
                                     {.tc = &TC_any},               {.text = "nothing"},
                                     {.tc = &TC_null}};
// The null coder makes the runtime walk the members. The size is still sizeof(Entry) because the
// TC_null member has no field, and three members give 1 + 3 * 2 = 7 parameters.
rt_typecode tc_walked_entry = {"Test::WalkedEntry", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(Entry), nullptr, 7,
                               walked_entry_params};
// Differs from entries_params in the element type alone, so a difference between the two lists can
// come only from how their entries are coded.
rt_tc_param walked_entries_params[] = {{.tc = &tc_walked_entry}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_walked_entries = {"Test::_sequence_WalkedEntry_WalkedEntries", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                                 sizeof(rt_seq), rt_code_placeholder, 2, walked_entries_params};

// Walked member by member by the runtime (no codec of its own).
struct Mixed {
  // The fields stand in the order of mixed_params, and wide ones follow narrow ones so that both
  // the C layout and the encoded bytes need padding. A field added here needs its pair there, and
  // the count of 17 raised by two.
  uint8_t flag;
  int16_t s;
  double d;
  char *text;
  int64_t ll;
  rt_seq octets;
  rt_Object object;
  float f;
};
// Eight members, each a name and a type after the type's own name: 1 + 8 * 2 = 17 parameters.
rt_tc_param mixed_params[] = {
    {.text = "Test::Mixed"}, {.text = "flag"},   {.tc = &TC_boolean},     {.text = "s"},
    {.tc = &TC_short},       {.text = "d"},      {.tc = &TC_double},      {.text = "text"},
    {.tc = &TC_string},      {.text = "ll"},     {.tc = &TC_longlong},    {.text = "octets"},
    {.tc = &rt_tc_OctetList}, {.text = "object"}, {.tc = &TC_Object},      {.text = "f"},
    {.tc = &TC_float}};
rt_typecode tc_mixed = {"Test::Mixed", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(Mixed), nullptr, 17,
                        mixed_params};

// tc_entries is listed under its sequence name and under Test::Entries, the name an any carries as
// an alias. The walked types are left out, so no decoded any resolves to them. The row with a null
// type ends the table.
rt_repo_entry test_entries[] = {
    {{.name = "Test::Entry"}, {.tc = &tc_entry}},
    {{.name = "Test::_sequence_Entry_Entries"}, {.tc = &tc_entries}},
    {{.name = "Test::Entries"}, {.tc = &tc_entries}},
    {{.name = "Test::Mixed"}, {.tc = &tc_mixed}},
    {{.name = ""}, {.tc = nullptr}},
};
// Brings in the runtime's own types beside the test's. A null repository ends this list too.
rt_repo_word test_includes[] = {{.repo = &rt_std_type_repository}, {.repo = nullptr}};
rt_type_repository test_repository = {test_entries, test_includes};

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the array outlives this call. The types have to be registered before a test
    // decodes an any that names one of them.
    static const rt_type_repository *const list[] = {&test_repository, &rt_null_type_repository};
    rt_register_types(list);
  }
};

// ---- helpers ------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

struct BufferFree {
  void operator()(rt_buffer *b) const { rt_buffer_free(b); }
};
using BufferPtr = std::unique_ptr<rt_buffer, BufferFree>;

// Returns whatever the buffer holds, even after a fault, so a caller that cares passes error. The
// first byte is the order octet. The const_cast is needed because one marshal call serves both
// directions and takes a plain pointer.
Bytes encode(const rt_typecode *tc, const void *value, int32_t *error = nullptr) {
  BufferPtr buf(rt_encode_buffer_new());
  int32_t rc = rt_marshal_item(buf.get(), tc, const_cast<void *>(value));
  if (error != nullptr) *error = rc;
  return Bytes(buf->bytes, buf->bytes + buf->count);
}

// The size is passed apart from the bytes so that a test can offer a prefix of them. Bytes left
// over after the value are no fault here.
int32_t decode(const Bytes &bytes, const rt_typecode *tc, void *value, std::size_t size) {
  BufferPtr buf(rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(size)));
  return rt_marshal_item(buf.get(), tc, value);
}
int32_t decode(const Bytes &bytes, const rt_typecode *tc, void *value) {
  return decode(bytes, tc, value, bytes.size());
}

// A zeroed value of a TypeCode's size, released with what it owns.
class Value {
 public:
  // The extra byte keeps the block from being empty for a type whose value takes no room, such as
  // TC_null.
  explicit Value(const rt_typecode *tc)
      : tc_(tc), block_(static_cast<std::size_t>(rt_tc_complete(tc)->value_size) + 1, 0) {}
  // Releases what the value owns, while the block itself belongs to the vector. This also runs
  // after a failed decode, which is one reason why such a decode has to leave the value zeroed.
  ~Value() { rt_free_generic(block_.data(), tc_); }
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
  void *get() { return block_.data(); }
  // Nothing checks T, so it must be the C type that the TypeCode describes.
  template <typename T>
  T &as() { return *reinterpret_cast<T *>(block_.data()); }
  // Leaves out the extra byte the constructor added. For a 4-byte long the block has 5 bytes and
  // the first 4 are looked at.
  bool is_zero() const {
    for (std::size_t i = 0; i + 1 < block_.size(); ++i) {
      if (block_[i] != 0) return false;
    }
    return true;
  }

 private:
  const rt_typecode *tc_;
  std::vector<uint8_t> block_;
};

// Two lower-case digits for each byte, the high half first, so 0xab gives "ab". Reference texts
// are compared with this, so the case of the digits matters.
std::string hex(const Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Builds CDR by hand, independently of the codec, in either byte order.
// Encapsulations are written in place so absolute positions stay known
// (indirections need them).
class Cdr {
 public:
  // The order octet goes in before the first frame, whose base is 0, so it counts for alignment. A
  // ulong written next gets three bytes of padding and starts at 4.
  explicit Cdr(bool little = true) { octet(little ? 1 : 0); stack_.push_back({0, little}); }
  Cdr &octet(uint8_t v) { bytes_.push_back(v); return *this; }
  // Counts from the order octet of the innermost open encapsulation, not from the start of the
  // message. The padding is zeros.
  Cdr &align(std::size_t n) {
    while ((bytes_.size() - base()) % n != 0) bytes_.push_back(0);
    return *this;
  }
  Cdr &ushort(uint16_t v) { return raw(v, 2); }
  Cdr &ulong(uint32_t v) { return raw(v, 4); }
  Cdr &ulonglong(uint64_t v) { return raw(v, 8); }
  Cdr &string(const std::string &s) {
    // The length counts the closing NUL, so "hi" is written as 3, 'h', 'i', 0.
    ulong(static_cast<uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return octet(0);
  }
  // kind, then an encapsulation filled by body in the given byte order.
  Cdr &complex(uint32_t kind, const std::function<void(Cdr &)> &body, bool little = true) {
    ulong(kind);
    // Holds the place of the length, which is known only once the body has run.
    ulong(0);
    // Taken after the write, because aligning the ulong may have put padding in front of it. The
    // last four bytes are the field in either case.
    std::size_t length_at = bytes_.size() - 4;
    std::size_t start = bytes_.size();
    bytes_.push_back(little ? 1 : 0);
    // The new frame starts at the order octet just written, so what the body writes is aligned
    // from there and uses the inner byte order.
    stack_.push_back({start, little});
    body(*this);
    // Popped before the length is filled in, since the length field belongs to the enclosing frame
    // and takes that frame's byte order.
    stack_.pop_back();
    // The length includes the order octet and the padding. For a sequence of octets that is 1 + 3
    // bytes, 4 for the element's kind and 4 for the bound, 12 in all.
    uint32_t length = static_cast<uint32_t>(bytes_.size() - start);
    for (int i = 0; i < 4; ++i) {
      bytes_[length_at + static_cast<std::size_t>(i)] =
          static_cast<uint8_t>(this->little() ? length >> (8 * i) : length >> (8 * (3 - i)));
    }
    return *this;
  }
  Cdr &tc_struct(const std::string &id, const std::string &name,
                 const std::vector<std::pair<std::string, std::function<void(Cdr &)>>> &members) {
    // Inside the encapsulation come the id, the name and the member count, then each member's name
    // followed by its TypeCode. The member functions write into this same frame.
    return complex(RT_TK_STRUCT, [&](Cdr &c) {
      c.string(id).string(name).ulong(static_cast<uint32_t>(members.size()));
      for (const auto &[member, tc] : members) {
        c.string(member);
        tc(c);
      }
    });
  }
  Cdr &tc_sequence(const std::function<void(Cdr &)> &element) {
    return complex(RT_TK_SEQUENCE, [&](Cdr &c) {
      element(c);
      // A bound of 0, for an unbounded sequence, follows the element's TypeCode.
      c.ulong(0);
    });
  }
  Cdr &tc_entry() {
    // Has to agree with entry_params in member count and kinds, or decoding ends in
    // RT_CODEC_TYPE_MISMATCH. A string's TypeCode is its kind and a bound, an any's is the kind
    // alone.
    return tc_struct("IDL:Test/Entry:1.0", "Entry",
                     {{"key", [](Cdr &c) { c.ulong(RT_TK_STRING).ulong(0); }},
                      {"value", [](Cdr &c) { c.ulong(RT_TK_ANY); }}});
  }
  // An indirection to the TypeCode that started at absolute position target.
  Cdr &indirection(std::size_t target) {
    ulong(0xffffffffu);
    // The offset counts from its own field, which comes right after the marker, so it is negative
    // for an earlier target. With the target at 8 and the marker at 16, the field is at 20 and
    // holds 8 - 20 = -12.
    auto offset = static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(size()));
    return ulong(static_cast<uint32_t>(offset));
  }
  std::size_t size() const { return bytes_.size(); }
  const Bytes &bytes() const { return bytes_; }

 private:
  // One frame for each open encapsulation: where its order octet is and which byte order its
  // numbers take.
  struct Frame {
    std::size_t base;
    bool little;
  };
  std::size_t base() const { return stack_.empty() ? 0 : stack_.back().base; }
  bool little() const { return stack_.back().little; }
  Cdr &raw(uint64_t v, int n) {
    // A number is aligned to its own width, so a ulonglong starts at a multiple of 8 from the
    // frame's base.
    align(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // The low byte goes first in little-endian order and last otherwise. The ushort 0x0102
      // becomes 02 01 or 01 02.
      int shift = little() ? 8 * i : 8 * (n - 1 - i);
      bytes_.push_back(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  Bytes bytes_;
  std::vector<Frame> stack_;
};

// An object reference with two profiles, owned by the caller.
rt_Object make_object() {
  // Zeroed, so the list of profiles starts out empty and ready for rt_seq_add.
  auto *obj = static_cast<rt_object *>(rt_calloc(1, sizeof(rt_object)));
  obj->type_id = rt_strdup("IDL:Test/Thing:1.0");
  rt_tagged_profile p0{0, {}};
  rt_tagged_profile p1{7, {}};
  const uint8_t data[] = {1, 2, 3, 4, 5};
  for (uint8_t d : data) rt_seq_add(&p0.data, &d, 1);
  // The profile is copied as it stands, so the buffer of p0.data now belongs to the object and
  // must not be released here.
  rt_seq_add(&obj->profiles, &p0, sizeof p0);
  // The second profile has no data, which covers an empty octet list inside a reference.
  rt_seq_add(&obj->profiles, &p1, sizeof p1);
  return obj;
}

void add_entry(rt_seq *list, const char *key, const rt_typecode *tc, const void *value) {
  // rt_any_make copies the value, so the caller keeps its own and still has to release it. The
  // entry itself is moved into the list, which then owns the key and the any.
  Entry e{rt_strdup(key), rt_any_make(tc, value)};
  rt_seq_add(list, &e, sizeof e);
}

// A list that holds one of everything, nested.
void fill_nested(rt_seq *list) {
  // Tests read these entries by index, such as e[4] for "list" and e[7] for "none". New entries
  // belong at the end, or those indexes shift.
  int32_t n = -5;
  uint8_t yes = 1;
  const char *text = "hello";
  double d = 2.5;
  add_entry(list, "size", &TC_long, &n);
  add_entry(list, "flag", &TC_boolean, &yes);
  add_entry(list, "name", &TC_string, &text);
  add_entry(list, "ratio", &TC_double, &d);
  rt_seq inner{};
  add_entry(&inner, "inner", &TC_string, &text);
  add_entry(list, "list", &tc_entries, &inner);
  // The entry holds a copy, so the local list is released here. The object and the octets below
  // are treated the same way.
  rt_free_generic(&inner, &tc_entries);
  rt_Object obj = make_object();
  add_entry(list, "ref", &TC_Object, &obj);
  rt_free_generic(&obj, &TC_Object);
  rt_seq octets{};
  for (uint8_t b : {9, 8, 7}) rt_seq_add(&octets, &b, 1);
  add_entry(list, "octets", &rt_tc_OctetList, &octets);
  rt_free_generic(&octets, &rt_tc_OctetList);
  add_entry(list, "none", &TC_null, nullptr);
}

// ---- round trips ----------------------------------------------------------------

TEST_F(CodecTest, EveryKindRoundTrips) {
  // Several values do not fit the neighbouring type: 65000 is too large for a signed short and
  // 4000000000 for a signed long. A mix-up of sign or width would change them.
  int16_t s = -1234;
  uint16_t us = 65000;
  int32_t l = -2000000000;
  uint32_t ul = 4000000000u;
  int64_t ll = -(int64_t{1} << 60);
  uint64_t ull = ~uint64_t{0} - 1;
  float f = -1.5f;
  double d = 1e300;
  uint8_t b = 1;
  char c = 'z';
  uint8_t o = 0xfe;
  const char *str = "text with spaces";
  const char *empty = "";
  rt_any any_long = rt_any_make(&TC_long, &l);
  // Holds no value, so nothing has to be released for it at the end.
  rt_any any_null{&TC_null, nullptr};
  // A copy of any_long, so the two are released separately.
  rt_any any_any = rt_any_make(&TC_any, &any_long);
  rt_seq entries{};
  fill_nested(&entries);
  rt_any any_list = rt_any_make(&tc_entries, &entries);
  rt_Object obj = make_object();
  rt_Object nil = nullptr;
  rt_seq strings{};
  for (const char *t : {"a", "", "ccc"}) {
    char *copy = rt_strdup(t);
    rt_seq_add(&strings, &copy, sizeof copy);
  }
  // The message's any takes a copy of strings, which is therefore still released on its own. The
  // duplicated texts go with the message once it is in xopen.
  rt_xopen_entry msg{rt_strdup("Cat"), rt_strdup("%1$s failed"), 42, rt_any_make(&rt_tc_StringList, &strings)};
  rt_seq xopen{};
  rt_seq_add(&xopen, &msg, sizeof msg);
  rt_seq context{};
  rt_seq_add(&context, &any_list, sizeof any_list);  // the context now owns any_list
  Mixed mixed{1, -7, 0.25, rt_strdup("m"), 77, {}, make_object(), 3.0f};
  for (uint8_t v : {1, 2}) rt_seq_add(&mixed.octets, &v, 1);

  struct Case {
    const char *name;
    const rt_typecode *tc;
    void *value;
  } cases[] = {
      {"short", &TC_short, &s},        {"ushort", &TC_ushort, &us},
      {"long", &TC_long, &l},          {"ulong", &TC_ulong, &ul},
      {"longlong", &TC_longlong, &ll}, {"ulonglong", &TC_ulonglong, &ull},
      {"float", &TC_float, &f},        {"double", &TC_double, &d},
      {"boolean", &TC_boolean, &b},    {"char", &TC_char, &c},
      {"octet", &TC_octet, &o},        {"string", &TC_string, &str},
      {"empty string", &TC_string, &empty},
      {"any long", &TC_any, &any_long}, {"any null", &TC_any, &any_null},
      {"any of any", &TC_any, &any_any}, {"nested list", &tc_entries, &entries},
      {"object", &TC_Object, &obj},    {"nil object", &TC_Object, &nil},
      {"string list", &rt_tc_StringList, &strings}, {"xopen message", &rt_tc_XOpenMessage, &xopen},
      {"context of any list", &rt_tc_MsgContext, &context}, {"walked struct", &tc_mixed, &mixed},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Starts as a value other than RT_CODEC_OK, so an error that encode failed to set could not
    // pass for success.
    int32_t rc = -1;
    Bytes bytes = encode(k.tc, k.value, &rc);
    ASSERT_EQ(rc, RT_CODEC_OK) << rt_codec_strerror(rc);
    Value back(k.tc);
    ASSERT_EQ(decode(bytes, k.tc, back.get()), RT_CODEC_OK);
    rt_env env = RT_ENV_INIT;
    // Equality compares the two values in memory. The byte comparison after it also catches a
    // change that shows only in the encoded form.
    EXPECT_EQ(rt_t_generic_equal(k.tc, &env, k.value, back.get()), 1);
    // Re-encoding what was decoded gives the same bytes.
    EXPECT_EQ(hex(encode(k.tc, back.get())), hex(bytes));
  }

  // any_list is missing from these releases because the context owns it, and a second release
  // would free its blocks twice.
  rt_free_generic(&any_long, &TC_any);
  rt_free_generic(&any_any, &TC_any);
  rt_free_generic(&entries, &tc_entries);
  rt_free_generic(&obj, &TC_Object);
  rt_free_generic(&strings, &rt_tc_StringList);
  rt_free_generic(&xopen, &rt_tc_XOpenMessage);
  rt_free_generic(&context, &rt_tc_MsgContext);
  rt_free_generic(&mixed, &tc_mixed);
}

TEST_F(CodecTest, DecodedAnyResolvesToRegisteredRecords) {
  rt_seq entries{};
  fill_nested(&entries);
  rt_any any = rt_any_make(&tc_entries, &entries);
  Bytes bytes = encode(&TC_any, &any);
  Value back(&TC_any);
  ASSERT_EQ(decode(bytes, &TC_any, back.get()), RT_CODEC_OK);
  // Compares addresses: the TypeCode read from the bytes has to resolve to the registered object
  // itself, not to an equal copy.
  EXPECT_EQ(back.as<rt_any>().type, &tc_entries);
  auto *list = static_cast<rt_seq *>(back.as<rt_any>().value);
  ASSERT_EQ(list->length, entries.length);
  // The decoded buffer has room for exactly the entries it holds.
  EXPECT_EQ(list->maximum, list->length);
  auto *e = static_cast<Entry *>(list->buffer);
  EXPECT_EQ(e[0].value.type, &TC_long);
  EXPECT_EQ(e[4].value.type, &tc_entries);
  EXPECT_EQ(e[5].value.type, &TC_Object);
  EXPECT_EQ(e[6].value.type, &rt_tc_OctetList);
  // An entry of the null type comes back with its type set but with no value block.
  EXPECT_EQ(e[7].value.type, &TC_null);
  EXPECT_EQ(e[7].value.value, nullptr);
  rt_free_generic(&any, &TC_any);
  rt_free_generic(&entries, &tc_entries);
}

// ---- exact bytes ----------------------------------------------------------------

TEST_F(CodecTest, ItemsFollowEachOtherAlignedFromTheOrderOctet) {
  BufferPtr buf(rt_encode_buffer_new());
  uint8_t o = 0xab;
  int16_t s = 0x0102;
  int32_t l = 0x03040506;
  double d = 1.0;
  const char *text = "hi";
  // The results of these calls are not looked at. The first fault sticks in the buffer, so the
  // check on the last call stands for all of them.
  rt_marshal_item(buf.get(), &TC_octet, &o);
  rt_marshal_item(buf.get(), &TC_short, &s);
  rt_marshal_item(buf.get(), &TC_long, &l);
  rt_marshal_item(buf.get(), &TC_octet, &o);
  rt_marshal_item(buf.get(), &TC_double, &d);
  ASSERT_EQ(rt_marshal_item(buf.get(), &TC_string, &text), RT_CODEC_OK);
  // The expected text is little-endian, as the leading 01 says, so the short 0x0102 appears as
  // 0201.
  EXPECT_EQ(hex(Bytes(buf->bytes, buf->bytes + buf->count)),
            "01ab0201"           // order, octet, short at 2
            "06050403"           // long at 4
            "ab00000000000000"   // octet at 8, double padded to 16
            "000000000000f03f"   // 1.0
            "03000000686900");   // "hi" with its NUL

  // Decoding the same buffer reads the items back in order.
  Bytes bytes(buf->bytes, buf->bytes + buf->count);
  BufferPtr in(rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(bytes.size())));
  uint8_t o2 = 0;
  int16_t s2 = 0;
  int32_t l2 = 0;
  double d2 = 0;
  char *text2 = nullptr;
  // Nothing in the bytes says which type comes next, so the reads must follow the order of the
  // writes. The second octet simply overwrites the first in o2.
  rt_marshal_item(in.get(), &TC_octet, &o2);
  rt_marshal_item(in.get(), &TC_short, &s2);
  rt_marshal_item(in.get(), &TC_long, &l2);
  rt_marshal_item(in.get(), &TC_octet, &o2);
  rt_marshal_item(in.get(), &TC_double, &d2);
  ASSERT_EQ(rt_marshal_item(in.get(), &TC_string, &text2), RT_CODEC_OK);
  EXPECT_EQ(s2, s);
  EXPECT_EQ(l2, l);
  EXPECT_EQ(d2, d);
  EXPECT_STREQ(text2, "hi");
  // The reads took each byte, padding included, and left none over.
  EXPECT_EQ(in->position, in->count);
  // Decoding gave the string a block of its own, which the caller has to release.
  rt_free(text2);
}

TEST_F(CodecTest, ExactEncodings) {
  const char *null_text = nullptr;
  rt_any untyped{nullptr, nullptr};
  int32_t five = 5;
  rt_any any_long = rt_any_make(&TC_long, &five);
  rt_seq empty_list{};
  // This any and any_octets only point at the local lists and own nothing. They must not be
  // released, and the lists have to outlive them.
  rt_any any_list{&tc_entries, &empty_list};
  rt_seq octets{};
  for (uint8_t v : {0xde, 0xad}) rt_seq_add(&octets, &v, 1);
  rt_any any_octets{&rt_tc_OctetList, &octets};

  // Built by hand, so that the codec is not checked against its own output.
  auto alias_of_entries = Cdr().complex(RT_TK_ALIAS, [](Cdr &c) {
    c.string("IDL:Test/Entries:1.0").string("Entries").tc_sequence([](Cdr &e) { e.tc_entry(); });
  });
  alias_of_entries.ulong(0);  // the empty list itself
  auto alias_of_octets = Cdr().complex(RT_TK_ALIAS, [](Cdr &c) {
    c.string("IDL:ZEL_Types/OctetList:1.0").string("OctetList").tc_sequence([](Cdr &e) {
      e.ulong(RT_TK_OCTET);
    });
  });
  alias_of_octets.ulong(2).octet(0xde).octet(0xad);

  // The short texts read as follows: the order octet and three bytes of padding, then for the NULL
  // string a length of 1 and the NUL. The any holding a long has its kind, 3, at byte 4 and the
  // value 5 at byte 8.
  struct Case {
    const char *name;
    const rt_typecode *tc;
    const void *value;
    std::string expected;
  } cases[] = {
      {"NULL string is empty", &TC_string, &null_text, "010000000100000000"},
      {"any without a type is tk_null", &TC_any, &untyped, "0100000000000000"},
      {"any holding a long", &TC_any, &any_long, "010000000300000005000000"},
      {"named sequence as alias", &TC_any, &any_list, hex(alias_of_entries.bytes())},
      {"runtime list as alias", &TC_any, &any_octets, hex(alias_of_octets.bytes())},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(hex(encode(k.tc, k.value)), k.expected);
  }
  rt_free_generic(&any_long, &TC_any);
  rt_free_generic(&octets, &rt_tc_OctetList);
}

// What rt_typecode_encode gives is what an any of that type carries, byte for
// byte, right after the order octet's padding.
TEST_F(CodecTest, ATypeCodeEncodesAsAnAnyCarriesIt) {
  int32_t zero = 0;
  char *text = nullptr;
  rt_seq empty{};
  struct Case {
    const char *name;
    const rt_typecode *tc;
    void *value;
  } cases[] = {
      {"a primitive", &TC_long, &zero},
      {"a string", &TC_string, &text},
      {"a runtime list", &rt_tc_OctetList, &empty},
      {"a named sequence", &tc_entries, &empty},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Borrows the local value, so there is nothing to release.
    rt_any any{c.tc, c.value};
    const Bytes whole = encode(&TC_any, &any);
    uint8_t *bytes = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(rt_typecode_encode(c.tc, &bytes, &n), RT_CODEC_OK);
    const Bytes type(bytes, bytes + n);
    rt_free(bytes);
    // Checked first so that the slice below stays inside the bytes. The 4 stands for the order
    // octet and its padding. With a long, bytes 4 to 7 are the TypeCode, and the value after them
    // is left out.
    ASSERT_GE(whole.size(), 4u + n);
    EXPECT_EQ(hex(type), hex(Bytes(whole.begin() + 4, whole.begin() + 4 + n)));
  }
  uint8_t *bytes = nullptr;
  uint32_t n = 0;
  // A null type is reported by its code, and the output pointer stays null, leaving nothing to
  // release.
  EXPECT_EQ(rt_typecode_encode(nullptr, &bytes, &n), RT_CODEC_NULL);
  EXPECT_EQ(bytes, nullptr);
}

// ---- hostile input --------------------------------------------------------------

TEST_F(CodecTest, EveryTruncatedPrefixFailsAndLeavesTheValueZeroed) {
  rt_seq entries{};
  fill_nested(&entries);
  rt_any outer = rt_any_make(&tc_entries, &entries);
  rt_seq wrapped{};
  // The entry takes outer over without a copy, so releasing wrapped releases it too.
  Entry e{rt_strdup("outer"), outer};
  rt_seq_add(&wrapped, &e, sizeof e);
  Bytes bytes = encode(&tc_entries, &wrapped);
  // Runs from no input at all up to one byte short of the whole, so a cut falls inside each count,
  // text, padding and TypeCode.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Value back(&tc_entries);
    int32_t rc = decode(bytes, &tc_entries, back.get(), n);
    ASSERT_NE(rc, RT_CODEC_OK) << "prefix of " << n << " bytes decoded";
    // Anything left in the value would have no clear owner, as callers treat a failed decode as
    // having given them nothing.
    ASSERT_TRUE(back.is_zero()) << "prefix of " << n << " bytes left a value behind";
  }
  // The full input decodes, so the failures above come from the cut and not from the bytes
  // themselves.
  Value whole(&tc_entries);
  EXPECT_EQ(decode(bytes, &tc_entries, whole.get()), RT_CODEC_OK);
  rt_free_generic(&wrapped, &tc_entries);
  rt_free_generic(&entries, &tc_entries);
}

TEST_F(CodecTest, MalformedInputIsRejectedWithItsCode) {
  auto unknown_struct = Cdr().tc_struct("IDL:Nobody/Home:1.0", "Home", {});
  // Uses the id of a registered structure but lists one member where that structure has two.
  auto short_entry = Cdr().tc_struct("IDL:Test/Entry:1.0", "Entry",
                                     {{"key", [](Cdr &c) { c.ulong(RT_TK_STRING).ulong(0); }}});
  auto wrong_member = Cdr().tc_struct("IDL:Test/Entry:1.0", "Entry",
                                      {{"key", [](Cdr &c) { c.ulong(RT_TK_LONG); }},
                                       {"value", [](Cdr &c) { c.ulong(RT_TK_ANY); }}});
  // The alias name is registered, but for a sequence of entries and not of longs. A known name
  // does not excuse a different content.
  auto alias_mismatch = Cdr().complex(RT_TK_ALIAS, [](Cdr &c) {
    c.string("IDL:Test/Entries:1.0").string("Entries").tc_sequence([](Cdr &e) { e.ulong(RT_TK_LONG); });
  });
  auto unknown_sequence = Cdr().tc_sequence([](Cdr &e) { e.ulong(RT_TK_USHORT); });
  auto bad_inner_order = Cdr().ulong(RT_TK_SEQUENCE).ulong(6).octet(2).octet(0);
  // Claims 1000 bytes where a single one follows.
  auto long_encapsulation = Cdr().ulong(RT_TK_SEQUENCE).ulong(1000).octet(1);
  // The offset field is at 8, so an offset of 8 points to 16, beyond the indirection itself.
  auto forward_jump = Cdr().ulong(0xffffffffu).ulong(8);
  // A list of two anys: a long, then an indirection aimed at the first
  // any's value (position 12) instead of its TypeCode (position 8).
  auto jump_into_value = Cdr().ulong(2).ulong(RT_TK_LONG).ulong(1).ulong(0xffffffffu).ulong(
      static_cast<uint32_t>(-8));

  // A member pointing back at the structure that holds it.
  Cdr recursive;
  // Aligned first, because an indirection must name the place of the kind and not the padding in
  // front of it. That makes outer_at 4, where it would otherwise be 1.
  const std::size_t outer_at = recursive.align(4).size();
  recursive.complex(RT_TK_STRUCT, [&](Cdr &c) {
    // The target is the structure still being read, so following it would never come to an end.
    c.string("IDL:Test/Entry:1.0").string("Entry").ulong(2).string("key").indirection(outer_at);
    c.string("value").ulong(RT_TK_ANY);
  });

  // The codes tell apart two kinds of short input: a field that is cut off is RT_CODEC_TRUNCATED,
  // while a stated count or length greater than what is left is RT_CODEC_BAD_LENGTH.
  struct Case {
    const char *name;
    Bytes bytes;
    const rt_typecode *tc;
    int32_t expected;
  } cases[] = {
      {"empty input", {}, &TC_long, RT_CODEC_TRUNCATED},
      {"bad byte order", {2, 0, 0, 0, 1, 0, 0, 0}, &TC_long, RT_CODEC_BAD_ORDER},
      {"long cut short", {1, 0, 0, 0, 1, 0}, &TC_long, RT_CODEC_TRUNCATED},
      {"boolean 2", {1, 2}, &TC_boolean, RT_CODEC_BAD_VALUE},
      {"string without NUL", Cdr().ulong(2).octet('a').octet('b').bytes(), &TC_string, RT_CODEC_BAD_STRING},
      {"string of length 0", Cdr().ulong(0).bytes(), &TC_string, RT_CODEC_BAD_STRING},
      {"string with inner NUL", Cdr().ulong(3).octet('a').octet(0).octet(0).bytes(), &TC_string,
       RT_CODEC_BAD_STRING},
      {"string longer than input", Cdr().ulong(0x7fffffff).octet(0).bytes(), &TC_string, RT_CODEC_BAD_LENGTH},
      {"huge octet count", Cdr().ulong(0xffffffffu).octet(0).bytes(), &rt_tc_OctetList, RT_CODEC_BAD_LENGTH},
      {"huge entry count", Cdr().ulong(0x7fffffff).ulong(0).bytes(), &tc_entries, RT_CODEC_BAD_LENGTH},
      {"huge profile count", Cdr().string("").ulong(0x7fffffff).bytes(), &TC_Object, RT_CODEC_BAD_LENGTH},
      {"unknown kind", Cdr().ulong(99).bytes(), &TC_any, RT_CODEC_BAD_TYPECODE},
      {"unsupported kind", Cdr().ulong(RT_TK_TYPECODE).bytes(), &TC_any, RT_CODEC_BAD_TYPECODE},
      {"unknown struct id", unknown_struct.bytes(), &TC_any, RT_CODEC_UNKNOWN_TYPE},
      {"member count differs", short_entry.bytes(), &TC_any, RT_CODEC_TYPE_MISMATCH},
      {"member kind differs", wrong_member.bytes(), &TC_any, RT_CODEC_TYPE_MISMATCH},
      {"alias element differs", alias_mismatch.bytes(), &TC_any, RT_CODEC_TYPE_MISMATCH},
      {"sequence nobody lists", unknown_sequence.bytes(), &TC_any, RT_CODEC_UNKNOWN_TYPE},
      {"bad encapsulation order", bad_inner_order.bytes(), &TC_any, RT_CODEC_BAD_TYPECODE},
      {"encapsulation past the end", long_encapsulation.bytes(), &TC_any, RT_CODEC_BAD_TYPECODE},
      {"indirection forward", forward_jump.bytes(), &TC_any, RT_CODEC_BAD_TYPECODE},
      {"indirection into a value", jump_into_value.bytes(), &rt_tc_MsgContext, RT_CODEC_BAD_TYPECODE},
      {"indirection to its own container", recursive.bytes(), &TC_any, RT_CODEC_BAD_TYPECODE},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Value back(k.tc);
    // The exact code is compared, so a case that starts failing for some other reason shows up
    // here.
    EXPECT_EQ(decode(k.bytes, k.tc, back.get()), k.expected);
    EXPECT_TRUE(back.is_zero());
  }
}

TEST_F(CodecTest, NestingBeyondTheLimitIsTooDeep) {
  // Anys holding anys, then TypeCodes holding TypeCodes.
  Cdr anys;
  // The value of an any of type any is again an any, so a run of these kinds is one any inside
  // another. Each level costs only four bytes of input.
  for (int i = 0; i < 200; ++i) anys.ulong(RT_TK_ANY);
  anys.ulong(RT_TK_NULL);
  // A std::function held by name, because a lambda cannot refer to itself directly. left counts
  // the sequences still to open around the octet.
  std::function<void(Cdr &, int)> nest = [&](Cdr &c, int left) {
    if (left == 0) {
      c.ulong(RT_TK_OCTET);
      return;
    }
    c.tc_sequence([&](Cdr &e) { nest(e, left - 1); });
  };
  // Sequences cost nothing against the limit on anys; the bound on all
  // nesting stops them.
  Cdr sequences;
  nest(sequences, 300);
  for (const Bytes &bytes : {anys.bytes(), sequences.bytes()}) {
    Value back(&TC_any);
    EXPECT_EQ(decode(bytes, &TC_any, back.get()), RT_CODEC_TOO_DEEP);
    EXPECT_TRUE(back.is_zero());
  }

  // Encoding refuses the same depth rather than recursing without end.
  std::vector<rt_any> chain(200);
  // Each any points at the next one in the vector, so the vector must not grow afterwards. The
  // last stays without a type and ends the chain. The links own nothing and are not released.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) chain[i] = rt_any{&TC_any, &chain[i + 1]};
  int32_t rc = RT_CODEC_OK;
  encode(&TC_any, &chain[0], &rc);
  EXPECT_EQ(rc, RT_CODEC_TOO_DEEP);

  // The decoded any and the anys it holds: the limit exactly, and one more.
  for (const auto &[levels, expected] :
       {std::pair{RT_CODEC_MAX_DEPTH, RT_CODEC_OK}, std::pair{RT_CODEC_MAX_DEPTH + 1, RT_CODEC_TOO_DEEP}}) {
    SCOPED_TRACE(levels);
    Cdr held;
    // Starts at 1 because the decoded any is itself a level. With 3 levels, two kinds of any are
    // written and then the null kind, which is the content of the third.
    for (int i = 1; i < levels; ++i) held.ulong(RT_TK_ANY);
    held.ulong(RT_TK_NULL);
    Value back(&TC_any);
    EXPECT_EQ(decode(held.bytes(), &TC_any, back.get()), expected);
    // Builds the same number of levels in memory, so that encoding and decoding are held to one
    // and the same limit.
    std::vector<rt_any> links(static_cast<std::size_t>(levels));
    for (std::size_t i = 0; i + 1 < links.size(); ++i) links[i] = rt_any{&TC_any, &links[i + 1]};
    int32_t code = RT_CODEC_OK;
    encode(&TC_any, &links[0], &code);
    EXPECT_EQ(code, expected);
  }
}

TEST_F(CodecTest, BigEndianInputDecodes) {
  // A list of two entries: "n" = long 258, "s" = alias-free anonymous string list.
  Cdr in(false);
  in.ulong(2);
  // 258 is 0x0102, which is written as 00 00 01 02. Read in the wrong order it would be 33619968,
  // so a missed byte swap cannot go unseen.
  in.string("n").ulong(RT_TK_LONG).ulong(258);
  in.string("s").tc_sequence([](Cdr &e) { e.ulong(RT_TK_STRING).ulong(0); });
  in.ulong(1).string("x");
  // An inner encapsulation may use the other order.
  Value back(&tc_entries);
  ASSERT_EQ(decode(in.bytes(), &tc_entries, back.get()), RT_CODEC_OK);
  auto &list = back.as<rt_seq>();
  ASSERT_EQ(list.length, 2u);
  auto *e = static_cast<Entry *>(list.buffer);
  EXPECT_STREQ(e[0].key, "n");
  ASSERT_EQ(e[0].value.type, &TC_long);
  EXPECT_EQ(*static_cast<int32_t *>(e[0].value.value), 258);
  // The bytes give the sequence no name. It is found by its element type among the registered
  // types.
  ASSERT_EQ(e[1].value.type, &rt_tc_StringList);
  auto *strings = static_cast<rt_seq *>(e[1].value.value);
  ASSERT_EQ(strings->length, 1u);
  EXPECT_STREQ(static_cast<char **>(strings->buffer)[0], "x");

  Cdr mixed(false);
  // The kind and the encapsulation's length are big-endian here, while everything inside the
  // encapsulation is little-endian.
  mixed.complex(RT_TK_SEQUENCE, [](Cdr &c) { c.ulong(RT_TK_SHORT).ulong(0); }, true);
  Value v(&TC_any);
  // sequence<short> is registered nowhere: the TypeCode parsed across both
  // orders and failed only on resolution.
  EXPECT_EQ(decode(mixed.bytes(), &TC_any, v.get()), RT_CODEC_UNKNOWN_TYPE);
}

TEST_F(CodecTest, IndirectionsResolveToEarlierTypeCodes) {
  // Two anys of one list: the second reuses the first one's TypeCode.
  Cdr across;
  across.ulong(2);
  // The count ends at byte 8, which is already aligned, so this is exactly where the first
  // TypeCode starts.
  std::size_t first = across.size();
  across.ulong(RT_TK_LONG).ulong(11);
  // Stands in place of the second any's TypeCode. Its value, 22, follows the offset field
  // directly.
  across.indirection(first).ulong(22);
  Value list(&rt_tc_MsgContext);
  ASSERT_EQ(decode(across.bytes(), &rt_tc_MsgContext, list.get()), RT_CODEC_OK);
  auto *anys = static_cast<rt_any *>(list.as<rt_seq>().buffer);
  ASSERT_EQ(anys[1].type, &TC_long);
  EXPECT_EQ(*static_cast<int32_t *>(anys[1].value), 22);

  // Inside one TypeCode: an entry list whose element is written out inside
  // an alias, then a second any pointing back into that encapsulation.
  Cdr inside;
  inside.ulong(2);
  std::size_t element_at = 0;
  inside.complex(RT_TK_ALIAS, [&](Cdr &c) {
    c.string("IDL:Test/Entries:1.0").string("Entries").complex(RT_TK_SEQUENCE, [&](Cdr &s) {
      // The order octet has just been written, so without this the recorded position would be that
      // of the padding.
      s.align(4);
      // Recorded while the body runs, as this is the only moment when the position is known. It
      // stays valid because encapsulations are written in place.
      element_at = s.size();
      s.tc_entry().ulong(0);
    });
  });
  inside.ulong(0);  // empty list
  // The target lies two encapsulations deep in a TypeCode that is already finished. Positions
  // count from the start of the whole input, so the offset reaches into it.
  inside.indirection(element_at);
  // The value of the second any is one entry: its key, then an any of the null type.
  inside.string("k").ulong(RT_TK_NULL);
  Value both(&rt_tc_MsgContext);
  ASSERT_EQ(decode(inside.bytes(), &rt_tc_MsgContext, both.get()), RT_CODEC_OK);
  auto *two = static_cast<rt_any *>(both.as<rt_seq>().buffer);
  EXPECT_EQ(two[0].type, &tc_entries);
  ASSERT_EQ(two[1].type, &tc_entry);
  EXPECT_STREQ(static_cast<Entry *>(two[1].value)->key, "k");
}

// A list of entries is decoded in a loop of its own; whatever the input, it
// must end as the member-by-member walk ends: the same code, the same
// records, nothing left behind on a fault.
TEST_F(CodecTest, EntryListsDecodeAsTheMemberWalkDoes) {
  rt_seq nested{};
  fill_nested(&nested);
  const Bytes every_kind = encode(&tc_entries, &nested);
  rt_free_generic(&nested, &tc_entries);

  // Later entries reusing the TypeCode of an earlier one, and one aimed at
  // an earlier entry's key instead.
  Cdr reused;
  reused.ulong(3).string("a");
  // The count is at 4, the key's length at 8, and "a" with its NUL at 12 and 13. Aligning gives
  // 16, where the kind is written.
  const std::size_t first_kind = reused.align(4).size();
  reused.ulong(RT_TK_LONG).ulong(1);
  reused.string("b").indirection(first_kind).ulong(2);
  reused.string("c").ulong(RT_TK_STRING).ulong(0).string("three");
  Cdr into_key;
  into_key.ulong(2);
  // The place of the key's length field. It is earlier input and it is aligned, but no TypeCode
  // was read there.
  const std::size_t key_at = into_key.size();
  into_key.string("a").ulong(RT_TK_LONG).ulong(1);
  into_key.string("b").indirection(key_at).ulong(2);

  // Decodes the same bytes both ways and returns the code they share. The checks inside are
  // EXPECTs, so a difference is reported and the caller goes on.
  const auto decode_both = [](const Bytes &bytes, std::size_t size) {
    Value fast(&tc_entries);
    Value walked(&tc_walked_entries);
    const int32_t code = decode(bytes, &tc_entries, fast.get(), size);
    EXPECT_EQ(decode(bytes, &tc_walked_entries, walked.get(), size), code);
    if (code == RT_CODEC_OK) {
      rt_env env = RT_ENV_INIT;
      // Comparing both under tc_entries is possible because the walked type has the same C layout,
      // its third member having no field.
      EXPECT_EQ(rt_t_generic_equal(&tc_entries, &env, fast.get(), walked.get()), 1);
      rt_env_clear(&env);
    } else {
      EXPECT_TRUE(fast.is_zero());
    }
    return code;
  };

  Value back(&tc_entries);
  // Checked by content before the comparisons below, since two decoders in agreement could still
  // both be wrong.
  ASSERT_EQ(decode(reused.bytes(), &tc_entries, back.get()), RT_CODEC_OK);
  const auto *entries = static_cast<Entry *>(back.as<rt_seq>().buffer);
  ASSERT_EQ(entries[1].value.type, &TC_long);
  EXPECT_EQ(*static_cast<int32_t *>(entries[1].value.value), 2);
  EXPECT_EQ(decode_both(into_key.bytes(), into_key.size()), RT_CODEC_BAD_TYPECODE);

  // An entry adds its structure's level to every TypeCode it holds, and
  // gives it back after: entries of sequences nested ever deeper, each after
  // an entry of the slow kind, meet the bound on all nesting where the member
  // walk meets it.
  std::function<void(Cdr &, int)> nest = [&](Cdr &c, int left) {
    if (left == 0) {
      c.ulong(RT_TK_OCTET);
      return;
    }
    c.tc_sequence([&](Cdr &e) { nest(e, left - 1); });
  };
  int deepest_decoded = 0;
  // Goes well past the point where the bound is expected, so that the change from one code to the
  // other falls within the range.
  for (int levels = 1; levels < 3 * RT_CODEC_MAX_DEPTH + 12; ++levels) {
    Cdr deep;
    deep.ulong(3);
    for (const char *key : {"octets", "deep"}) {
      deep.string(key);
      // The entry "octets" holds a plain sequence of octets, one level deep, and "deep" holds the
      // nested one. Picking by the first letter ties this line to the two key names.
      nest(deep, key[0] == 'o' ? 1 : levels);
      // An empty list as the value, so the depth comes from the TypeCode alone.
      deep.ulong(0);
    }
    deep.string("after").ulong(RT_TK_LONG).ulong(7);
    // Any code but RT_CODEC_TOO_DEEP counts, which includes a refusal because no such nested
    // sequence is registered. What is measured is where the depth bound takes over.
    if (decode_both(deep.bytes(), deep.size()) != RT_CODEC_TOO_DEEP) deepest_decoded = levels;
  }
  EXPECT_GT(deepest_decoded, 1);
  // The last depth tried is 3 * RT_CODEC_MAX_DEPTH + 11, and it has to be refused. Otherwise the
  // loop ended before it met the bound.
  EXPECT_LT(deepest_decoded, 3 * RT_CODEC_MAX_DEPTH + 11);

  for (const Bytes &seed : {every_kind, reused.bytes()}) {
    SCOPED_TRACE(hex(seed));
    ASSERT_EQ(decode_both(seed, seed.size()), RT_CODEC_OK);
    for (std::size_t n = 0; n < seed.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_NE(decode_both(seed, n), RT_CODEC_OK);
      // Each byte in turn as a zero, a boolean out of range and an
      // indirection's or a huge length's 0xff.
      for (const uint8_t bad : {0x00, 0x02, 0xff}) {
        // A new copy each time, so just one byte differs from the seed.
        Bytes changed = seed;
        changed[n] = bad;
        // The result is not looked at because a changed byte may still make valid input. What
        // counts is the agreement checked inside decode_both.
        decode_both(changed, changed.size());
      }
    }
  }
}

// Lists of entries are also written in a loop of their own: whatever the
// entries hold, and wherever in the buffer the list starts, the bytes and
// the code are the member walk's.
TEST_F(CodecTest, EntryListsEncodeAsTheMemberWalkDoes) {
  // An entry built by hand, so that odd values can be made: the any owns
  // value (a heap block) or nothing.
  const auto raw_entry = [](rt_seq *list, const char *key, const rt_typecode *tc, void *value) {
    // Copies the key but takes value over as it is, unlike add_entry. A value has to be a heap
    // block, since releasing the list releases it.
    Entry e{key != nullptr ? rt_strdup(key) : nullptr, rt_any{tc, value}};
    rt_seq_add(list, &e, sizeof e);
  };
  // Copies the bytes of a value into a block from the runtime's allocator, which the list can then
  // own and release.
  const auto block = [](const void *bytes, std::size_t size) {
    void *b = rt_malloc(size);
    std::memcpy(b, bytes, size);
    return b;
  };
  const auto text_block = [](const char *text) {
    // The value of a string any is a block that holds a pointer to the text, not the text itself.
    // A null text still gets its holder.
    auto *holder = static_cast<char **>(rt_malloc(sizeof(char *)));
    *holder = text != nullptr ? rt_strdup(text) : nullptr;
    return holder;
  };
  struct Case {
    const char *name;
    std::function<void(rt_seq *)> fill;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"every kind, nested", fill_nested, RT_CODEC_OK},
      {"every primitive width",
       [&](rt_seq *l) {
         const int16_t s = -2;
         const uint16_t us = 3;
         const uint32_t ul = 4000000000u;
         const int64_t ll = -5;
         const uint64_t ull = 6;
         const float f = 1.5f;
         const char c = 'c';
         const uint8_t o = 0xfe;
         // Wide and narrow values alternate, so the padding in front of them differs from entry to
         // entry.
         raw_entry(l, "s", &TC_short, block(&s, 2));
         raw_entry(l, "o", &TC_octet, block(&o, 1));
         raw_entry(l, "ll", &TC_longlong, block(&ll, 8));
         raw_entry(l, "c", &TC_char, block(&c, 1));
         raw_entry(l, "ull", &TC_ulonglong, block(&ull, 8));
         raw_entry(l, "us", &TC_ushort, block(&us, 2));
         raw_entry(l, "f", &TC_float, block(&f, 4));
         raw_entry(l, "ul", &TC_ulong, block(&ul, 4));
         raw_entry(l, "a key of more than sixteen bytes", &TC_string, text_block("and a text as long"));
       },
       RT_CODEC_OK},
      {"NULL texts, empty anys, a boolean out of range",
       [&](rt_seq *l) {
         const uint8_t two = 2;
         // Neither the null key nor the null text is a fault. Each is written as an empty string.
         raw_entry(l, nullptr, &TC_string, text_block(nullptr));
         raw_entry(l, "no type", nullptr, nullptr);
         raw_entry(l, "no type, a value", nullptr, block("unused", 7));
         raw_entry(l, "null", &TC_null, nullptr);
         raw_entry(l, "void", &TC_void, nullptr);
         // The decoder refuses a boolean of 2, yet this list has to read back below, so the
         // encoder must not write the 2 as it stands.
         raw_entry(l, "two", &TC_boolean, block(&two, 1));
         raw_entry(l, "", &TC_string, text_block(""));
       },
       RT_CODEC_OK},
      {"a long without its value",
       [&](rt_seq *l) {
         const int32_t one = 1;
         raw_entry(l, "first", &TC_long, block(&one, 4));
         // Stands between two good entries, so the fault is met after some output and with more
         // entries to come.
         raw_entry(l, "broken", &TC_long, nullptr);
         raw_entry(l, "after", &TC_long, block(&one, 4));
       },
       RT_CODEC_NULL},
      {"a string without its holder",
       [&](rt_seq *l) { raw_entry(l, "broken", &TC_string, nullptr); }, RT_CODEC_NULL},
      {"an octet list without its buffer",
       [&](rt_seq *l) {
         raw_entry(l, "text", &TC_string, text_block("x"));
         // Says it holds three octets but has no buffer. The holder is there, so the fault lies
         // one step further in than in the case before.
         const rt_seq no_buffer{3, 3, nullptr};
         raw_entry(l, "octets", &rt_tc_OctetList, block(&no_buffer, sizeof no_buffer));
       },
       RT_CODEC_NULL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rt_seq list{};
    c.fill(&list);
    // 0 to 7 octets in front move the list across every alignment.
    for (uint8_t ahead = 0; ahead < 8; ++ahead) {
      SCOPED_TRACE(static_cast<int>(ahead));
      Bytes out[2];
      int32_t codes[2] = {};
      // Index 0 is the loop for entries and index 1 the member walk. Both are given the same list,
      // which their shared layout allows.
      const rt_typecode *types[2] = {&tc_entries, &tc_walked_entries};
      for (int k = 0; k < 2; ++k) {
        BufferPtr buf(rt_encode_buffer_new());
        for (uint8_t i = 0; i < ahead; ++i) {
          // Any value would do, since only the room it takes matters. One octet in front, for
          // example, puts the list at byte 2 and leaves two bytes of padding before its count at
          // 4.
          uint8_t octet = 0xa0;
          ASSERT_EQ(rt_marshal_item(buf.get(), &TC_octet, &octet), RT_CODEC_OK);
        }
        codes[k] = rt_marshal_item(buf.get(), types[k], &list);
        out[k].assign(buf->bytes, buf->bytes + buf->count);
      }
      EXPECT_EQ(codes[0], c.code);
      EXPECT_EQ(codes[1], c.code);
      // After a fault only the codes are compared. How much was written by then may differ between
      // the two.
      if (c.code == RT_CODEC_OK) {
        EXPECT_EQ(hex(out[0]), hex(out[1]));
        // And they read back to the list.
        BufferPtr in(rt_decode_buffer_new(out[0].data(), static_cast<uint32_t>(out[0].size())));
        // The same octets are read off first, or the list would be looked for at the wrong place.
        for (uint8_t i = 0; i < ahead; ++i) {
          uint8_t octet = 0;
          ASSERT_EQ(rt_marshal_item(in.get(), &TC_octet, &octet), RT_CODEC_OK);
        }
        Value back(&tc_entries);
        ASSERT_EQ(rt_marshal_item(in.get(), &tc_entries, back.get()), RT_CODEC_OK);
        EXPECT_EQ(back.as<rt_seq>().length, list.length);
      }
    }
    // Encoding only reads the list, so it serves all eight starts and both types and is released
    // once.
    rt_free_generic(&list, &tc_entries);
  }
}

// A list whose records pass 64 KiB does not fit the staging area and is
// decoded straight into its buffer: it reads back whole, and input cut
// short leaves nothing decoded.
TEST_F(CodecTest, LongListsDecodeWholeOrNotAtAll) {
  rt_seq list{};
  const char *text = "a text";
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "entry" + std::to_string(i);
    // Strings and longs take turns, so neighbouring entries have TypeCodes and values of different
    // sizes.
    if (i % 2 == 0) {
      add_entry(&list, key.c_str(), &TC_string, &text);
    } else {
      add_entry(&list, key.c_str(), &TC_long, &i);
    }
  }
  // Makes sure the list is really of the long kind. With 8-byte pointers an entry takes 24 bytes,
  // and 3000 of them take 72000, above 65536.
  ASSERT_GT(list.length * sizeof(Entry), 64u * 1024);
  const Bytes bytes = encode(&tc_entries, &list);
  Value back(&tc_entries);
  ASSERT_EQ(decode(bytes, &tc_entries, back.get()), RT_CODEC_OK);
  rt_env env = RT_ENV_INIT;
  EXPECT_EQ(rt_t_generic_equal(&tc_entries, &env, &list, back.get()), 1);
  rt_env_clear(&env);
  // Cut inside the first entry, in the middle and in the last.
  for (const std::size_t cut : {std::size_t{12}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    Value part(&tc_entries);
    EXPECT_NE(decode(bytes, &tc_entries, part.get(), cut), RT_CODEC_OK);
    EXPECT_TRUE(part.is_zero());
  }
  rt_free_generic(&list, &tc_entries);
}

TEST_F(CodecTest, UnknownNamesFallBackWhereTheyCan) {
  // An unknown alias stands for its content, an unknown interface for Object.
  Cdr alias;
  alias.complex(RT_TK_ALIAS, [](Cdr &c) {
    c.string("IDL:Elsewhere/Blob:1.0").string("Blob").tc_sequence([](Cdr &e) { e.ulong(RT_TK_OCTET); });
  });
  // The value of the alias: a count of one and then the octet.
  alias.ulong(1).octet(9);
  Value a(&TC_any);
  ASSERT_EQ(decode(alias.bytes(), &TC_any, a.get()), RT_CODEC_OK);
  EXPECT_EQ(a.as<rt_any>().type, &rt_tc_OctetList);

  Cdr ref;
  ref.complex(RT_TK_OBJREF, [](Cdr &c) { c.string("IDL:Elsewhere/Printer:1.0").string("Printer"); });
  // No type id and no profiles make this a nil reference.
  ref.string("").ulong(0);
  Value r(&TC_any);
  ASSERT_EQ(decode(ref.bytes(), &TC_any, r.get()), RT_CODEC_OK);
  EXPECT_EQ(r.as<rt_any>().type, &TC_Object);
  // The any does have a value block. It is the reference inside that block that is null.
  EXPECT_EQ(*static_cast<rt_Object *>(r.as<rt_any>().value), nullptr);
}

// ---- encoding faults ------------------------------------------------------------

TEST_F(CodecTest, EncodingFaultsAreReportedAndStick) {
  // A length of 3 without a buffer. It is a local with nothing to release.
  rt_seq broken{3, 3, nullptr};
  rt_any no_value{&TC_long, nullptr};
  int32_t rc = RT_CODEC_OK;
  encode(&rt_tc_OctetList, &broken, &rc);
  EXPECT_EQ(rc, RT_CODEC_NULL);
  encode(&TC_any, &no_value, &rc);
  EXPECT_EQ(rc, RT_CODEC_NULL);

  BufferPtr buf(rt_encode_buffer_new());
  // The address of rc only serves as a value that is not null, so the null TypeCode is the one
  // thing wrong.
  EXPECT_EQ(rt_marshal_item(buf.get(), nullptr, &rc), RT_CODEC_NULL);
  int32_t l = 1;
  // The first error sticks: nothing more is written.
  EXPECT_EQ(rt_marshal_item(buf.get(), &TC_long, &l), RT_CODEC_NULL);
  EXPECT_EQ(rt_code_long(buf.get(), &l), RT_CODEC_NULL);
  // The one byte is the order octet that a new encode buffer starts with.
  EXPECT_EQ(buf->count, 1u);

  // A second buffer is needed, because the first would go on giving its own fault.
  BufferPtr other(rt_encode_buffer_new());
  EXPECT_EQ(rt_code_placeholder(other.get(), &l), RT_CODEC_UNSUPPORTED);
  EXPECT_EQ(rt_marshal_item(nullptr, &TC_long, &l), RT_CODEC_NULL);
}

TEST(CodecText, EveryCodeHasItsOwnText) {
  std::vector<std::string> seen;
  // Relies on the codes being consecutive and on RT_CODEC_TYPE_MISMATCH being the last. A code
  // added after it is checked only once this bound is moved.
  for (int32_t code = RT_CODEC_OK; code <= RT_CODEC_TYPE_MISMATCH; ++code) {
    std::string text = rt_codec_strerror(code);
    EXPECT_FALSE(text.empty());
    for (const std::string &s : seen) EXPECT_NE(s, text) << "code " << code;
    seen.push_back(text);
  }
  EXPECT_STREQ(rt_codec_strerror(RT_CODEC_TRUNCATED), "input truncated");
}

// ---- object references ------------------------------------------------------------

TEST_F(CodecTest, ObjectReferenceTextRoundTrips) {
  rt_Object obj = make_object();
  char *text = rt_object_to_string(obj);
  ASSERT_NE(text, nullptr);
  std::string s = text;
  rt_free(text);
  ASSERT_EQ(s.substr(0, 4), "IOR:");
  Cdr expected;
  expected.string("IDL:Test/Thing:1.0").ulong(2);
  expected.ulong(0).ulong(5).octet(1).octet(2).octet(3).octet(4).octet(5);
  // Five octets of data come before this, so three bytes of padding precede the tag 7.
  expected.ulong(7).ulong(0);
  EXPECT_EQ(s.substr(4), hex(expected.bytes()));

  rt_Object back = rt_object_from_string(s.c_str());
  ASSERT_NE(back, nullptr);
  rt_env env = RT_ENV_INIT;
  EXPECT_EQ(rt_t_generic_equal(&TC_Object, &env, &obj, &back), 1);
  rt_free_generic(&back, &TC_Object);

  std::string upper = s;
  // Starts behind "IOR:" so that only the digits change. Hex digits are read in either case, while
  // a lower-case prefix is refused, as "ior:01" shows below.
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  back = rt_object_from_string(upper.c_str());
  EXPECT_EQ(rt_t_generic_equal(&TC_Object, &env, &obj, &back), 1);
  rt_free_generic(&back, &TC_Object);
  rt_free_generic(&obj, &TC_Object);

  // One byte more than the reference needs. A text has to be used up completely, unlike the bytes
  // given to decode above.
  const std::string trailing = s + "00";
  // Takes off two digits, which is one whole byte, so the digits are still valid and only the
  // content is too short.
  const std::string cut = s.substr(0, s.size() - 2);
  const struct {
    std::string text;
    int32_t code;  // what rt_object_parse says
  } bad_texts[] = {
      {"", RT_CODEC_BAD_VALUE},       {"IOR:", RT_CODEC_TRUNCATED},
      {"IOR:0", RT_CODEC_BAD_VALUE},  {"IOR:zz", RT_CODEC_BAD_VALUE},
      {"ior:01", RT_CODEC_BAD_VALUE}, {"XYZ:0100", RT_CODEC_BAD_VALUE},
      {trailing, RT_CODEC_BAD_LENGTH}, {cut, RT_CODEC_TRUNCATED},
  };
  for (const auto &bad : bad_texts) {
    SCOPED_TRACE(bad.text);
    EXPECT_EQ(rt_object_from_string(bad.text.c_str()), nullptr);
    // Starts as a real object so that the change to null can be seen. The parse does not release
    // what was there, so kept holds it for the release below.
    rt_Object parsed = make_object();
    rt_Object kept = parsed;
    EXPECT_EQ(rt_object_parse(bad.text.c_str(), &parsed), bad.code);
    EXPECT_EQ(parsed, nullptr);
    rt_free_generic(&kept, &TC_Object);
  }
  EXPECT_EQ(rt_object_from_string(nullptr), nullptr);
  rt_Object none = nullptr;
  EXPECT_EQ(rt_object_parse(nullptr, &none), RT_CODEC_NULL);
  EXPECT_EQ(rt_object_parse(s.c_str(), nullptr), RT_CODEC_NULL);
}

TEST_F(CodecTest, NilReference) {
  char *text = rt_object_to_string(nullptr);
  ASSERT_NE(text, nullptr);
  Cdr nil;
  nil.string("").ulong(0);
  EXPECT_EQ(std::string(text), "IOR:" + hex(nil.bytes()));
  EXPECT_EQ(rt_object_from_string(text), nullptr);
  // Parsed, the nil reference is a success with no object, not a failure.
  rt_Object parsed = reinterpret_cast<rt_Object>(&parsed);
  EXPECT_EQ(rt_object_parse(text, &parsed), RT_CODEC_OK);
  EXPECT_EQ(parsed, nullptr);
  rt_free(text);

  // An id with no profiles is still a reference, not nil.
  rt_object named{rt_strdup("IDL:Test/Thing:1.0"), {}};
  rt_Object ref = &named;
  Value back(&TC_Object);
  ASSERT_EQ(decode(encode(&TC_Object, &ref), &TC_Object, back.get()), RT_CODEC_OK);
  ASSERT_NE(back.as<rt_Object>(), nullptr);
  EXPECT_STREQ(back.as<rt_Object>()->type_id, "IDL:Test/Thing:1.0");
  rt_free(named.type_id);
}

}  // namespace
