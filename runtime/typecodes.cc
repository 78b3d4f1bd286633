// runtime/typecodes.cc - the standard TypeCode records, completion of
// pending records, TypeCode equality and the C layout of values.
#include <zel/codec.h>
#include <zel/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/internal.h"

using std::string_view;

extern "C" {

// Visibility comes from the declaration in the header.
const uint32_t rt_any_bound_zero = 0;

// The value size comes from the C type. alignment_at later derives the alignment of most
// primitives from that size, so TC_long, built on int32_t, gets 4 for both.
#define ZEL_PRIMITIVE_TC(name, id, kind, ctype) \
  ZEL_API rt_typecode name = {id, RT_TC_COMPLETE, kind, sizeof(ctype), nullptr, 0, nullptr}

// TC_null and TC_void are written out because there is no C type to take a size from. Their size
// of 0 makes tc_member_offset add nothing for such a member.
ZEL_API rt_typecode TC_null = {"null", RT_TC_COMPLETE, RT_TK_NULL, 0, nullptr, 0, nullptr};
ZEL_API rt_typecode TC_void = {"void", RT_TC_COMPLETE, RT_TK_VOID, 0, nullptr, 0, nullptr};
ZEL_PRIMITIVE_TC(TC_short, "short", RT_TK_SHORT, int16_t);
ZEL_PRIMITIVE_TC(TC_long, "long", RT_TK_LONG, int32_t);
ZEL_PRIMITIVE_TC(TC_ushort, "ushort", RT_TK_USHORT, uint16_t);
ZEL_PRIMITIVE_TC(TC_ulong, "ulong", RT_TK_ULONG, uint32_t);
ZEL_PRIMITIVE_TC(TC_longlong, "longlong", RT_TK_LONGLONG, int64_t);
ZEL_PRIMITIVE_TC(TC_ulonglong, "ulonglong", RT_TK_ULONGLONG, uint64_t);
ZEL_PRIMITIVE_TC(TC_float, "float", RT_TK_FLOAT, float);
ZEL_PRIMITIVE_TC(TC_double, "double", RT_TK_DOUBLE, double);
ZEL_PRIMITIVE_TC(TC_boolean, "boolean", RT_TK_BOOLEAN, uint8_t);
ZEL_PRIMITIVE_TC(TC_char, "char", RT_TK_CHAR, char);
ZEL_PRIMITIVE_TC(TC_octet, "octet", RT_TK_OCTET, uint8_t);
ZEL_PRIMITIVE_TC(TC_any, "any", RT_TK_ANY, rt_any);
ZEL_PRIMITIVE_TC(TC_string, "string", RT_TK_STRING, char *);

#undef ZEL_PRIMITIVE_TC

}  // extern "C"

namespace {

// Slot 0 of an object or structure record holds its name as text.
rt_tc_param object_params[] = {{.text = "Object"}};

// A sequence has its element type in slot 0 and a pointer to its bound in slot 1; tc_element and
// bound_of read those slots by position.
rt_tc_param octet_list_params[] = {{.tc = &TC_octet}, {.bound = &rt_any_bound_zero}};
rt_tc_param string_list_params[] = {{.tc = &TC_string}, {.bound = &rt_any_bound_zero}};
rt_tc_param msg_context_params[] = {{.tc = &TC_any}, {.bound = &rt_any_bound_zero}};

// A structure has its name in slot 0, then a name and a type for each member. These 9 slots give
// (9 - 1) / 2 = 4 members. The order matters, because tc_member_offset works out the C layout by
// walking the pairs from the front.
rt_tc_param xopen_entry_params[] = {
    {.text = "ZEL_Types::XOpenMessageEntry"},
    {.text = "catalog"},      {.tc = &TC_string},
    {.text = "default_text"}, {.tc = &TC_string},
    {.text = "number"},       {.tc = &TC_long},
    {.text = "arguments"},    {.tc = &TC_any},
};

// Only the address of a record defined further down is needed here, so tables and records can
// refer to each other in either order.
rt_tc_param xopen_message_params[] = {{.tc = &rt_tc_XOpenMessageEntry},
                                      {.bound = &rt_any_bound_zero}};

// 15 slots, hence 7 members. A new member needs both its slots, in the position it has in the C
// structure.
rt_tc_param exception_params[] = {
    {.text = "ZEL_Types::Exception"},
    {.text = "type_name"},   {.tc = &TC_string},
    {.text = "catalog"},     {.tc = &TC_string},
    {.text = "key"},         {.tc = &TC_long},
    {.text = "default_msg"}, {.tc = &TC_string},
    {.text = "time_stamp"},  {.tc = &TC_long},
    {.text = "msg_context"}, {.tc = &rt_tc_MsgContext},
    {.text = "emsg"},        {.tc = &rt_tc_XOpenMessage},
};

// Takes the array by reference so that N is deduced. A bare pointer does not compile, and the
// count in a record follows its table when slots are added.
template <std::size_t N>
constexpr int32_t count_of(const rt_tc_param (&)[N]) {
  return static_cast<int32_t>(N);
}

}  // namespace

