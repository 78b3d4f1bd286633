// properties/list.cc - the property list: lookup, put, remove, comparison,
// copy and release.
//
// Lists are short (tens of entries), so every lookup is a plain scan from the
// first entry, with no index to keep up to date; the first of two equal keys
// wins, which is what a decoded file holding a key twice relies on.

#include <cstdint>
#include <cstring>
#include <memory>

#include <tolva/frame.h>
#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "frame/raise.h"
#include "properties/list.h"

namespace tolva::props {
namespace {

constexpr uint32_t kEntrySize = sizeof(Property);

const rt_typecode *const kPropertyTc = &TC_ZEL_Tolva2_Property;
const rt_typecode *const kPropertiesTc =
    &TC_ZEL_Tolva2__sequence_Property_Properties;
const rt_typecode *const kPropertiesListTc =
    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

inline const char *text_of(const char *text) noexcept {
  return text != nullptr ? text : "";
}

// A differing first byte settles a mismatch without a call; only keys that
// share their first byte pay for strcmp.
inline bool same_key(const char *entry_key, const char *key) noexcept {
  entry_key = text_of(entry_key);
  return entry_key[0] == key[0] &&
         (key[0] == '\0' || std::strcmp(entry_key + 1, key + 1) == 0);
}

inline const Property *entries(const Properties *list) noexcept {
  return static_cast<const Property *>(list->buffer);
}

constexpr uint32_t kNone = UINT32_MAX;

uint32_t position(const Properties *list, const char *key) noexcept {
  if (list == nullptr || list->buffer == nullptr) {
    return kNone;
  }
  key = text_of(key);
  const Property *entry = entries(list);
  const uint32_t length = list->length;
  for (uint32_t i = 0; i < length; ++i) {
    if (same_key(entry[i].key, key)) {
      return i;
    }
  }
  return kNone;
}

struct FreeBlock {
  void operator()(void *block) const noexcept { rt_free(block); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeBlock>;

// A whole entry block as seq_replace and rt_seq_remove hand it back.
struct DestroyEntry {
  void operator()(Property *entry) const noexcept {
    rt_free_generic(entry, kPropertyTc);
    rt_free(entry);
  }
};
using OwnedEntry = std::unique_ptr<Property, DestroyEntry>;

// The zeroed environment the runtime's t_ operations report into.
class LocalEnv {
 public:
  LocalEnv() = default;
  LocalEnv(const LocalEnv &) = delete;
  LocalEnv &operator=(const LocalEnv &) = delete;
  ~LocalEnv() { rt_env_clear(&env_); }

  rt_env *get() noexcept { return &env_; }
  bool failed() const noexcept { return env_.kind != RT_ENV_NONE; }
  void raise() { rt_env_to_exception(&env_); }

 private:
  rt_env env_ = RT_ENV_INIT;
};

template <class Seq>
Seq *clone_seq(const Seq *source, const rt_typecode *tc) {
  ValueBlock copy = typed_copy(tc, source, sizeof(Seq));
  return static_cast<Seq *>(copy.release());
}

bool values_equal(const rt_any &a, const rt_any &b) {
  LocalEnv env;
  // An encoding failure compares unequal and stays a local matter.
  return pxo_generic_equal(&TC_any, env.get(), &a, &b) != 0;
}

}  // namespace

const Property *find_entry(const Properties *list, const char *key) noexcept {
  const uint32_t at = position(list, key);
  return at == kNone ? nullptr : entries(list) + at;
}

void *get(const Properties *list, const char *key, const rt_typecode *tc,
          bool required) {
  const Property *entry = find_entry(list, key);
  if (entry == nullptr) {
    if (!required) {
      return nullptr;
    }
    tolva::raise(36, key);
  }
  if (rt_typecode_equal(entry->value.type, nullptr, tc) == 0) {
    tolva::raise(37, key);
  }
  return entry->value.value;
}

void put(Properties *list, const char *key, const rt_typecode *tc,
         void *storage) {
  const uint32_t at = position(list, key);
  // Everything that can fail comes before the list changes.
  Owned<char> key_copy(rt_strdup(key));
  Property entry{key_copy.get(), rt_any{tc, storage}};
  if (at == kNone) {
    rt_seq_add(list, &entry, kEntrySize);
    key_copy.release();
    return;
  }
  OwnedEntry former(
      static_cast<Property *>(seq_replace(list, &entry, at, kEntrySize)));
  key_copy.release();
}

ValueBlock typed_copy(const rt_typecode *tc, const void *source,
                      std::size_t size) {
  ValueBlock copy(rt_calloc(1, size), tc);
  LocalEnv env;
  rt_t_generic_copy(tc, env.get(), source, copy.get());
  if (env.failed()) {
    env.raise();
  }
  return copy;
}

Properties *clone(const Properties *list) {
  return clone_seq(list, kPropertiesTc);
}

PropertiesList *clone_list(const PropertiesList *list) {
  return clone_seq(list, kPropertiesListTc);
}

}  // namespace tolva::props

namespace props = tolva::props;

// ---- lists --------------------------------------------------------------------

TOLVA_API Properties *properties_new(void) {
  return static_cast<Properties *>(rt_calloc(1, sizeof(Properties)));
}

TOLVA_API void properties_init(Properties *list) { seq_init(list); }

TOLVA_API void properties_delete(Properties *list) {
  if (list != nullptr) {
    rt_free_generic(list, props::kPropertiesTc);
  }
}

TOLVA_API void properties_free(Properties *list) {
  if (list == nullptr) {
    return;
  }
  auto *entry = static_cast<Property *>(list->buffer);
  for (uint32_t i = 0; entry != nullptr && i < list->length; ++i) {
    rt_free(entry[i].key);
  }
  rt_seq_free_buffer(list);
}

TOLVA_API Properties *properties_clone(const Properties *list) {
  return props::clone(list);
}

// ---- lookup -------------------------------------------------------------------

TOLVA_API int32_t properties_get_property_index(const Properties *list,
                                                const char *key) {
  const uint32_t at = props::position(list, key);
  return at == props::kNone ? -1 : static_cast<int32_t>(at);
}

TOLVA_API int properties_find(const Properties *list, const char *key) {
  return props::find_entry(list, key) != nullptr ? 1 : 0;
}

TOLVA_API void *properties_get(const Properties *list, const char *key,
                               const rt_typecode *tc, int required) {
  return props::get(list, key, tc, required != 0);
}

// ---- change -------------------------------------------------------------------

TOLVA_API void properties_put(Properties *list, const char *key,
                              const rt_typecode *tc, void *storage) {
  props::put(list, key, tc, storage);
}

TOLVA_API Property *properties_remove(Properties *list, const char *key) {
  const uint32_t at = props::position(list, key);
  if (at == props::kNone) {
    return nullptr;
  }
  return static_cast<Property *>(rt_seq_remove(list, at, props::kEntrySize));
}

TOLVA_API void properties_remove_and_destroy(Properties *list,
                                             const char *key) {
  props::OwnedEntry removed(properties_remove(list, key));
}

// ---- comparison ---------------------------------------------------------------

TOLVA_API int property_equal(const Property *a, const Property *b) {
  if (!props::same_key(a->key, props::text_of(b->key))) {
    return 0;
  }
  return props::values_equal(a->value, b->value) ? 1 : 0;
}

TOLVA_API int property_match(const Property *pattern, const Property *b) {
  if (!props::same_key(pattern->key, props::text_of(b->key))) {
    return 0;
  }
  if (rt_typecode_equal(pattern->value.type, nullptr, &TC_string) == 0) {
    return props::values_equal(pattern->value, b->value) ? 1 : 0;
  }
  // A string pattern only ever matches a string: a b of another type (or
  // without a value) is no match rather than the pattern's bytes read as
  // whatever b holds.
  if (rt_typecode_equal(b->value.type, nullptr, &TC_string) == 0 ||
      pattern->value.value == nullptr || b->value.value == nullptr) {
    return 0;
  }
  const char *text = *static_cast<char *const *>(b->value.value);
  const char *wildcard = *static_cast<char *const *>(pattern->value.value);
  return match(props::text_of(wildcard), props::text_of(text)) == 0 ? 1 : 0;
}

// ---- lists of lists -----------------------------------------------------------

TOLVA_API PropertiesList *properties_list_new(void) {
  return static_cast<PropertiesList *>(
      rt_calloc(1, sizeof(PropertiesList)));
}

TOLVA_API void properties_list_init(PropertiesList *list) { seq_init(list); }

TOLVA_API void properties_list_delete(PropertiesList *list) {
  if (list != nullptr) {
    rt_free_generic(list, props::kPropertiesListTc);
  }
}

TOLVA_API PropertiesList *properties_list_clone(const PropertiesList *list) {
  return props::clone_list(list);
}
