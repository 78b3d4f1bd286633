// Cross-check of the runtime's codec against omniORB, an independent CDR
// implementation. Whatever one side encodes the other must decode to the
// same keys, TypeCodes and values; a peer of the service is free to use any
// conforming ORB, so agreeing with our own decoder proves nothing.
//
// Every case is written once as a plain C++ description (Entries) and turned
// into a Tolva value and an omniORB value by the Codec table below.

#include <omniORB4/CORBA.h>

#include "crosscheck_types.hh"
#include "tolva2.hh"

#include <gtest/gtest.h>
#include <tolva/tolva.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

// Nil until main stores the result of ORB_init, so string_to_object and object_to_string in
// Codec<ObjRef> can be used from running tests but not from static initializers.
CORBA::ORB_ptr g_orb = CORBA::ORB::_nil();

using Bytes = std::vector<uint8_t>;

// ---- the cases, independent of either implementation ----------------------

struct Entry;
// Breaks the cycle Entry, Value, Nested, Entry: a vector may be a member while its element type is
// still only declared, as long as Entry is complete before the vector is used.
struct Nested {
  std::vector<Entry> entries;
};
struct OctetList {
  Bytes bytes;
};
// Same content as OctetList but a type of its own, because the variant alternative is what selects
// the Codec and with it the alias TypeCode. Merging the two would lose one of the aliases from the
// tests.
struct StreamKey {
  Bytes bytes;
};
struct StringList {
  std::vector<std::string> texts;
};
struct Profile {
  uint32_t tag;
  Bytes data;
};
// An object reference as it travels: the nil reference has no type id and
// no profiles. A peer marshals a reference with the TypeCode of its own
// interface; the codec knows the module's Repeater and takes every other
// interface for Object.
struct ObjRef {
  std::string type_id;
  std::vector<Profile> profiles;
  bool repeater = false;
  // Both parts must be empty. Codec<ObjRef> turns such a value into a null pointer for Tolva and a
  // nil reference for omniORB.
  bool nil() const { return type_id.empty() && profiles.empty(); }
};
using Value = std::variant<std::string, int32_t, uint32_t, int16_t, bool,
                           OctetList, StreamKey, StringList, Nested, ObjRef>;
struct Entry {
  std::string key;
  Value value;
};
using Entries = std::vector<Entry>;

// Sixteen bytes to a row, each row led by its offset in hex: 17 bytes give a row "0000:" with
// sixteen cells and a row "0010:" with one. Failure messages append it so that an offset in the
// encoding can be found by eye.
std::string hexdump(const Bytes &bytes) {
  std::string out;
  char cell[32];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(cell, sizeof cell, "%s%04zx:", i ? "\n" : "", i);
      out += cell;
    }
    std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
    out += cell;
  }
  return out;
}

// An encapsulation (byte-order octet first) of what marshal writes, laid out
// by omniORB.
template <class F>
Bytes omni_encapsulation(F &&marshal) {
  // The second argument asks for a cleared buffer, so alignment gaps hold zeros. The comparison of
  // whole IOR texts and the fixed bytes of the empty list both need padding that is the same on
  // each run.
  cdrEncapsulationStream s(0u, CORBA::Boolean(1));
  marshal(s);
  const auto *p = static_cast<const uint8_t *>(s.bufPtr());
  // The buffer belongs to the stream and goes with it at the return, so the bytes are copied out
  // first.
  return Bytes(p, p + s.bufSize());
}

// Writes an octet sequence as CDR has it: a four-byte count, then the raw bytes. An empty vector
// may have a null data pointer, so just the count is written for it.
void omni_octets(cdrStream &s, const Bytes &bytes) {
  s.marshalULong(static_cast<CORBA::ULong>(bytes.size()));
  if (!bytes.empty())
    s.put_octet_array(bytes.data(), static_cast<int>(bytes.size()));
}

// A reference with a real IIOP 1.2 profile (omniORB parses that one) and a
// second profile of another tag, which both sides must carry opaquely.
ObjRef sample_reference(const std::string &type_id, bool repeater) {
  // The profile body is an encapsulation with its own byte-order octet: version 1 and 2, host,
  // port, object key, component count. The key contains 0 and 0xff, so code that handled it as a C
  // string would cut it short and fail the comparison.
  Bytes iiop = omni_encapsulation([](cdrStream &s) {
    s.marshalOctet(1);
    s.marshalOctet(2);
    s.marshalRawString("repeater.example");
    s.marshalUShort(9494);
    omni_octets(s, Bytes{'R', 'e', 'p', 0, 0xff, 7});
    s.marshalULong(0);  // no tagged components
  });
  Bytes components = omni_encapsulation([](cdrStream &s) { s.marshalULong(0); });
  return ObjRef{type_id, {{0, iiop}, {1, components}}, repeater};
}