extern "C" {

// Marked complete from the start, so rt_tc_complete returns the standard records at its first test
// and never takes the lock for them.
ZEL_API rt_typecode TC_Object = {"Object", RT_TC_COMPLETE, RT_TK_OBJREF, sizeof(rt_Object),
                                 rt_code_object, count_of(object_params), object_params};

// The value size is that of rt_seq whatever the element is; the element type shows only in the
// parameters.
ZEL_API rt_typecode rt_tc_OctetList = {"ZEL_Types::OctetList", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                                       sizeof(rt_seq), rt_code_placeholder,
                                       count_of(octet_list_params), octet_list_params};
ZEL_API rt_typecode rt_tc_StringList = {"ZEL_Types::StringList", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                                        sizeof(rt_seq), rt_code_placeholder,
                                        count_of(string_list_params), string_list_params};
ZEL_API rt_typecode rt_tc_MsgContext = {"ZEL_Types::MsgContext", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                                        sizeof(rt_seq), rt_code_placeholder,
                                        count_of(msg_context_params), msg_context_params};
// sizeof brings in the compiler's tail padding, which tc_member_offset does not add after the last
// member.
ZEL_API rt_typecode rt_tc_XOpenMessageEntry = {
    "ZEL_Types::XOpenMessageEntry", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(rt_xopen_entry),
    nullptr, count_of(xopen_entry_params), xopen_entry_params};
ZEL_API rt_typecode rt_tc_XOpenMessage = {
    "ZEL_Types::XOpenMessage", RT_TC_COMPLETE, RT_TK_SEQUENCE, sizeof(rt_seq),
    rt_code_placeholder, count_of(xopen_message_params), xopen_message_params};
ZEL_API rt_typecode rt_tc_Exception = {"ZEL_Types::Exception", RT_TC_COMPLETE, RT_TK_STRUCT,
                                       sizeof(rt_exception), nullptr,
                                       count_of(exception_params), exception_params};

}  // extern "C"

// ---- completion --------------------------------------------------------------

namespace {

// std::atomic_ref needs a non-const object here, hence the cast, even for plain loads.
// rt_tc_complete stores through it only while a record is still pending, so constant records are
// not written.
std::atomic_ref<int32_t> state_of(const rt_typecode *tc) {
  // Pending records live in writable data: their initialisers fill them in.
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(tc->init_state));
}

// Recursive because an initialiser runs with the lock held and may complete further records on the
// same thread; a plain mutex would deadlock there.
std::recursive_mutex &completion_mutex() {
  // A local static is built on first use, so completion also works when called during static
  // initialisation.
  static std::recursive_mutex mutex;
  return mutex;
}

// Records whose initialiser is running on this thread: an initialiser that
// reads its own record (or one in a cycle of records) must not start over.
thread_local std::vector<const rt_typecode *> completing;

}  // namespace

