// runtime/internal.h - what the parts of libzelrt share and nothing outside
// sees. Nothing here is exported.
#ifndef ZEL_RUNTIME_INTERNAL_H
#define ZEL_RUNTIME_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zel/codec.h>
#include <zel/except.h>
#include <zel/types.h>

namespace zel::rt {

// ---- TypeCode layout (runtime/typecodes.cc) --------------------------------

// The record completed (initialiser run); never NULL for a non-NULL tc.
inline const rt_typecode *complete(const rt_typecode *tc) {
  return (tc != nullptr && tc->init_state == RT_TC_PENDING) ? rt_tc_complete(tc) : tc;
}

// Alignment in memory of a value of tc (1, 2, 4 or 8).
std::size_t tc_alignment(const rt_typecode *tc);
// Members of a structure (kind RT_TK_STRUCT or RT_TK_EXCEPT).
uint32_t tc_member_count(const rt_typecode *tc);
const char *tc_member_name(const rt_typecode *tc, uint32_t index);
const rt_typecode *tc_member_type(const rt_typecode *tc, uint32_t index);
// Byte offset of a member in the C record (natural alignment, in order).
std::size_t tc_member_offset(const rt_typecode *tc, uint32_t index);
// Element TypeCode of a sequence.
const rt_typecode *tc_element(const rt_typecode *tc);
// The id of a named type: type_id (structures, object references, and
// sequences whose id is not an anonymous "_sequence_" one); "" otherwise.
std::string_view tc_repository_name(const rt_typecode *tc);

// ---- repositories (runtime/repository.cc) ----------------------------------

// The TypeCode registered under name ("ZEL_Tolva2::Properties"), or NULL.
const rt_typecode *lookup_type(std::string_view name);
// For a sequence TypeCode that a repository also lists under a plain name
// (the alias "ZEL_Tolva2::Properties" of "ZEL_Tolva2::_sequence_Property_
// Properties"), that name; "" when it has none.
std::string_view alias_name(const rt_typecode *tc);
// A registered or standard sequence TypeCode whose element is element
// (compared with rt_typecode_equal), or NULL.
const rt_typecode *find_sequence_of(const rt_typecode *element);

// ---- errors (runtime/except.cc) --------------------------------------------

// Raises the runtime's system error of type type_name ("ZEL::NoMemory") with
// a plain text; never returns.
[[noreturn]] void raise_system(const char *type_name, const char *text);
// Records the error being handled (inside a catch block) in env.
void store_current_exception(rt_env *env);

}  // namespace zel::rt

#endif  // ZEL_RUNTIME_INTERNAL_H
