// runtime/repository.cc - type repositories: registration and lookup of
// TypeCodes by id.
//
// Registration is rare and lookups are frequent (the codec resolves every
// named type it decodes), so registration rebuilds a complete index under an
// exclusive lock and lookups only read it.
#include <zel/types.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/internal.h"

using std::string_view;

namespace {

using zel::rt::complete;

rt_repo_entry std_entries[] = {
    {{.name = "null"}, {.tc = &TC_null}},
    {{.name = "void"}, {.tc = &TC_void}},
    {{.name = "short"}, {.tc = &TC_short}},
    {{.name = "long"}, {.tc = &TC_long}},
    {{.name = "ushort"}, {.tc = &TC_ushort}},
    {{.name = "ulong"}, {.tc = &TC_ulong}},
    {{.name = "longlong"}, {.tc = &TC_longlong}},
    {{.name = "ulonglong"}, {.tc = &TC_ulonglong}},
    {{.name = "float"}, {.tc = &TC_float}},
    {{.name = "double"}, {.tc = &TC_double}},
    {{.name = "boolean"}, {.tc = &TC_boolean}},
    {{.name = "char"}, {.tc = &TC_char}},
    {{.name = "octet"}, {.tc = &TC_octet}},
    {{.name = "any"}, {.tc = &TC_any}},
    {{.name = "string"}, {.tc = &TC_string}},
    {{.name = "Object"}, {.tc = &TC_Object}},
    {{.name = "ZEL_Types::OctetList"}, {.tc = &rt_tc_OctetList}},
    {{.name = "ZEL_Types::StringList"}, {.tc = &rt_tc_StringList}},
    {{.name = "ZEL_Types::MsgContext"}, {.tc = &rt_tc_MsgContext}},
    {{.name = "ZEL_Types::XOpenMessageEntry"}, {.tc = &rt_tc_XOpenMessageEntry}},
    {{.name = "ZEL_Types::XOpenMessage"}, {.tc = &rt_tc_XOpenMessage}},
    {{.name = "ZEL_Types::Exception"}, {.tc = &rt_tc_Exception}},
    {{.name = ""}, {.tc = nullptr}},
};
rt_repo_word std_includes[] = {{.repo = nullptr}};

rt_repo_entry null_entries[] = {{{.name = ""}, {.tc = nullptr}}};
rt_repo_word null_includes[] = {{.repo = nullptr}};

}  // namespace

extern "C" {
ZEL_API rt_type_repository rt_std_type_repository = {std_entries, std_includes};
ZEL_API rt_type_repository rt_null_type_repository = {null_entries, null_includes};
}

namespace {

uintptr_t word_bits(const rt_repo_word &word) {
  uintptr_t bits = 0;
  static_assert(sizeof bits <= sizeof word);
  std::memcpy(&bits, &word, sizeof bits);
  return bits;
}

bool is_marker(const rt_repo_word &word) { return word_bits(word) == RT_REPO_MARKER; }

class Registry {
 public:
  void add(const rt_type_repository *const *list) {
    std::unique_lock lock(mutex_);
    bool changed = false;
    for (; list != nullptr && *list != nullptr && *list != &rt_null_type_repository; ++list) {
      const rt_type_repository *repo = *list;
      bool known = false;
      for (const rt_type_repository *r : registered_) known = known || r == repo;
      if (known) continue;
      registered_.push_back(repo);
      changed = true;
    }
    if (changed || !built_) rebuild();
  }