// Fills in a pending record in place by running its initialiser, and returns the same pointer it
// was given, null included. One lock serves all records. Inside a cycle the returned record can
// still be pending, so an initialiser must not count on the fields of a record that is being
// completed further up its own call chain.
extern "C" ZEL_API const rt_typecode *rt_tc_complete(const rt_typecode *tc) {
  // The acquire load pairs with the release store below: a thread that reads the state stored
  // there also sees what the initialiser wrote before it.
  if (tc == nullptr || state_of(tc).load(std::memory_order_acquire) != RT_TC_PENDING) return tc;
  std::lock_guard lock(completion_mutex());
  // Another thread may have completed the record while this one waited for the lock. The mutex
  // already orders the two threads, so a relaxed load is enough.
  if (state_of(tc).load(std::memory_order_relaxed) != RT_TC_PENDING) return tc;
  // If the initialiser of A completes B and that of B asks for A again, A is found in the list and
  // handed back as it stands, which ends the recursion.
  if (std::find(completing.begin(), completing.end(), tc) != completing.end()) return tc;
  // While a record is pending, slot 0 holds its initialiser instead of a name or type. The pointer
  // is copied out before the call, so the initialiser is free to replace the parameters.
  rt_init_fn init = (tc->param_count > 0 && tc->params != nullptr) ? tc->params[0].init : nullptr;
  completing.push_back(tc);
  // The destructor takes the record off the list even when the initialiser throws. Nested calls
  // push and pop in strict order, so the last entry is this call's own.
  struct Pop {
    ~Pop() { completing.pop_back(); }
  } pop;
  if (init != nullptr) init();
  // The initialiser is expected to mark the record itself; one that forgets
  // must still run only once.
  if (state_of(tc).load(std::memory_order_relaxed) == RT_TC_PENDING) {
    state_of(tc).store(RT_TC_DONE, std::memory_order_release);
  } else {
    std::atomic_thread_fence(std::memory_order_release);
  }
  return tc;
}

// ---- layout -----------------------------------------------------------------

namespace zel::rt {

namespace {

// Stops the recursion for a structure that contains itself through its members.
constexpr int kMaxLayoutDepth = 256;

bool is_structure(const rt_typecode *tc) {
  return tc->tc_kind == RT_TK_STRUCT || tc->tc_kind == RT_TK_EXCEPT;
}

// Kinds held as or built around pointers take pointer alignment, structures take the largest
// alignment among their members, and everything else goes by its size. The depth counts nested
// structures only.
std::size_t alignment_at(const rt_typecode *tc, int depth) {
  tc = complete(tc);
  // An absent type aligns to 1 and so adds no padding.
  if (tc == nullptr) return 1;
  switch (tc->tc_kind) {
    case RT_TK_STRING:
    case RT_TK_ANY:
    case RT_TK_OBJREF:
    case RT_TK_SEQUENCE:
    case RT_TK_TYPECODE:
      return alignof(void *);
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT: {
      std::size_t align = 1;
      if (depth >= kMaxLayoutDepth) return align;
      const uint32_t n = tc_member_count(tc);
      for (uint32_t i = 0; i < n; ++i) {
        align = std::max(align, alignment_at(tc_member_type(tc, i), depth + 1));
      }
      return align;
    }
    default:
      break;
  }
  // Rounds the size down to 1, 2, 4 or 8. A size of 0, as in TC_void, gives 1, so the result can
  // be used as a divisor in round_up.
  const int32_t size = tc->value_size;
  if (size >= 8) return 8;
  if (size >= 4) return 4;
  if (size >= 2) return 2;
  return 1;
}

// Next multiple of align at or above value: 20 with 8 gives 27 / 8 * 8 = 24, while 16 stays 16.
// align must not be 0.
std::size_t round_up(std::size_t value, std::size_t align) {
  return (value + align - 1) / align * align;
}

}  // namespace

std::size_t tc_alignment(const rt_typecode *tc) { return alignment_at(tc, 0); }

// Also the guard for the member functions below: it gives 0 for null, for other kinds and for
// missing parameters, so each index is then out of range. The division drops a name without a
// type: 4 slots count as 1 member.
uint32_t tc_member_count(const rt_typecode *tc) {
  tc = complete(tc);
  if (tc == nullptr || !is_structure(tc) || tc->param_count < 1 || tc->params == nullptr) return 0;
  return static_cast<uint32_t>((tc->param_count - 1) / 2);
}

// An index below the count proves that tc and its parameters are there. Member 0 has its name in
// slot 1, member 2 in slot 5.
const char *tc_member_name(const rt_typecode *tc, uint32_t index) {
  if (index >= tc_member_count(tc)) return nullptr;
  return tc->params[1 + 2 * index].text;
}

const rt_typecode *tc_member_type(const rt_typecode *tc, uint32_t index) {
  if (index >= tc_member_count(tc)) return nullptr;
  // Completed before it is returned, so that callers can read its kind and size.
  return complete(tc->params[2 + 2 * index].tc);
}

// Lays the members out as a C compiler would. With 8-byte pointers, XOpenMessageEntry puts catalog
// at 0, default_text at 8 and number at 16, which ends at 20; arguments is rounded up to 24.
std::size_t tc_member_offset(const rt_typecode *tc, uint32_t index) {
  const uint32_t n = std::min(index, tc_member_count(tc));
  std::size_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const rt_typecode *member = tc_member_type(tc, i);
    // Starts at depth 1 because a member is already one level inside tc.
    offset = round_up(offset, alignment_at(member, 1));
    // A missing member or a size that is not positive adds nothing; casting a negative size would
    // give a huge offset.
    offset += member != nullptr && member->value_size > 0 ? static_cast<std::size_t>(member->value_size) : 0;
  }
  // The requested member still needs its own padding. An index past the last member skips this and
  // yields the end of the last member, without tail padding.
  if (index < tc_member_count(tc)) offset = round_up(offset, alignment_at(tc_member_type(tc, index), 1));
  return offset;
}