// Builds the stringified form: an encapsulation of type id, profile count and profiles, written as
// two lowercase hex digits per octet. It serves as input for string_to_object and as the expected
// output of object_to_string, so it must match omniORB's text digit for digit. An encapsulation
// starting with octet 1 gives "IOR:01".
std::string ior_text(const ObjRef &ref) {
  Bytes ior = omni_encapsulation([&](cdrStream &s) {
    s.marshalRawString(ref.type_id.c_str());
    s.marshalULong(static_cast<CORBA::ULong>(ref.profiles.size()));
    for (const Profile &p : ref.profiles) {
      s.marshalULong(p.tag);
      omni_octets(s, p.data);
    }
  });
  std::string text = "IOR:";
  char digits[3];
  for (uint8_t b : ior) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// Keys of every length modulo 4 and values of 1, 2 and 4 bytes side by side,
// so that every alignment gap of the wire form occurs somewhere.
Entries sample_entries() {
  // The spelled-out types choose the variant alternative and so the TypeCode under test. With its
  // terminator, key "e" takes 2 bytes and leaves a gap of 2 before the four-byte TypeCode kind;
  // "sh" takes 3 and leaves 1, "name" takes 5 and leaves 3, "flg" takes 4 and leaves none. The
  // later entries also show that the decoder resumes at the right place after each earlier value.
  return {
      {"name", std::string("tolva")},
      {"e", std::string("")},
      {"k", int32_t(-7)},
      {"long.min", int32_t(INT32_MIN)},
      {"ulong.max", uint32_t(0xffffffffu)},
      {"ulong", uint32_t(1234567)},
      {"sh", int16_t(-32768)},
      {"after.short", std::string("x")},
      {"flag.true", true},
      {"flg", false},
      {"octets", OctetList{{0, 1, 0x7f, 0x80, 0xff}}},
      {"no.octets", OctetList{}},
      {"stream.key", StreamKey{{1, 4, 0, 0, 9, 0, 0, 0, 2}}},
      {"names", StringList{{"a", "bc", "", "defg"}}},
      {"nested",
       Nested{{{"inner.long", int32_t(42)},
               {"inner.nested", Nested{{{"deep", std::string("bottom")}}}},
               {"inner.flag", true},
               {"inner.octets", OctetList{{9}}}}}},
      {"nested.empty", Nested{}},
      {"repeater", sample_reference("IDL:ZEL_Tolva2/Repeater:1.0", true)},
      {"object", sample_reference("IDL:omg.org/CORBA/Object:1.0", false)},
      {"foreign", sample_reference("IDL:Elsewhere/Thing:1.0", false)},
      {"nil", ObjRef{}},
      {"", int16_t(3)},
      {"last", std::string("end")},
  };
}

// ---- Tolva's in-memory form ------------------------------------------------

constexpr const rt_typecode *kProperties = &TC_ZEL_Tolva2__sequence_Property_Properties;
constexpr const rt_typecode *kPropertiesList =
    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

// A Tolva value; releases what it owns when it goes.
template <class T>
struct Owned {
  // The value starts out zeroed, which tolva_decode requires and which is also a valid empty
  // sequence.
  explicit Owned(const rt_typecode *t) : tc(t) {}
  // Takes over what v points to through a plain member copy. The caller must not release v
  // afterwards.
  Owned(const rt_typecode *t, const T &v) : tc(t), value(v) {}
  // Releases what the value refers to, not the value itself, which is a member here. It also runs
  // when a failed ASSERT leaves the test early.
  ~Owned() { rt_free_generic(&value, tc); }
  // A copy would share the same pointers, and both destructors would release them.
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  const rt_typecode *tc;
  T value{};
};

// Moves v into a runtime heap block, as the value pointer of an rt_any needs. The copy is shallow,
// so pointers inside v now belong to the block: for a string, T is char * and the block holds one
// pointer, not the characters.
template <class T>
void *heap_value(const T &v) {
  void *block = rt_malloc(sizeof v);
  std::memcpy(block, &v, sizeof v);
  return block;
}

rt_seq tolva_octets(const Bytes &bytes) {
  // An empty list keeps the zeroed form, with a null buffer and length 0. expect_tolva_octets
  // therefore looks at the buffer only when bytes are expected.
  rt_seq seq{};
  if (!bytes.empty()) {
    seq.buffer = rt_malloc(bytes.size());
    std::memcpy(seq.buffer, bytes.data(), bytes.size());
    seq.maximum = seq.length = static_cast<uint32_t>(bytes.size());
  }
  return seq;
}

void expect_tolva_octets(const rt_seq &seq, const Bytes &bytes) {
  // A failed ASSERT returns from this function alone and the caller carries on. The macro needs a
  // void return type, which is why the checking helpers return nothing.
  ASSERT_EQ(seq.length, bytes.size());
  if (!bytes.empty()) {
    ASSERT_NE(seq.buffer, nullptr);
    EXPECT_EQ(Bytes(static_cast<const uint8_t *>(seq.buffer),
                    static_cast<const uint8_t *>(seq.buffer) + seq.length),
              bytes);
  }
}

// Declared ahead because Codec<Nested> calls these four while their definitions go through
// visit_codec, which needs the Codec specialisations to exist first.
rt_seq tolva_properties(const Entries &entries);
void expect_tolva_properties(const rt_seq &list, const Entries &entries);
void omni_fill(ZEL_Tolva2::Properties &list, const Entries &entries);
void expect_omni_properties(const ZEL_Tolva2::Properties &list, const Entries &entries);

// ---- one row per kind of value: both forms and both checks -----------------

template <class T>
struct Codec;

// Each specialisation supplies the same six static functions: TypeCode, value and check for either
// side. The primary template is only declared, so a new alternative of Value without its own Codec
// fails to compile. tolva_value returns a block that the rt_any built from it will own.
template <>
struct Codec<std::string> {
  static const rt_typecode *tolva_tc(const auto &) { return &TC_string; }
  static CORBA::TypeCode_ptr omni_tc(const auto &) { return CORBA::_tc_string; }
  static void *tolva_value(const std::string &v) {
    char *text = rt_strdup(v.c_str());
    return heap_value(text);
  }
  static void omni_insert(CORBA::Any &a, const std::string &v) { a <<= v.c_str(); }
  // p is the value pointer of the any. For a string it points to a char pointer, hence the extra
  // dereference.
  static void expect_tolva(const void *p, const std::string &v) {
    const char *text = *static_cast<char *const *>(p);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), v);
  }
  // The extracted pointer still belongs to the any, so it is not freed here.
  static void expect_omni(const CORBA::Any &a, const std::string &v) {
    const char *text = nullptr;
    ASSERT_TRUE(a >>= text);
    EXPECT_EQ(std::string(text), v);
  }
};

