// runtime/generic.cc - free, copy, equality and creation of any value, driven
// by its TypeCode alone.
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "runtime/codec_impl.h"
#include "runtime/internal.h"

using std::string_view;
using namespace zel::rt;
using zel::rt::cdr::KeyedAny;

namespace {

// Values nest only through sequences, anys and structures; a TypeCode that
// nests deeper than any real type is a cycle or hostile input.
constexpr int kMaxDepth = 256;
// Whatever the codec decodes must be walkable here, with room to spare for
// the walks' own counting (an object's profiles, a sequence's staging).
static_assert(zel::rt::cdr::kMaxNesting + 16 < kMaxDepth);

// The reference part of an object record, described as an ordinary structure
// so that copy, free and equality need no code of their own for it.
rt_tc_param profile_params[] = {
    {.text = "ZEL::TaggedProfile"},
    {.text = "tag"},          {.tc = &TC_ulong},
    {.text = "profile_data"}, {.tc = &rt_tc_OctetList},
};
rt_typecode tc_profile = {"ZEL::TaggedProfile", RT_TC_COMPLETE, RT_TK_STRUCT,
                          sizeof(rt_tagged_profile), nullptr, 5, profile_params};
rt_tc_param profiles_params[] = {{.tc = &tc_profile}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_profiles = {"ZEL::_sequence_TaggedProfile", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                           sizeof(rt_seq), nullptr, 2, profiles_params};

// Kinds whose values own nothing and compare by their bytes.
bool is_flat(int32_t kind) {
  switch (kind) {
    case RT_TK_SHORT:
    case RT_TK_LONG:
    case RT_TK_USHORT:
    case RT_TK_ULONG:
    case RT_TK_FLOAT:
    case RT_TK_DOUBLE:
    case RT_TK_BOOLEAN:
    case RT_TK_CHAR:
    case RT_TK_OCTET:
    case RT_TK_LONGLONG:
    case RT_TK_ULONGLONG:
      return true;
    default:
      return false;
  }
}

bool is_structure(int32_t kind) { return kind == RT_TK_STRUCT || kind == RT_TK_EXCEPT; }

std::size_t size_of(const rt_typecode *tc) {
  return tc->value_size > 0 ? static_cast<std::size_t>(tc->value_size) : 0;
}

// Walks the members of a structure with their offsets, laid out in one pass
// as a C compiler lays them out (each at its natural alignment, in order).
template <typename Fn>
bool for_each_member(const rt_typecode *tc, Fn &&fn) {
  const uint32_t n = tc_member_count(tc);
  std::size_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const rt_typecode *member = tc_member_type(tc, i);
    const std::size_t align = tc_alignment(member);
    offset = (offset + align - 1) / align * align;
    if (!fn(member, offset)) return false;
    if (member != nullptr) offset += size_of(member);
  }
  return true;
}

unsigned char *at(void *base, std::size_t offset) { return static_cast<unsigned char *>(base) + offset; }
const unsigned char *at(const void *base, std::size_t offset) {
  return static_cast<const unsigned char *>(base) + offset;
}

// ---- free ---------------------------------------------------------------------

void free_value(void *value, const rt_typecode *tc, int depth);

// What an any at depth owns, without zeroing it (its storage goes next).
// A string or primitive inside needs no walk of its own.
void free_any(rt_any *any, int depth) {
  void *held = any->value;
  if (held == nullptr) return;
  const rt_typecode *type = complete(any->type);
  if (type != nullptr && depth < kMaxDepth) {
    if (type->tc_kind == RT_TK_STRING) {
      rt_free(*static_cast<char **>(held));
    } else if (!is_flat(type->tc_kind)) {
      free_value(held, type, depth + 1);
    }
  }
  rt_free(held);
}

// One member of a structure as the release walk of a sequence sees it,
// worked out once per sequence rather than once per element.
struct MemberPlan {
  std::size_t offset;
  const rt_typecode *tc;  // NULL: owns nothing
  int32_t kind;
};

constexpr uint32_t kPlannedMembers = 8;

// The members of structure tc that own something; false when tc has more
// members than a plan holds (the walk then goes member by member).
bool plan_members(const rt_typecode *tc, MemberPlan (&plan)[kPlannedMembers], uint32_t &count) {
  if (tc_member_count(tc) > kPlannedMembers) return false;
  count = 0;
  for_each_member(tc, [&](const rt_typecode *member, std::size_t offset) {
    const rt_typecode *m = complete(member);
    if (m != nullptr && !is_flat(m->tc_kind) && m->tc_kind != RT_TK_NULL && m->tc_kind != RT_TK_VOID) {
      plan[count++] = MemberPlan{offset, m, m->tc_kind};
    }
    return true;
  });
  return true;
}

// Releases what n property-list entries own, as the member walk would: the
// key, then the any (depth is the entries' own).
void free_keyed_anys(KeyedAny *entries, uint32_t n, int depth) {
  const int member_depth = depth + 1;
  for (uint32_t i = 0; i < n; ++i) {
    KeyedAny &entry = entries[i];
    rt_free(entry.key);
    void *held = entry.value.value;
    if (held == nullptr) continue;
    const rt_typecode *type = complete(entry.value.type);
    if (type != nullptr && type->tc_kind == RT_TK_STRING) {
      rt_free(*static_cast<char **>(held));
    } else if (type != nullptr && !is_flat(type->tc_kind)) {
      free_any(&entry.value, member_depth);
      continue;
    }
    rt_free(held);
  }
}

// Releases what the elements of a sequence own; the caller releases the
// buffer right after, so the elements are not zeroed on the way.
void free_elements(unsigned char *p, uint32_t n, const rt_typecode *element, int depth) {
  const std::size_t size = size_of(element);
  if (depth + 2 <= kMaxDepth && zel::rt::cdr::is_keyed_any(element)) {
    free_keyed_anys(reinterpret_cast<KeyedAny *>(p), n, depth);
    return;
  }
  switch (element->tc_kind) {
    case RT_TK_STRING:
      for (uint32_t i = 0; i < n; ++i) rt_free(*reinterpret_cast<char **>(p + i * size));
      return;
    case RT_TK_ANY:
      for (uint32_t i = 0; i < n; ++i) free_any(reinterpret_cast<rt_any *>(p + i * size), depth);
      return;
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT: {
      // Members sit one level below their element; past the bound the walk
      // releases none of them.
      const int member_depth = depth + 1;
      if (member_depth > kMaxDepth) return;
      MemberPlan plan[kPlannedMembers];
      uint32_t count = 0;
      if (!plan_members(element, plan, count)) break;
      for (uint32_t i = 0; i < n; ++i) {
        unsigned char *item = p + i * size;
        for (uint32_t m = 0; m < count; ++m) {
          unsigned char *field = item + plan[m].offset;
          switch (plan[m].kind) {
            case RT_TK_STRING: rt_free(*reinterpret_cast<char **>(field)); break;
            case RT_TK_ANY: free_any(reinterpret_cast<rt_any *>(field), member_depth); break;
            default: free_value(field, plan[m].tc, member_depth); break;
          }
        }
      }
      return;
    }
    default: break;
  }
  for (uint32_t i = 0; i < n; ++i) free_value(p + i * size, element, depth);
}

void free_value(void *value, const rt_typecode *tc, int depth) {
  tc = complete(tc);
  if (value == nullptr || tc == nullptr || depth > kMaxDepth) return;
  switch (tc->tc_kind) {
    case RT_TK_STRING: {
      auto *text = static_cast<char **>(value);
      rt_free(*text);
      *text = nullptr;
      return;
    }
    case RT_TK_ANY: {
      auto *any = static_cast<rt_any *>(value);
      free_any(any, depth);
      any->type = nullptr;
      any->value = nullptr;
      return;
    }
    case RT_TK_OBJREF: {
      auto *object = static_cast<rt_Object *>(value);
      if (*object != nullptr) {
        rt_free((*object)->type_id);
        free_value(&(*object)->profiles, &tc_profiles, depth + 1);
        rt_free(*object);
      }
      *object = nullptr;
      return;
    }
    case RT_TK_SEQUENCE: {
      auto *seq = static_cast<rt_seq *>(value);
      const rt_typecode *element = tc_element(tc);
      if (element != nullptr && seq->buffer != nullptr && !is_flat(element->tc_kind) &&
          depth + 1 <= kMaxDepth && seq->length > 0) {
        // The buffer goes back first, while the allocator holds none of the
        // elements' small blocks (see the staging area in codec.cc).
        const std::size_t bytes = static_cast<std::size_t>(seq->length) * size_of(element);
        if (uint8_t *staged = zel::rt::cdr::acquire_staging(bytes)) {
          const uint32_t n = seq->length;
          std::memcpy(staged, seq->buffer, bytes);
          rt_seq_free_buffer(seq);
          free_elements(staged, n, element, depth + 1);
          zel::rt::cdr::release_staging();
          return;
        }
        free_elements(static_cast<unsigned char *>(seq->buffer), seq->length, element, depth + 1);
      }
      rt_seq_free_buffer(seq);
      return;
    }
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT:
      for_each_member(tc, [&](const rt_typecode *member, std::size_t offset) {
        free_value(at(value, offset), member, depth + 1);
        return true;
      });
      return;
    default:
      return;  // owns nothing, or a kind this runtime never builds values of
  }
}

// ---- copy ---------------------------------------------------------------------

// Lists whose records take fewer bytes are copied straight into their
// buffer: the allocator serves requests that small from its per-size lists
// without merging anything first.
constexpr std::size_t kStagedFrom = 1024;

// Copies record their first error in env and stop; the caller releases what
// was copied so far.
class Copier {
 public:
  explicit Copier(rt_env *env) : env_(env) {}

