// properties/typed.cc - the typed getters and putters.
//
// The forty exported functions are one template instantiated per type. What
// differs between the types is in the table below: the TypeCode, whether a
// getter hands back the stored value or a pointer to it, and how a copying
// putter makes its storage block. The C types come from the header's own
// X-macro, so the table and the ABI cannot drift apart unnoticed.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "properties/list.h"

namespace tolva::props {
namespace {

enum class Read {
  value,    // the getter returns what the storage block holds
  pointer,  // the getter returns the storage block itself
};

enum class Make {
  strdup,       // a block holding a pointer to a copy of the string
  value_block,  // a block holding the value itself
  typed_copy,   // a deep copy by the runtime's typed copy
  clone,        // properties_clone: the cloned record is the block
  clone_list,   // properties_list_clone, likewise
};

template <const rt_typecode *TC, Read R, Make M>
struct Kind {
  static constexpr const rt_typecode *tc = TC;
  static constexpr Read read = R;
  static constexpr Make make = M;
};

// clang-format off
using kind_string          = Kind<&TC_string,       Read::value,   Make::strdup>;
using kind_any             = Kind<&TC_any,          Read::pointer, Make::typed_copy>;
using kind_object          = Kind<&TC_Object,       Read::value,   Make::typed_copy>;
using kind_short           = Kind<&TC_short,        Read::value,   Make::value_block>;
using kind_long            = Kind<&TC_long,         Read::value,   Make::value_block>;
using kind_ulong           = Kind<&TC_ulong,        Read::value,   Make::value_block>;
using kind_boolean         = Kind<&TC_boolean,      Read::value,   Make::value_block>;
using kind_OctetList       = Kind<&rt_tc_OctetList, Read::pointer, Make::typed_copy>;
using kind_properties      = Kind<&TC_ZEL_Tolva2__sequence_Property_Properties,
                                  Read::pointer, Make::clone>;
using kind_properties_list = Kind<&TC_ZEL_Tolva2__sequence_Properties_PropertiesList,
                                  Read::pointer, Make::clone_list>;
// clang-format on

template <class K, class Value, class Storage, class DupArg>
struct Typed {
  static_assert(K::read == Read::pointer ? std::is_same_v<Value, Storage *>
                                         : std::is_same_v<Value, Storage>,
                "a getter returns the stored value or a pointer to it");

  static Value read(void *storage) noexcept {
    if constexpr (K::read == Read::pointer) {
      return static_cast<Storage *>(storage);
    } else {
      Storage value;
      std::memcpy(&value, storage, sizeof value);
      return value;
    }
  }

  static Value get(const Properties *list, const char *key) {
    return read(props::get(list, key, K::tc, true));
  }

  // Only a missing key gives the default; a stored value of another type
  // still raises, so a caller never mistakes a damaged list for a fresh one.
  static Value get2(const Properties *list, const char *key, Value dflt) {
    void *storage = props::get(list, key, K::tc, false);
    return storage != nullptr ? read(storage) : dflt;
  }

  static void put(Properties *list, const char *key, Storage *block) {
    props::put(list, key, K::tc, block);
  }

  static void put_dup(Properties *list, const char *key, DupArg value) {
    ValueBlock block = make(value);
    props::put(list, key, K::tc, block.get());
    block.release();
  }

 private:
  static ValueBlock make(DupArg value) {
    if constexpr (K::make == Make::strdup) {
      ValueBlock block(rt_calloc(1, sizeof(Storage)), K::tc);
      *static_cast<Storage *>(block.get()) = rt_strdup(value);
      return block;
    } else if constexpr (K::make == Make::value_block) {
      static_assert(std::is_same_v<DupArg, Storage>);
      ValueBlock block(rt_malloc(sizeof(Storage)), K::tc);
      std::memcpy(block.get(), &value, sizeof value);
      return block;
    } else if constexpr (K::make == Make::typed_copy) {
      // An object reference is passed as itself, the others by pointer.
      if constexpr (std::is_same_v<DupArg, Storage>) {
        return typed_copy(K::tc, &value, sizeof(Storage));
      } else {
        static_assert(std::is_same_v<DupArg, const Storage *>);
        return typed_copy(K::tc, value, sizeof(Storage));
      }
    } else if constexpr (K::make == Make::clone) {
      return ValueBlock(clone(value), K::tc);
    } else {
      static_assert(K::make == Make::clone_list);
      return ValueBlock(clone_list(value), K::tc);
    }
  }
};

}  // namespace
}  // namespace tolva::props

#define TOLVA_PROPERTY_DEFS(name, value_t, storage_t, dup_t)                 \
  namespace tolva::props {                                                   \
  using typed_##name = Typed<kind_##name, value_t, storage_t, dup_t>;        \
  }                                                                          \
  TOLVA_API value_t properties_get_##name(const Properties *list,            \
                                          const char *key) {                 \
    return tolva::props::typed_##name::get(list, key);                       \
  }                                                                          \
  TOLVA_API value_t properties_get_##name##2(const Properties *list,         \
                                             const char *key, value_t dflt) { \
    return tolva::props::typed_##name::get2(list, key, dflt);                \
  }                                                                          \
  TOLVA_API void properties_put_##name(Properties *list, const char *key,    \
                                       storage_t *block) {                   \
    tolva::props::typed_##name::put(list, key, block);                       \
  }                                                                          \
  TOLVA_API void properties_put_##name##_dup(Properties *list,               \
                                             const char *key, dup_t value) { \
    tolva::props::typed_##name::put_dup(list, key, value);                   \
  }
TOLVA_PROPERTY_TYPES(TOLVA_PROPERTY_DEFS)
#undef TOLVA_PROPERTY_DEFS