// Integers: T is the C type of both sides.
template <class T, rt_typecode *TolvaTc, const CORBA::TypeCode_ptr *OmniTc>
struct IntegerCodec {
  static const rt_typecode *tolva_tc(const auto &) { return TolvaTc; }
  // The template argument is the address of omniORB's TypeCode variable, because its content is
  // not a compile-time constant. It is read at each call.
  static CORBA::TypeCode_ptr omni_tc(const auto &) { return *OmniTc; }
  static void *tolva_value(T v) { return heap_value(v); }
  static void omni_insert(CORBA::Any &a, T v) { a <<= v; }
  static void expect_tolva(const void *p, T v) { EXPECT_EQ(*static_cast<const T *>(p), v); }
  static void expect_omni(const CORBA::Any &a, T v) {
    T got{};
    ASSERT_TRUE(a >>= got);
    EXPECT_EQ(got, v);
  }
};
// IntegerCodec passes the same T to both sides, and omniORB's insertion operator picks the
// TypeCode from the C++ type. If these types differed, the insertion could become ambiguous or
// choose another overload.
static_assert(std::is_same_v<CORBA::Long, int32_t> && std::is_same_v<CORBA::ULong, uint32_t> &&
              std::is_same_v<CORBA::Short, int16_t>);
template <>
struct Codec<int32_t> : IntegerCodec<int32_t, &TC_long, &CORBA::_tc_long> {};
template <>
struct Codec<uint32_t> : IntegerCodec<uint32_t, &TC_ulong, &CORBA::_tc_ulong> {};
template <>
struct Codec<int16_t> : IntegerCodec<int16_t, &TC_short, &CORBA::_tc_short> {};

template <>
struct Codec<bool> {
  static const rt_typecode *tolva_tc(const auto &) { return &TC_boolean; }
  static CORBA::TypeCode_ptr omni_tc(const auto &) { return CORBA::_tc_boolean; }
  // Stored as one byte, the size expect_tolva reads back.
  static void *tolva_value(bool v) { return heap_value(uint8_t(v ? 1 : 0)); }
  // The C++ mapping does not promise that Boolean, Octet and Char are distinct types, so an any
  // takes booleans through the from_boolean and to_boolean wrappers.
  static void omni_insert(CORBA::Any &a, bool v) { a <<= CORBA::Any::from_boolean(v); }
  static void expect_tolva(const void *p, bool v) {
    EXPECT_EQ(*static_cast<const uint8_t *>(p), v ? 1 : 0);
  }
  static void expect_omni(const CORBA::Any &a, bool v) {
    CORBA::Boolean got = 2;
    ASSERT_TRUE(a >>= CORBA::Any::to_boolean(got));
    EXPECT_EQ(got, v ? 1 : 0);
  }
};

