// Trust sets: the public keys an endpoint accepts signatures from.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "signature/internal.h"

using namespace tolva::sig;

// A linear search that compares as many bytes as an entry's id holds, so id must point to at least
// that many. The result points into keys; don't keep it across a tolva_sig_trust_add, which may
// move the entries.
const tolva_sig_trust::Entry *tolva_sig_trust::find(const uint8_t *id) const {
  for (const Entry &e : keys)
    if (std::equal(e.id.begin(), e.id.end(), id)) return &e;
  return nullptr;
}

namespace {

struct DirClose {
  void operator()(DIR *d) const noexcept { ::closedir(d); }
};

}  // namespace

extern "C" {

tolva_sig_trust *tolva_sig_trust_new(void) {
  try {
    return std::make_unique<tolva_sig_trust>().release();
  } catch (...) {
    // No exception may cross into a C caller, so a failed allocation becomes NULL.
    return nullptr;
  }
}

void tolva_sig_trust_free(tolva_sig_trust *trust) { std::unique_ptr<tolva_sig_trust> owned(trust); }

// A key whose id is already in the set adds nothing and still gives TOLVA_SIG_OK.
int32_t tolva_sig_trust_add(tolva_sig_trust *trust, const uint8_t public_key[32]) {
  if (trust == nullptr || public_key == nullptr) return TOLVA_SIG_ARGUMENT;
  return guarded(nullptr, [&] {
    tolva_sig_trust::Entry entry;
    std::copy(public_key, public_key + 32, entry.public_key.begin());
    tolva_sig_key_id(public_key, entry.id.data());
    // Two keys with one id cannot both be told apart by a signature's key
    // id; the first one stays.
    if (trust->find(entry.id.data()) == nullptr) trust->keys.push_back(entry);
    return TOLVA_SIG_OK;
  });
}

int32_t tolva_sig_trust_add_file(tolva_sig_trust *trust, const char *path, tolva_sig_error *err) {
  if (trust == nullptr || path == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a trust set and a path are needed");
  uint8_t key[32];
  if (const int32_t rc = tolva_sig_public_read(path, key, err)) return rc;
  // tolva_sig_trust_add takes no error record, so the text is made here from its result code.
  if (const int32_t rc = tolva_sig_trust_add(trust, key))
    return fail(err, rc, tolva_sig_result_text(rc));
  return ok(err);
}

// Stops at the first file that fails; keys added from files before it stay in the set.
int32_t tolva_sig_trust_add_dir(tolva_sig_trust *trust, const char *directory, tolva_sig_error *err) {
  if (trust == nullptr || directory == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a trust set and a directory are needed");
  return guarded(err, [&] {
    std::unique_ptr<DIR, DirClose> d(::opendir(directory));
    if (!d) return fail(err, TOLVA_SIG_IO, system_text(directory, "cannot read the directory", errno));
    std::vector<std::string> names;
    // readdir returns NULL both at the end and on failure; only errno, cleared here, tells the two
    // apart after the loop.
    errno = 0;
    while (const dirent *entry = ::readdir(d.get())) {
      const std::string_view name(entry->d_name);
      // Something must stand before the suffix: "a.pub" has 5 characters and passes, ".pub" has 4
      // and does not.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".pub" && name[0] != '.')
        names.emplace_back(name);
    }
    if (errno != 0) return fail(err, TOLVA_SIG_IO, system_text(directory, "cannot read the directory", errno));
    // In name order, so that a failure names the same file every time.
    std::sort(names.begin(), names.end());
    std::string base(directory);
    // base is not empty here, since opendir fails on an empty path.
    if (base.back() != '/') base += '/';
    for (const std::string &name : names)
      if (const int32_t rc = tolva_sig_trust_add_file(trust, (base + name).c_str(), err)) return rc;
    return ok(err);
  });
}

size_t tolva_sig_trust_count(const tolva_sig_trust *trust) {
  // A missing set counts as 0, like an empty one; verify then returns before any check.
  return trust == nullptr ? 0 : trust->keys.size();
}

}  // extern "C"