const rt_typecode *tc_element(const rt_typecode *tc) {
  tc = complete(tc);
  if (tc == nullptr || tc->tc_kind != RT_TK_SEQUENCE || tc->param_count < 1 || tc->params == nullptr) {
    return nullptr;
  }
  return complete(tc->params[0].tc);
}

// Primitives yield an empty view although they have an id. The view points into the record's own
// id and is valid only as long as that string.
std::string_view tc_repository_name(const rt_typecode *tc) {
  tc = complete(tc);
  if (tc == nullptr || tc->type_id == nullptr) return {};
  switch (tc->tc_kind) {
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT:
    case RT_TK_OBJREF:
      return tc->type_id;
    case RT_TK_SEQUENCE: {
      string_view id = tc->type_id;
      // An id with "_sequence_" anywhere in it counts as anonymous, which sends the comparison
      // below to the elements and bounds.
      return id.find("_sequence_") == string_view::npos ? id : string_view{};
    }
    default:
      return {};
  }
}

}  // namespace zel::rt

// ---- equality -----------------------------------------------------------------

namespace {

using namespace zel::rt;

// A missing bound reads as 0, so a sequence without one equals a sequence with an explicit 0.
uint32_t bound_of(const rt_typecode *seq) {
  if (seq->param_count < 2 || seq->params[1].bound == nullptr) return 0;
  return *seq->params[1].bound;
}

bool same_text(const char *a, const char *b) {
  return string_view(a != nullptr ? a : "") == string_view(b != nullptr ? b : "");
}

// Tries the cheapest proof first: same record, then kind, then name, and only then the contents.
// Two nulls are equal by the first test.
bool typecode_equal_at(const rt_typecode *a, const rt_typecode *b, int depth) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  a = complete(a);
  b = complete(b);
  // A structure and an exception differ even when their ids match.
  if (a->tc_kind != b->tc_kind) return false;
  // Two separate records that contain themselves would recurse without end; at this depth they
  // count as different.
  if (depth >= 256) return false;
  switch (a->tc_kind) {
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT: {
      string_view ida = tc_repository_name(a), idb = tc_repository_name(b);
      // One name is enough to decide: a named structure never equals an anonymous one, whatever
      // their members. Sequences follow a looser rule below.
      if (!ida.empty() || !idb.empty()) return ida == idb;
      // Two anonymous structures: one type when their members agree.
      const uint32_t n = tc_member_count(a);
      if (n != tc_member_count(b)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        if (!same_text(tc_member_name(a, i), tc_member_name(b, i)) ||
            !typecode_equal_at(tc_member_type(a, i), tc_member_type(b, i), depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case RT_TK_OBJREF:
      return tc_repository_name(a) == tc_repository_name(b);
    case RT_TK_SEQUENCE: {
      string_view ida = tc_repository_name(a), idb = tc_repository_name(b);
      // Two names decide without a look at the elements. With one name missing, OctetList equals
      // an anonymous sequence of octets with bound 0.
      if (!ida.empty() && !idb.empty()) return ida == idb;
      // At least one is anonymous ("_sequence_" ids and records made from
      // the wire): the same sequence when elements and bounds agree.
      return bound_of(a) == bound_of(b) && typecode_equal_at(tc_element(a), tc_element(b), depth + 1);
    }
    default:
      // For the remaining kinds the kind settles it; ids and sizes are not compared.
      return true;
  }
}

}  // namespace

extern "C" ZEL_API int rt_typecode_equal(const rt_typecode *a, rt_env * /*env*/, const rt_typecode *b) {
  return typecode_equal_at(a, b, 0) ? 1 : 0;
}