// Octet sequences under their alias names; S is the omniORB class.
template <class V, class S, rt_typecode *TolvaTc, const CORBA::TypeCode_ptr *OmniTc>
struct OctetsCodec {
  static const rt_typecode *tolva_tc(const auto &) { return TolvaTc; }
  static CORBA::TypeCode_ptr omni_tc(const auto &) { return *OmniTc; }
  // Two allocations result: the block for the rt_seq itself and, unless the list is empty, the
  // buffer it points to.
  static void *tolva_value(const V &v) { return heap_value(tolva_octets(v.bytes)); }
  static void omni_insert(CORBA::Any &a, const V &v) {
    // S selects the generated insertion operator and so the alias TypeCode, which expect_omni_any
    // compares down to its name.
    S seq;
    seq.length(static_cast<CORBA::ULong>(v.bytes.size()));
    for (size_t i = 0; i < v.bytes.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = v.bytes[i];
    a <<= seq;
  }
  static void expect_tolva(const void *p, const V &v) {
    expect_tolva_octets(*static_cast<const rt_seq *>(p), v.bytes);
  }
  static void expect_omni(const CORBA::Any &a, const V &v) {
    const S *seq = nullptr;
    ASSERT_TRUE(a >>= seq);
    ASSERT_EQ(seq->length(), v.bytes.size());
    for (CORBA::ULong i = 0; i < seq->length(); ++i) EXPECT_EQ((*seq)[i], v.bytes[i]) << i;
  }
};
template <>
struct Codec<OctetList> : OctetsCodec<OctetList, ZEL_Types::OctetList, &rt_tc_OctetList,
                                      &ZEL_Types::_tc_OctetList> {};
template <>
struct Codec<StreamKey>
    : OctetsCodec<StreamKey, ZEL_Tolva2::StreamKey, &TC_ZEL_Tolva2__sequence_octet_StreamKey,
                  &ZEL_Tolva2::_tc_StreamKey> {};

template <>
struct Codec<StringList> {
  static const rt_typecode *tolva_tc(const auto &) { return &rt_tc_StringList; }
  static CORBA::TypeCode_ptr omni_tc(const auto &) { return ZEL_Types::_tc_StringList; }
  static void *tolva_value(const StringList &v) {
    rt_seq seq{};
    // rt_seq_add is given the address and size of the pointer, so the sequence stores the pointer
    // and becomes the owner of the duplicated text. With no texts the sequence stays zeroed but
    // still gets its own heap block.
    for (const std::string &t : v.texts) {
      char *text = rt_strdup(t.c_str());
      rt_seq_add(&seq, &text, sizeof text);
    }
    return heap_value(seq);
  }
  static void omni_insert(CORBA::Any &a, const StringList &v) {
    ZEL_Types::StringList seq;
    seq.length(static_cast<CORBA::ULong>(v.texts.size()));
    // Assigning a const char * to a string element duplicates the text. A plain char * would be
    // taken over and freed by the sequence, which must not happen to memory of a std::string.
    for (size_t i = 0; i < v.texts.size(); ++i)
      seq[static_cast<CORBA::ULong>(i)] = v.texts[i].c_str();
    a <<= seq;
  }
  static void expect_tolva(const void *p, const StringList &v) {
    const rt_seq &seq = *static_cast<const rt_seq *>(p);
    ASSERT_EQ(seq.length, v.texts.size());
    auto *texts = static_cast<char *const *>(seq.buffer);
    for (uint32_t i = 0; i < seq.length; ++i) {
      ASSERT_NE(texts[i], nullptr) << i;
      EXPECT_EQ(std::string(texts[i]), v.texts[i]) << i;
    }
  }
  static void expect_omni(const CORBA::Any &a, const StringList &v) {
    const ZEL_Types::StringList *seq = nullptr;
    ASSERT_TRUE(a >>= seq);
    ASSERT_EQ(seq->length(), v.texts.size());
    for (CORBA::ULong i = 0; i < seq->length(); ++i)
      EXPECT_EQ(std::string((*seq)[i].in()), v.texts[i]) << i;
  }
};

template <>
struct Codec<Nested> {
  static const rt_typecode *tolva_tc(const auto &) { return kProperties; }
  static CORBA::TypeCode_ptr omni_tc(const auto &) { return ZEL_Tolva2::_tc_Properties; }
  static void *tolva_value(const Nested &v) { return heap_value(tolva_properties(v.entries)); }
  static void omni_insert(CORBA::Any &a, const Nested &v) {
    // Allocated on the heap because the pointer form of the insertion takes ownership. Inserting
    // by reference would copy the list and the anys inside it, which fails later if one of them
    // holds a nil reference.
    auto *list = new ZEL_Tolva2::Properties;
    omni_fill(*list, v.entries);
    a <<= list;  // the any takes it over
  }
  static void expect_tolva(const void *p, const Nested &v) {
    expect_tolva_properties(*static_cast<const rt_seq *>(p), v.entries);
  }
  static void expect_omni(const CORBA::Any &a, const Nested &v) {
    const ZEL_Tolva2::Properties *list = nullptr;
    ASSERT_TRUE(a >>= list);
    expect_omni_properties(*list, v.entries);
  }
};

template <>
struct Codec<ObjRef> {
  // The flag alone decides. The entry "foreign" has a type id of another interface and still maps
  // to TC_Object; its type id is compared separately in expect_tolva.
  static const rt_typecode *tolva_tc(const ObjRef &v) {
    return v.repeater ? &TC_ZEL_Tolva2_Repeater : &TC_Object;
  }
  // The TypeCode expected in what Tolva wrote, since expect_omni_any is run on the output of
  // tolva_encode. That is why a foreign interface is expected as Object here, although omni_insert
  // gives it the TypeCode of its own id.
  static CORBA::TypeCode_ptr omni_tc(const ObjRef &v) {
    return v.repeater ? ZEL_Tolva2::_tc_Repeater : CORBA::_tc_Object;
  }
  static void *tolva_value(const ObjRef &v) {
    // The nil reference is a null pointer inside the heap block. The any's value pointer is still
    // non-null, which expect_tolva_any insists on.
    rt_Object object = nullptr;
    if (!v.nil()) {
      // Zeroed memory makes profiles a valid empty sequence for rt_seq_add to extend.
      object = static_cast<rt_object *>(rt_calloc(1, sizeof(rt_object)));
      object->type_id = rt_strdup(v.type_id.c_str());
      for (const Profile &p : v.profiles) {
        rt_tagged_profile profile{p.tag, tolva_octets(p.data)};
        rt_seq_add(&object->profiles, &profile, sizeof profile);
      }
    }
    return heap_value(object);
  }
  // Inserted as a plain Object, omniORB gives the any the TypeCode of the
  // reference's own type id, as a peer would.
  static void omni_insert(CORBA::Any &a, const ObjRef &v) {
    // The _var releases the reference at the end of the function; the insertion below keeps its
    // own duplicate.
    CORBA::Object_var object =
        v.nil() ? CORBA::Object::_nil() : g_orb->string_to_object(ior_text(v).c_str());
    a <<= object.in();
  }
  static void expect_tolva(const void *p, const ObjRef &v) {
    const rt_object *object = *static_cast<const rt_Object *>(p);
    // The nil case must return before the member checks, which would dereference a null object.
    if (v.nil()) {
      EXPECT_EQ(object, nullptr) << "the nil reference";
      return;
    }
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->type_id, nullptr);
    EXPECT_EQ(std::string(object->type_id), v.type_id);
    ASSERT_EQ(object->profiles.length, v.profiles.size());
    auto *profiles = static_cast<const rt_tagged_profile *>(object->profiles.buffer);
    for (size_t i = 0; i < v.profiles.size(); ++i) {
      SCOPED_TRACE("profile " + std::to_string(i));
      EXPECT_EQ(profiles[i].tag, v.profiles[i].tag);
      expect_tolva_octets(profiles[i].data, v.profiles[i].data);
    }
  }
  static void expect_omni(const CORBA::Any &a, const ObjRef &v) {
    CORBA::Object_var object;
    // An object extracted through to_object is the caller's to release, which the _var does.
    ASSERT_TRUE(a >>= CORBA::Any::to_object(object.out()));
    if (v.nil()) {
      EXPECT_TRUE(CORBA::is_nil(object.in())) << "the nil reference";
      return;
    }
    ASSERT_FALSE(CORBA::is_nil(object.in()));
    // omniORB writes the reference out again from what it decoded.
    CORBA::String_var text = g_orb->object_to_string(object.in());
    // One text comparison covers the type id, the profile order, the tags and each profile byte,
    // including the second profile that is carried opaquely.
    EXPECT_EQ(std::string(text.in()), ior_text(v));
  }
};