  bool copy(const rt_typecode *tc, const void *source, void *target, int depth) {
    tc = complete(tc);
    if (tc == nullptr) return fail("No TypeCode for a value to copy");
    if (depth > kMaxDepth) return fail("Value nested too deeply to copy");
    if (is_flat(tc->tc_kind)) {
      std::memcpy(target, source, size_of(tc));
      return true;
    }
    switch (tc->tc_kind) {
      case RT_TK_NULL:
      case RT_TK_VOID:
        return true;
      case RT_TK_STRING:
        *static_cast<char **>(target) = rt_strdup(*static_cast<char *const *>(source));
        return true;
      case RT_TK_ANY:
        return copy_any(*static_cast<const rt_any *>(source), *static_cast<rt_any *>(target), depth);
      case RT_TK_OBJREF:
        return copy_object(*static_cast<const rt_Object *>(source), *static_cast<rt_Object *>(target),
                           depth);
      case RT_TK_SEQUENCE:
        return copy_sequence(tc, *static_cast<const rt_seq *>(source), *static_cast<rt_seq *>(target),
                             depth);
      case RT_TK_STRUCT:
      case RT_TK_EXCEPT:
        return for_each_member(tc, [&](const rt_typecode *member, std::size_t offset) {
          return copy(member, at(source, offset), at(target, offset), depth + 1);
        });
      default:
        return unsupported(tc);
    }
  }

