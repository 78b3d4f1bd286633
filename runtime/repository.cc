// runtime/repository.cc - type repositories: registration and lookup of
// TypeCodes by id.
//
// Registration is rare and lookups are frequent (the codec resolves every
// named type it decodes), so registration rebuilds a complete index under an
// exclusive lock and lookups only read it.
#include <zel/types.h>

#include <cstring>
#include <memory>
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

struct Hash {
  using is_transparent = void;
  std::size_t operator()(string_view s) const noexcept { return std::hash<string_view>{}(s); }
};

// Everything lookups read, built in one go from the registered repositories.
struct Index {
  std::unordered_map<std::string, const rt_typecode *, Hash, std::equal_to<>> by_name;
  // Views of the names in the repositories' own tables, which outlive any index.
  std::unordered_map<const rt_typecode *, string_view> alias;
  std::vector<const rt_typecode *> sequences;  // in lookup order, each once

  // Breadth first: the registered repositories, then what they include, level
  // by level, and the standard repository last of all. The first repository
  // naming an id wins.
  explicit Index(const std::vector<const rt_type_repository *> &registered) {
    std::unordered_set<const rt_type_repository *> seen;
    std::unordered_set<const rt_typecode *> listed;
    std::vector<const rt_type_repository *> level;
    for (const rt_type_repository *r : registered) {
      if (seen.insert(r).second) level.push_back(r);
    }
    while (!level.empty()) {
      std::vector<const rt_type_repository *> next;
      for (const rt_type_repository *repo : level) {
        add_entries(repo, listed);
        for (const rt_type_repository *inc : includes_of(repo)) {
          if (seen.insert(inc).second) next.push_back(inc);
        }
      }
      level = std::move(next);
    }
    if (seen.insert(&rt_std_type_repository).second) add_entries(&rt_std_type_repository, listed);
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

  void add_entries(const rt_type_repository *repo, std::unordered_set<const rt_typecode *> &listed) {
    rt_repo_entry *entries = repo->entries;
    if (entries == nullptr) return;
    if (is_marker(entries[0].name)) {
      if (entries[0].type.init != nullptr) entries[0].type.init();
      if (is_marker(entries[0].name)) return;
    }
    for (rt_repo_entry *e = entries; e->name.name != nullptr && e->name.name[0] != '\0'; ++e) {
      const rt_typecode *tc = complete(e->type.tc);
      if (tc == nullptr) continue;
      const string_view name = e->name.name;
      by_name.try_emplace(std::string(name), tc);
      if (listed.insert(tc).second && tc->tc_kind == RT_TK_SEQUENCE) sequences.push_back(tc);
      const string_view id = tc->type_id != nullptr ? tc->type_id : "";
      if (name != id && name.find("_sequence_") == string_view::npos) {
        alias.try_emplace(tc, name);
      }
    }
  }
};

class Registry {
 public:
  Registry() : index_(std::make_shared<const Index>(registered_)) {}

  void add(const rt_type_repository *const *list) {
    // Initialisers of tables and records run while the index is built, with
    // no lock held that lookups need: one of them may look a type up.
    std::lock_guard registering(register_mutex_);
    bool changed = false;
    for (; list != nullptr && *list != nullptr && *list != &rt_null_type_repository; ++list) {
      const rt_type_repository *repo = *list;
      bool known = false;
      for (const rt_type_repository *r : registered_) known = known || r == repo;
      if (known) continue;
      registered_.push_back(repo);
      changed = true;
    }
    if (!changed) return;
    auto rebuilt = std::make_shared<const Index>(registered_);
    std::unique_lock lock(mutex_);
    index_ = std::move(rebuilt);
  }

  std::shared_ptr<const Index> index() {
    std::shared_lock lock(mutex_);
    return index_;
  }

 private:
  std::mutex register_mutex_;
  std::vector<const rt_type_repository *> registered_;  // guarded by register_mutex_
  std::shared_mutex mutex_;
  std::shared_ptr<const Index> index_;  // guarded by mutex_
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

// Records and repository tables are static data, so what these hand out stays
// valid after the index that held it is replaced.

const rt_typecode *lookup_type(std::string_view name) {
  const auto index = registry().index();
  auto it = index->by_name.find(name);
  return it == index->by_name.end() ? nullptr : it->second;
}

std::string_view alias_name(const rt_typecode *tc) {
  if (tc == nullptr) return {};
  const auto index = registry().index();
  auto it = index->alias.find(tc);
  return it == index->alias.end() ? std::string_view{} : it->second;
}

const rt_typecode *find_sequence_of(const rt_typecode *element) {
  if (element == nullptr) return nullptr;
  const auto index = registry().index();
  const rt_typecode *found = nullptr;
  for (const rt_typecode *seq : index->sequences) {
    if (rt_typecode_equal(tc_element(seq), nullptr, element) == 0) continue;
    if (index->alias.count(seq) != 0) return seq;
    if (found == nullptr) found = seq;
  }
  return found;
}

}  // namespace zel::rt