template <class F>
auto visit_codec(const Value &v, F &&f) {
  // Passes an empty Codec object whose type tells the generic lambda which static functions to
  // call. std::visit needs f to return the same type for each alternative.
  return std::visit(
      [&](const auto &x) { return f(Codec<std::decay_t<decltype(x)>>{}, x); }, v);
}

// ---- values of either side and their checks --------------------------------

std::string describe(CORBA::TypeCode_ptr tc) {
  std::string text = "kind " + std::to_string(static_cast<int>(tc->kind()));
  switch (tc->kind()) {
    // id() and name() raise BadKind for kinds that have neither, such as tk_long, and that
    // exception would hide the mismatch being reported. For other kinds the number must do.
    case CORBA::tk_objref:
    case CORBA::tk_struct:
    case CORBA::tk_alias:
    case CORBA::tk_except:
      text += std::string(" id '") + tc->id() + "' name '" + tc->name() + "'";
      break;
    default:
      break;
  }
  return text;
}

std::string describe(const rt_typecode *tc) {
  // Runs while a failure message is built, so it copes with a missing TypeCode and, further down,
  // with a null type_id.
  if (tc == nullptr) return "no TypeCode";
  tc = rt_tc_complete(tc);
  return "kind " + std::to_string(tc->tc_kind) + " id '" + (tc->type_id ? tc->type_id : "") +
         "'";
}

// The caller owns the heap value in the result and releases it through TC_any, alone or as part of
// a property list.
rt_any tolva_any(const Value &v) {
  return visit_codec(v, [](auto codec, const auto &x) {
    return rt_any{codec.tolva_tc(x), codec.tolva_value(x)};
  });
}

// In place: omniORB 4.2 cannot marshal a copy of an any that holds a nil
// reference, so omniORB values are never copied here.
void omni_insert(CORBA::Any &a, const Value &v) {
  visit_codec(v, [&](auto codec, const auto &x) { codec.omni_insert(a, x); });
}

void expect_tolva_any(const rt_any &a, const Value &v) {
  // The TypeCode is compared before the value is looked at, because expect_tolva casts the untyped
  // pointer to the layout of the expected type. A failed ASSERT leaves the lambda, so a value of
  // another type is never read through that cast.
  visit_codec(v, [&](auto codec, const auto &x) {
    ASSERT_NE(a.type, nullptr);
    ASSERT_TRUE(rt_typecode_equal(a.type, nullptr, codec.tolva_tc(x)))
        << "decoded " << describe(a.type) << ", expected " << describe(codec.tolva_tc(x));
    ASSERT_NE(a.value, nullptr);
    codec.expect_tolva(a.value, x);
  });
}

void expect_omni_any(const CORBA::Any &a, const Value &v) {
  // a.type() hands out a reference of its own, which the _var releases. As on the Tolva side, a
  // TypeCode mismatch ends the check before the extraction.
  visit_codec(v, [&](auto codec, const auto &x) {
    CORBA::TypeCode_var tc = a.type();
    // equal(), not equivalent(): ids, names and member names must all match.
    ASSERT_TRUE(tc->equal(codec.omni_tc(x)))
        << "decoded " << describe(tc.in()) << ", expected " << describe(codec.omni_tc(x));
    codec.expect_omni(a, x);
  });
}

// Recurses through tolva_any and Codec<Nested>::tolva_value. The sample reaches three levels: the
// top list, "nested", and "inner.nested" with the entry "deep". Each property is added by shallow
// copy, so freeing the outermost list with kProperties releases the whole tree.
rt_seq tolva_properties(const Entries &entries) {
  rt_seq list{};
  for (const Entry &e : entries) {
    ZEL_Tolva2_Property p{rt_strdup(e.key.c_str()), tolva_any(e.value)};
    rt_seq_add(&list, &p, sizeof p);
  }
  return list;
}

void expect_tolva_properties(const rt_seq &list, const Entries &entries) {
  // Guards the indexing below. For an empty list the buffer may be null, and the loop does not
  // touch it.
  ASSERT_EQ(list.length, entries.size());
  auto *p = static_cast<const ZEL_Tolva2_Property *>(list.buffer);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Traces stack up through nested lists, so a failure at "deep" in the sample names entry 14
    // 'nested', entry 1 'inner.nested' and entry 0 'deep'.
    SCOPED_TRACE("entry " + std::to_string(i) + " '" + entries[i].key + "'");
    ASSERT_NE(p[i].key, nullptr);
    EXPECT_EQ(std::string(p[i].key), entries[i].key);
    expect_tolva_any(p[i].value, entries[i].value);
  }
}

void omni_fill(ZEL_Tolva2::Properties &list, const Entries &entries) {
  // The list gets its full length first, so that each any exists at its final place and
  // omni_insert can fill it without a copy.
  list.length(static_cast<CORBA::ULong>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    list[static_cast<CORBA::ULong>(i)].key = entries[i].key.c_str();
    omni_insert(list[static_cast<CORBA::ULong>(i)].value, entries[i].value);
  }
}