  bool unsupported(const rt_typecode *tc) {
    if (env_ != nullptr) {
      rt_raise_in_env(env_, nullptr, -1, "Unsupported TypeCode kind %1$d", tc->tc_kind);
    }
    return false;
  }

  bool fail(const char *text) {
    if (env_ != nullptr) rt_raise_in_env(env_, nullptr, -1, "%1$s", text);
    return false;
  }

 private:
  bool copy_any(const rt_any &source, rt_any &target, int depth) {
    target.type = source.type;
    if (source.value == nullptr || source.type == nullptr) return true;
    const rt_typecode *type = complete(source.type);
    target.value = rt_calloc(1, size_of(type));
    return copy(type, source.value, target.value, depth + 1);
  }

  bool copy_object(const rt_Object source, rt_Object &target, int depth) {
    if (source == nullptr) return true;
    target = static_cast<rt_Object>(rt_calloc(1, sizeof(rt_object)));
    target->type_id = rt_strdup(source->type_id);
    return copy(&tc_profiles, &source->profiles, &target->profiles, depth + 1);
  }

  bool copy_sequence(const rt_typecode *tc, const rt_seq &source, rt_seq &target, int depth) {
    const rt_typecode *element = tc_element(tc);
    if (element == nullptr) return fail("Sequence TypeCode without an element type");
    if (source.length == 0) return true;
    if (source.buffer == nullptr) return fail("Sequence of non-zero length without a buffer");
    const std::size_t size = size_of(element);
    if (is_flat(element->tc_kind) || element->tc_kind == RT_TK_NULL || element->tc_kind == RT_TK_VOID) {
      // Octet lists and other flat elements: one block copy.
      target.buffer = rt_calloc(source.length, size);
      target.maximum = source.length;
      std::memcpy(target.buffer, source.buffer, source.length * size);
      target.length = source.length;
      return true;
    }
    const uint32_t n = source.length;
    if (depth + 3 <= kMaxDepth && zel::rt::cdr::is_keyed_any(element)) {
      // Entries of a property list: the key and the any in one loop.
      const auto *from = static_cast<const KeyedAny *>(source.buffer);
      return copy_elements(
          target, n, sizeof(KeyedAny),
          [&](uint8_t *records, uint32_t &reached) {
            return copy_keyed_anys(from, reinterpret_cast<KeyedAny *>(records), n, reached, depth + 1);
          },
          [&](uint8_t *records, uint32_t reached) {
            free_keyed_anys(reinterpret_cast<KeyedAny *>(records), reached, depth + 1);
          });
    }
    return copy_elements(
        target, n, size,
        [&](uint8_t *records, uint32_t &reached) {
          for (uint32_t i = 0; i < n; ++i) {
            // Counted before copying so that a failed element is released too.
            reached = i + 1;
            if (!copy(element, at(source.buffer, i * size), records + i * size, depth + 1)) return false;
          }
          return true;
        },
        [&](uint8_t *records, uint32_t reached) {
          for (uint32_t i = 0; i < reached; ++i) free_value(records + i * size, element, depth + 1);
        });
  }