  const rt_typecode *lookup(string_view name) {
    ensure_built();
    std::shared_lock lock(mutex_);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

  string_view alias(const rt_typecode *tc) {
    ensure_built();
    std::shared_lock lock(mutex_);
    auto it = alias_.find(tc);
    return it == alias_.end() ? string_view{} : string_view(it->second);
  }

  const rt_typecode *sequence_of(const rt_typecode *element) {
    ensure_built();
    std::shared_lock lock(mutex_);
    const rt_typecode *found = nullptr;
    for (const rt_typecode *seq : sequences_) {
      if (rt_typecode_equal(zel::rt::tc_element(seq), nullptr, element) == 0) continue;
      if (alias_.count(seq) != 0) return seq;
      if (found == nullptr) found = seq;
    }
    return found;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(string_view s) const noexcept { return std::hash<string_view>{}(s); }
  };

  void ensure_built() {
    {
      std::shared_lock lock(mutex_);
      if (built_) return;
    }
    std::unique_lock lock(mutex_);
    if (!built_) rebuild();
  }

  // Breadth first: the registered repositories, then what they include, level
  // by level, and the standard repository last of all. The first repository
  // naming an id wins.
  void rebuild() {
    by_name_.clear();
    alias_.clear();
    sequences_.clear();
    std::unordered_set<const rt_type_repository *> seen;
    std::vector<const rt_type_repository *> level;
    for (const rt_type_repository *r : registered_) {
      if (seen.insert(r).second) level.push_back(r);
    }
    std::unordered_set<const rt_typecode *> listed;
    while (!level.empty()) {
      std::vector<const rt_type_repository *> next;
      for (const rt_type_repository *repo : level) {
        index_entries(repo, listed);
        for (const rt_type_repository *inc : includes_of(repo)) {
          if (seen.insert(inc).second) next.push_back(inc);
        }
      }
      level = std::move(next);
    }
    if (seen.insert(&rt_std_type_repository).second) index_entries(&rt_std_type_repository, listed);
    built_ = true;
  }

  static std::vector<const rt_type_repository *> includes_of(const rt_type_repository *repo) {
    std::vector<const rt_type_repository *> out;
    rt_repo_word *words = repo->includes;
    if (words == nullptr) return out;
    if (is_marker(words[0])) {
      if (words[1].init != nullptr) words[1].init();
      if (is_marker(words[0])) return out;  // an initialiser that filled nothing in
    }
    for (; words->repo != nullptr; ++words) out.push_back(words->repo);
    return out;
  }

  void index_entries(const rt_type_repository *repo, std::unordered_set<const rt_typecode *> &listed) {
    rt_repo_entry *entries = repo->entries;
    if (entries == nullptr) return;
    if (is_marker(entries[0].name)) {
      if (entries[0].type.init != nullptr) entries[0].type.init();
      if (is_marker(entries[0].name)) return;
    }
    for (rt_repo_entry *e = entries; e->name.name != nullptr && e->name.name[0] != '\0'; ++e) {
      const rt_typecode *tc = complete(e->type.tc);
      if (tc == nullptr) continue;
      string_view name = e->name.name;
      by_name_.try_emplace(std::string(name), tc);
      if (listed.insert(tc).second && tc->tc_kind == RT_TK_SEQUENCE) sequences_.push_back(tc);
      const string_view id = tc->type_id != nullptr ? tc->type_id : "";
      if (name != id && name.find("_sequence_") == string_view::npos) {
        alias_.try_emplace(tc, std::string(name));
      }
    }
  }

  std::shared_mutex mutex_;
  bool built_ = false;
  std::vector<const rt_type_repository *> registered_;
  std::unordered_map<std::string, const rt_typecode *, Hash, std::equal_to<>> by_name_;
  std::unordered_map<const rt_typecode *, std::string> alias_;
  std::vector<const rt_typecode *> sequences_;  // in lookup order, each once
};

Registry &registry() {
  static Registry instance;
  return instance;
}

}  // namespace

extern "C" {

ZEL_API void rt_register_types(const rt_type_repository *const *list) { registry().add(list); }

ZEL_API const rt_typecode *rt_lookup_type(const char *name) {
  return name == nullptr ? nullptr : zel::rt::lookup_type(name);
}

}  // extern "C"

namespace zel::rt {

const rt_typecode *lookup_type(std::string_view name) { return registry().lookup(name); }

std::string_view alias_name(const rt_typecode *tc) {
  return tc == nullptr ? std::string_view{} : registry().alias(tc);
}

const rt_typecode *find_sequence_of(const rt_typecode *element) {
  return element == nullptr ? nullptr : registry().sequence_of(element);
}

}  // namespace zel::rt