void expect_omni_properties(const ZEL_Tolva2::Properties &list, const Entries &entries) {
  ASSERT_EQ(list.length(), entries.size());
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + " '" + entries[i].key + "'");
    EXPECT_EQ(std::string(list[i].key.in()), entries[i].key);
    expect_omni_any(list[i].value, entries[i].value);
  }
}

// ---- the two codecs ----------------------------------------------------------

Bytes tolva_encode(const rt_typecode *tc, void *value) {
  rt_buffer *buf = rt_encode_buffer_new();
  // rt_marshal_item serves both directions: the kind of buffer decides whether value is read or
  // written. That is why value is not const here.
  int32_t error = rt_marshal_item(buf, tc, value);
  // EXPECT and not ASSERT: the function returns a value, and the buffer must be freed even after
  // an error.
  EXPECT_EQ(error, RT_CODEC_OK) << rt_codec_strerror(error);
  Bytes bytes(buf->bytes, buf->bytes + buf->count);
  rt_buffer_free(buf);
  EXPECT_FALSE(bytes.empty());
  if (!bytes.empty()) {
    EXPECT_EQ(bytes[0], 1) << "an encode buffer writes little-endian";
  }
  return bytes;
}

// value must be zeroed; the result is the buffer's error code.
int32_t tolva_decode(const Bytes &bytes, const rt_typecode *tc, void *value) {
  // The buffer is freed before the callers inspect the value, so a decoded value must not point
  // into it.
  rt_buffer *buf = rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(bytes.size()));
  int32_t error = rt_marshal_item(buf, tc, value);
  rt_buffer_free(buf);
  return error;
}

enum class Order { kLittle, kBig };
// Used where omniORB writes and Tolva reads. The opposite direction has one order, because
// tolva_encode produces little-endian bytes.
constexpr Order kOrders[] = {Order::kLittle, Order::kBig};
const char *order_name(Order o) { return o == Order::kLittle ? "little-endian" : "big-endian"; }

// An encapsulation that omniORB writes in the given byte order.
template <class F>
Bytes omni_encode(Order order, F &&marshal) {
  if (order == Order::kLittle) {
    Bytes bytes = omni_encapsulation(marshal);
    // Also confirms that the host is little-endian, since the stream writes host order. at()
    // throws on an empty result instead of reading past the end.
    EXPECT_EQ(bytes.at(0), 1);
    return bytes;
  }
  // omniORB's encapsulation stream always writes the host order, so the
  // big-endian one is a memory stream told to swap, led by its order octet.
  // omniORB copies the encapsulations of complex TypeCodes as it first built
  // them (little-endian here), so such a stream mixes both orders: each
  // encapsulation must be read in the order its own first octet gives.
  cdrMemoryStream s(0u, CORBA::Boolean(1));
  // The argument names the wanted order, 0 for big-endian, and must agree with the order octet
  // written next.
  s.setByteSwapFlag(CORBA::Boolean(0));
  // Written into the same stream before the value so that alignment counts from this octet, as in
  // an encapsulation: a following four-byte count lands at offset 4, not 0.
  s.marshalOctet(0);
  marshal(s);
  const auto *p = static_cast<const uint8_t *>(s.bufPtr());
  return Bytes(p, p + s.bufSize());
}

// Runs unmarshal over bytes in omniORB and checks that it used them all.
template <class F>
void omni_decode(const Bytes &bytes, F &&unmarshal) {
  try {
    cdrEncapsulationStream s(bytes.data(), static_cast<CORBA::ULong>(bytes.size()),
                             CORBA::Boolean(1));
    unmarshal(s);
    // Asks whether one more byte could be read; true would mean that the encoding is longer than
    // the value. It has to come after unmarshal, and it still runs when an ASSERT inside the
    // lambda has failed, because that leaves just the lambda.
    EXPECT_FALSE(s.checkInputOverrun(1, 1)) << "bytes left after the value\n" << hexdump(bytes);
  } catch (const CORBA::SystemException &e) {
    // The minor string can be null when omniORB has no name for the code, and streaming a null
    // pointer must be avoided.
    const char *minor = e.NP_minorString();
    ADD_FAILURE() << "omniORB rejects the encoding: " << e._name() << " ("
                  << (minor ? minor : "no minor code") << ")\n"
                  << hexdump(bytes);
  }
}

// ---- the cases ---------------------------------------------------------------

struct ListCase {
  const char *name;
  Entries entries;
};

std::vector<ListCase> list_cases() {
  return {{"every kind of value", sample_entries()},
          {"empty list", {}},
          {"one string", {{"msid", std::string("1234.5")}}}};
}

TEST(OmniReadsTolva, Properties) {
  for (const ListCase &c : list_cases()) {
    SCOPED_TRACE(c.name);
    Owned<rt_seq> list(kProperties, tolva_properties(c.entries));
    Bytes bytes = tolva_encode(kProperties, &list.value);
    omni_decode(bytes, [&](cdrStream &s) {
      ZEL_Tolva2::Properties decoded;
      // On a cdrStream omniORB's operators point the other way round from iostreams: <<= reads the
      // value from the stream, and >>= writes it there.
      decoded <<= s;
      expect_omni_properties(decoded, c.entries);
    });
  }
}