  // Fills the n records of a copied sequence with fill(records, reached),
  // which counts in reached each record it starts. Records of kStagedFrom
  // bytes or more are filled in a staging area and the buffer allocated
  // last (see the staging area in codec.cc); a failure there releases the
  // staged records with release and leaves target empty. Smaller ones are
  // filled in their zeroed buffer, the caller releasing what was reached.
  template <typename Fill, typename Release>
  bool copy_elements(rt_seq &target, uint32_t n, std::size_t size, Fill &&fill, Release &&release) {
    const std::size_t bytes = std::size_t{n} * size;
    uint8_t *staged =
        bytes >= kStagedFrom && size <= SIZE_MAX / n ? zel::rt::cdr::acquire_staging(bytes) : nullptr;
    if (staged == nullptr) {
      target.buffer = rt_calloc(n, size);
      target.maximum = n;
      return fill(static_cast<uint8_t *>(target.buffer), target.length);
    }
    std::memset(staged, 0, bytes);
    uint32_t reached = 0;
    const auto drop = [&] {
      release(staged, reached);
      zel::rt::cdr::release_staging();
      target = rt_seq{0, 0, nullptr};
    };
    try {
      if (!fill(staged, reached)) {
        drop();
        return false;
      }
      void *buffer = rt_malloc(bytes);
      std::memcpy(buffer, staged, bytes);
      target = rt_seq{n, n, buffer};
      zel::rt::cdr::release_staging();
      return true;
    } catch (...) {
      drop();
      throw;
    }
  }