TEST(TolvaReadsOmni, Properties) {
  for (const ListCase &c : list_cases()) {
    for (Order order : kOrders) {
      SCOPED_TRACE(std::string(c.name) + ", " + order_name(order));
      ZEL_Tolva2::Properties source;
      omni_fill(source, c.entries);
      Bytes bytes = omni_encode(order, [&](cdrStream &s) { source >>= s; });
      // A fresh zeroed value for each byte order, released at the end of the round even if the
      // ASSERT below returns.
      Owned<rt_seq> decoded(kProperties);
      int32_t error = tolva_decode(bytes, kProperties, &decoded.value);
      ASSERT_EQ(error, RT_CODEC_OK) << rt_codec_strerror(error) << "\n" << hexdump(bytes);
      expect_tolva_properties(decoded.value, c.entries);
    }
  }
}

// The smallest encodings are fixed by the standard, whoever writes them.
TEST(CrossCheck, EmptyPropertiesEncodeAlike) {
  // The order octet 1, three bytes of padding up to offset 4, then the four-byte count 0.
  const Bytes empty = {1, 0, 0, 0, 0, 0, 0, 0};
  Owned<rt_seq> list(kProperties);
  EXPECT_EQ(tolva_encode(kProperties, &list.value), empty);
  ZEL_Tolva2::Properties source;
  EXPECT_EQ(omni_encode(Order::kLittle, [&](cdrStream &s) { source >>= s; }), empty);
}

TEST(CrossCheck, PropertiesListBothWays) {
  std::vector<Entries> lists;
  // The empty list comes second of three, so a decoder must step over a segment of length zero and
  // find the next one.
  for (const ListCase &c : list_cases()) lists.push_back(c.entries);

  rt_seq tolva_list{};
  ZEL_Tolva2::PropertiesList omni_list;
  omni_list.length(static_cast<CORBA::ULong>(lists.size()));
  for (size_t i = 0; i < lists.size(); ++i) {
    // The segment is added by shallow copy, so its buffer now belongs to tolva_list, which passes
    // it on to the Owned below. It must not be released separately.
    rt_seq segment = tolva_properties(lists[i]);
    rt_seq_add(&tolva_list, &segment, sizeof segment);
    omni_fill(omni_list[static_cast<CORBA::ULong>(i)], lists[i]);
  }
  Owned<rt_seq> list(kPropertiesList, tolva_list);

  {
    SCOPED_TRACE("omniORB reads Tolva");
    Bytes bytes = tolva_encode(kPropertiesList, &list.value);
    omni_decode(bytes, [&](cdrStream &s) {
      ZEL_Tolva2::PropertiesList decoded;
      decoded <<= s;
      ASSERT_EQ(decoded.length(), lists.size());
      for (CORBA::ULong i = 0; i < decoded.length(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        expect_omni_properties(decoded[i], lists[i]);
      }
    });
  }
  for (Order order : kOrders) {
    SCOPED_TRACE(std::string("Tolva reads omniORB, ") + order_name(order));
    Bytes bytes = omni_encode(order, [&](cdrStream &s) { omni_list >>= s; });
    Owned<rt_seq> decoded(kPropertiesList);
    int32_t error = tolva_decode(bytes, kPropertiesList, &decoded.value);
    ASSERT_EQ(error, RT_CODEC_OK) << rt_codec_strerror(error) << "\n" << hexdump(bytes);
    // Must hold before the segments are indexed.
    ASSERT_EQ(decoded.value.length, lists.size());
    auto *segments = static_cast<const rt_seq *>(decoded.value.buffer);
    for (size_t i = 0; i < lists.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      expect_tolva_properties(segments[i], lists[i]);
    }
  }
}

// A lone any: the TypeCode is at the top of the encapsulation, not inside a
// structure.
TEST(CrossCheck, LoneAnyBothWays) {
  for (const Entry &e : sample_entries()) {
    SCOPED_TRACE("value of '" + e.key + "'");
    Owned<rt_any> any(&TC_any, tolva_any(e.value));
    // With no key in front, the TypeCode kind sits at offset 4 for each value, a position that
    // differs from that in a list.
    Bytes bytes = tolva_encode(&TC_any, &any.value);
    omni_decode(bytes, [&](cdrStream &s) {
      CORBA::Any decoded;
      decoded <<= s;
      expect_omni_any(decoded, e.value);
    });

    CORBA::Any source;
    omni_insert(source, e.value);
    for (Order order : kOrders) {
      SCOPED_TRACE(order_name(order));
      Bytes omni_bytes = omni_encode(order, [&](cdrStream &s) { source >>= s; });
      Owned<rt_any> decoded(&TC_any);
      int32_t error = tolva_decode(omni_bytes, &TC_any, &decoded.value);
      ASSERT_EQ(error, RT_CODEC_OK) << rt_codec_strerror(error) << "\n" << hexdump(omni_bytes);
      expect_tolva_any(decoded.value, e.value);
    }
  }
}

// ---- TypeCode indirection ----------------------------------------------------

// TolvaCrossCheck::PropertiesPair, registered with the runtime so that the
// codec can decode it.
struct PairValue {
  // The members follow the order of pair_params, and the test casts the decoded block to this
  // struct, so the order here and there must change together.
  rt_seq first;
  rt_seq second;
};
// The struct name, then a name and a type per member: 1 + 2 * 2 = 5 parameters, the count given in
// TC_PropertiesPair. Both members share kProperties, and this repeated type is what makes omniORB
// write an indirection.
rt_tc_param pair_params[] = {{.text = "TolvaCrossCheck::PropertiesPair"},
                             {.text = "first"},
                             {.tc = kProperties},
                             {.text = "second"},
                             {.tc = kProperties}};
rt_typecode TC_PropertiesPair = {"TolvaCrossCheck::PropertiesPair",
                                 RT_TC_COMPLETE,
                                 RT_TK_STRUCT,
                                 sizeof(PairValue),
                                 nullptr,
                                 5,
                                 pair_params};
// The entry with an empty name and a null TypeCode ends the table.
rt_repo_entry pair_entries[] = {
    {{.name = "TolvaCrossCheck::PropertiesPair"}, {.tc = &TC_PropertiesPair}},
    {{.name = ""}, {.tc = nullptr}}};
// Brings in the repository of the module that the members' type comes from; the null entry ends
// the list.
rt_repo_word pair_includes[] = {{.repo = &Tolva2_type_repository}, {.repo = nullptr}};
rt_type_repository pair_repository = {pair_entries, pair_includes};

// Offsets of the indirection markers (kind 0xffffffff) at 4-aligned offsets.
std::vector<size_t> indirections(const Bytes &bytes) {
  // A marker is followed by a four-byte offset, so one at 40 counts only if 48 bytes exist. Four
  // 0xff bytes read the same in either order, and nested encapsulations start after a four-byte
  // length, so the alignment holds inside them too. A plain value of 0xffffffff would also match,
  // but the test below has none.
  std::vector<size_t> found;
  for (size_t i = 4; i + 8 <= bytes.size(); i += 4)
    if (bytes[i] == 0xff && bytes[i + 1] == 0xff && bytes[i + 2] == 0xff && bytes[i + 3] == 0xff)
      found.push_back(i);
  return found;
}

// omniORB writes the second of two members of one type as an indirection to
// the first; the decoder must follow it and then resume after it.
TEST(TolvaReadsOmni, TypeCodeIndirection) {
  // The two members differ in length and content, so mixing them up or decoding one twice would
  // show.
  const Entries first = {{"a", int32_t(1)}, {"nested", Nested{{{"b", std::string("bee")}}}}};
  const Entries second = {{"c", true}};
  // On the heap because the insertion below takes the pointer over; the test must not delete it.
  auto *pair = new TolvaCrossCheck::PropertiesPair;
  omni_fill(pair->first, first);
  omni_fill(pair->second, second);
  ZEL_Tolva2::Properties source;
  source.length(2);
  source[0].key = "pair";
  source[0].value <<= pair;
  source[1].key = "after";
  // The cast picks the insertion operator for a CORBA long. This entry follows the pair so that a
  // decoder which resumes at the wrong offset fails here.
  source[1].value <<= CORBA::Long(7);

  for (Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    Bytes bytes = omni_encode(order, [&](cdrStream &s) { source >>= s; });
    // Without an indirection in the bytes, the rest of the test would pass and prove nothing about
    // following one.
    ASSERT_FALSE(indirections(bytes).empty()) << "omniORB wrote no indirection\n" << hexdump(bytes);

    Owned<rt_seq> decoded(kProperties);
    int32_t error = tolva_decode(bytes, kProperties, &decoded.value);
    ASSERT_EQ(error, RT_CODEC_OK) << rt_codec_strerror(error) << "\n" << hexdump(bytes);
    ASSERT_EQ(decoded.value.length, 2u);
    auto *p = static_cast<const ZEL_Tolva2_Property *>(decoded.value.buffer);
    EXPECT_STREQ(p[0].key, "pair");
    // Has to hold before the value is cast to PairValue.
    ASSERT_TRUE(rt_typecode_equal(p[0].value.type, nullptr, &TC_PropertiesPair))
        << describe(p[0].value.type);
    ASSERT_NE(p[0].value.value, nullptr);
    const auto *value = static_cast<const PairValue *>(p[0].value.value);
    {
      SCOPED_TRACE("first");
      expect_tolva_properties(value->first, first);
    }
    {
      SCOPED_TRACE("second, reached through the indirection");
      expect_tolva_properties(value->second, second);
    }
    EXPECT_STREQ(p[1].key, "after");
    expect_tolva_any(p[1].value, int32_t(7));
  }
}

// A peer may put a value of a type we do not know in a list; decoding then
// fails as a whole and leaves nothing behind.
TEST(TolvaReadsOmni, UnknownTypeIsRefused) {
  // The known entry comes first, so one property has already been decoded when the unknown type is
  // met. The zero length and null buffer below show that this partial result was dropped.
  ZEL_Tolva2::Properties source;
  source.length(2);
  source[0].key = "known";
  source[0].value <<= "text";
  source[1].key = "unknown";
  // This type is absent from pair_repository, which adds PropertiesPair alone.
  source[1].value <<= TolvaCrossCheck::Unregistered{3};
  for (Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    Bytes bytes = omni_encode(order, [&](cdrStream &s) { source >>= s; });
    Owned<rt_seq> decoded(kProperties);
    EXPECT_EQ(tolva_decode(bytes, kProperties, &decoded.value), RT_CODEC_UNKNOWN_TYPE);
    EXPECT_EQ(decoded.value.length, 0u);
    EXPECT_EQ(decoded.value.buffer, nullptr);
  }
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The runtime is initialised first, then the pair type is registered, which the indirection test
  // needs for decoding. Both steps come before RUN_ALL_TESTS.
  tolva_init();
  // The array carries no count; rt_null_type_repository marks its end.
  const rt_type_repository *const repositories[] = {&pair_repository, &rt_null_type_repository};
  rt_register_types(repositories);
  // Comes after InitGoogleTest, which removes its own flags from argv, so omniORB sees what is
  // left.
  g_orb = CORBA::ORB_init(argc, argv);
  // Kept in a variable so that the ORB can be shut down before the process returns the test
  // result. destroy() ends the ORB, and release() then gives up the reference held in g_orb.
  int result = RUN_ALL_TESTS();
  g_orb->destroy();
  CORBA::release(g_orb);
  return result;
}