  // Property-list entries, with the results and errors of the member walk:
  // the key, then the any, a string or a primitive copied in place. depth is
  // the entries' own; the caller has checked that the value of an any, two
  // levels down, is still within kMaxDepth.
  bool copy_keyed_anys(const KeyedAny *source, KeyedAny *target, uint32_t n, uint32_t &reached, int depth) {
    for (uint32_t i = 0; i < n; ++i) {
      reached = i + 1;
      const KeyedAny &from = source[i];
      KeyedAny &to = target[i];
      to = KeyedAny{nullptr, rt_any{from.value.type, nullptr}};
      to.key = rt_strdup(from.key);
      if (from.value.value == nullptr || from.value.type == nullptr) continue;
      const rt_typecode *type = complete(from.value.type);
      if (type->tc_kind == RT_TK_STRING && size_of(type) == sizeof(char *)) {
        auto *holder = static_cast<char **>(rt_malloc(sizeof(char *)));
        *holder = nullptr;
        to.value.value = holder;
        *holder = rt_strdup(*static_cast<char *const *>(from.value.value));
      } else if (is_flat(type->tc_kind)) {
        const std::size_t bytes = size_of(type);
        to.value.value = rt_malloc(bytes);
        std::memcpy(to.value.value, from.value.value, bytes);
      } else if (!copy_any(from.value, to.value, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  rt_env *env_;
};

// ---- equality -------------------------------------------------------------------

class Comparer {
 public:
  explicit Comparer(rt_env *env) : env_(env) {}

  bool equal(const rt_typecode *tc, const void *a, const void *b, int depth) {
    tc = complete(tc);
    if (tc == nullptr) return fail("No TypeCode for values to compare");
    if (depth > kMaxDepth) return fail("Values nested too deeply to compare");
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    if (is_flat(tc->tc_kind)) return std::memcmp(a, b, size_of(tc)) == 0;
    switch (tc->tc_kind) {
      case RT_TK_NULL:
      case RT_TK_VOID:
        return true;
      case RT_TK_STRING:
        return same_text(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
      case RT_TK_ANY:
        return equal_any(*static_cast<const rt_any *>(a), *static_cast<const rt_any *>(b), depth);
      case RT_TK_OBJREF:
        return equal_object(*static_cast<const rt_Object *>(a), *static_cast<const rt_Object *>(b), depth);
      case RT_TK_SEQUENCE:
        return equal_sequence(tc, *static_cast<const rt_seq *>(a), *static_cast<const rt_seq *>(b), depth);
      case RT_TK_STRUCT:
      case RT_TK_EXCEPT:
        return for_each_member(tc, [&](const rt_typecode *member, std::size_t offset) {
          return equal(member, at(a, offset), at(b, offset), depth + 1);
        });
      default:
        if (env_ != nullptr) {
          rt_raise_in_env(env_, nullptr, -1, "Unsupported TypeCode kind %1$d", tc->tc_kind);
        }
        return false;
    }
  }

 private:
  static bool same_text(const char *a, const char *b) {
    return string_view(a != nullptr ? a : "") == string_view(b != nullptr ? b : "");
  }

  bool fail(const char *text) {
    if (env_ != nullptr) rt_raise_in_env(env_, nullptr, -1, "%1$s", text);
    return false;
  }

  bool equal_any(const rt_any &a, const rt_any &b, int depth) {
    if (rt_typecode_equal(a.type, nullptr, b.type) == 0) return false;
    if (a.type == nullptr) return true;  // two empty anys
    if (a.value == nullptr || b.value == nullptr) return a.value == b.value;
    return equal(a.type, a.value, b.value, depth + 1);
  }

  bool equal_object(const rt_Object a, const rt_Object b, int depth) {
    if (a == nullptr || b == nullptr) return a == b;
    return same_text(a->type_id, b->type_id) && equal(&tc_profiles, &a->profiles, &b->profiles, depth + 1);
  }

  bool equal_sequence(const rt_typecode *tc, const rt_seq &a, const rt_seq &b, int depth) {
    const rt_typecode *element = tc_element(tc);
    if (element == nullptr) return fail("Sequence TypeCode without an element type");
    if (a.length != b.length) return false;
    if (a.length == 0) return true;
    if (a.buffer == nullptr || b.buffer == nullptr) return a.buffer == b.buffer;
    const std::size_t size = size_of(element);
    if (is_flat(element->tc_kind)) return std::memcmp(a.buffer, b.buffer, a.length * size) == 0;
    for (uint32_t i = 0; i < a.length; ++i) {
      if (!equal(element, at(a.buffer, i * size), at(b.buffer, i * size), depth + 1)) return false;
    }
    return true;
  }

  rt_env *env_;
};

// Runs a copy under the rule of the t_ forms: nothing escapes, and a failed
// copy leaves target zeroed.
bool copy_recording(const rt_typecode *tc, rt_env *env, const void *source, void *target) {
  tc = complete(tc);
  if (tc == nullptr) {
    if (env != nullptr) rt_raise_in_env(env, nullptr, -1, "%1$s", "No TypeCode for a value to copy");
    return false;
  }
  bool ok = false;
  try {
    if (source == nullptr) {
      if (env != nullptr) rt_raise_in_env(env, nullptr, -1, "%1$s", "No value to copy");
    } else {
      ok = Copier(env).copy(tc, source, target, 0);
    }
  } catch (...) {
    store_current_exception(env);  // out of memory, most likely
  }
  if (!ok && target != nullptr) {
    free_value(target, tc, 0);
    std::memset(target, 0, size_of(tc));
  }
  return ok;
}

// The plain forms without an environment raise what the t_ forms record.
void raise_if_failed(rt_env *env) {
  if (env->kind != RT_ENV_NONE) rt_env_to_exception(env);
}

}  // namespace

extern "C" {

ZEL_API void rt_free_generic(void *value, const rt_typecode *tc) { free_value(value, tc, 0); }

ZEL_API void rt_t_generic_copy(const rt_typecode *tc, rt_env *env, const void *source, void *target) {
  if (target == nullptr) {
    if (env != nullptr) rt_raise_in_env(env, nullptr, -1, "%1$s", "No target to copy into");
    return;
  }
  copy_recording(tc, env, source, target);
}

ZEL_API int rt_t_generic_equal(const rt_typecode *tc, rt_env *env, const void *a, const void *b) {
  try {
    return Comparer(env).equal(tc, a, b, 0) ? 1 : 0;
  } catch (...) {
    // Only describing an error allocates; without memory for it, the kind
    // recorded tells the caller.
    store_current_exception(env);
    return 0;
  }
}

ZEL_API void rt_generic_copy(const rt_typecode *tc, const void *source, rt_env *env, void *target) {
  if (env != nullptr) {
    rt_t_generic_copy(tc, env, source, target);
    return;
  }
  rt_env local = RT_ENV_INIT;
  rt_t_generic_copy(tc, &local, source, target);
  raise_if_failed(&local);
}

ZEL_API int rt_generic_equal(const rt_typecode *tc, const void *a, const void *b, rt_env *env) {
  if (env != nullptr) return rt_t_generic_equal(tc, env, a, b);
  rt_env local = RT_ENV_INIT;
  const int result = rt_t_generic_equal(tc, &local, a, b);
  raise_if_failed(&local);
  return result;
}

ZEL_API void *rt_generic_create(const rt_typecode *tc, ...) {
  tc = complete(tc);
  if (tc == nullptr || !is_structure(tc->tc_kind)) {
    rt_throw_catalog(nullptr, 0, "Cannot create a value of TypeCode kind %1$d",
                     tc == nullptr ? -1 : tc->tc_kind);
  }
  void *value = rt_calloc(1, size_of(tc));
  rt_env env = RT_ENV_INIT;
  va_list args;
  va_start(args, tc);
  const uint32_t n = tc_member_count(tc);
  bool ok = true;
  for (uint32_t i = 0; ok && i < n; ++i) {
    const void *member = va_arg(args, const void *);
    if (member == nullptr) break;  // the list ended early: the rest stays zeroed
    ok = copy_recording(tc_member_type(tc, i), &env, member, at(value, tc_member_offset(tc, i)));
  }
  va_end(args);
  if (!ok) {
    free_value(value, tc, 0);
    rt_free(value);
    rt_env_to_exception(&env);
  }
  return value;
}

ZEL_API rt_any rt_any_make(const rt_typecode *tc, const void *value) {
  rt_any source = {tc, const_cast<void *>(value)};
  rt_any copy = {nullptr, nullptr};
  rt_generic_copy(&TC_any, &source, nullptr, &copy);
  return copy;
}

}  // extern "C"
