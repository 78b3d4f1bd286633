// The record of the last version received of each distribution: "ID.ver"
// beside the status files, the decimal version and a line feed.
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include <tolva/status.h>

#include "signature/internal.h"

namespace tolva::sig {
namespace {

// "1" to "18446744073709551615" and a line feed: anything longer is not a
// version file.
constexpr size_t kVersionFileLimit = 32;

struct StatusFree {
  void operator()(mstat *m) const noexcept { mstat_free(m); }
};

// The directory of the version files; the status directory for NULL.
int32_t directory_of(const char *directory, const char *id, std::string &out, tolva_sig_error *err) {
  // A given directory is taken as it is. Otherwise a status record is made only to learn its
  // dir_path, which is copied before the record is freed; mstat_new also creates that directory
  // when it is missing.
  if (directory != nullptr) {
    out = directory;
  } else {
    std::unique_ptr<mstat, StatusFree> status(mstat_new(id, 0));
    if (!status || status->dir_path == nullptr)
      return fail(err, TOLVA_SIG_IO, "there is no status directory (no work or temporary directory)");
    out = status->dir_path;
  }
  // An empty directory means the current one and becomes "./".
  if (out.empty()) out = ".";
  if (out.back() != '/') out += '/';
  return TOLVA_SIG_OK;
}

int32_t path_of(const char *directory, const char *id, std::string &path, tolva_sig_error *err) {
  // The id is checked before anything else uses it, because it becomes part of a file name. With
  // directory "/d", the id "a" gives "/d/a.ver".
  if (id == nullptr || !plain_component(id))
    return fail(err, TOLVA_SIG_ARGUMENT,
                "a distribution id naming one file is needed (no \"/\", \"\\\", control "
                "characters, \".\" or \"..\")");
  if (const int32_t rc = directory_of(directory, id, path, err)) return rc;
  path += std::string(id) + ".ver";
  return TOLVA_SIG_OK;
}

// A missing file is no error: version is then 0, which a record cannot hold. Other failures leave
// version at 0 too, but with an error code.
int32_t load(const std::string &path, uint64_t &version, tolva_sig_error *err) {
  version = 0;
  std::string content;
  const int error = read_small_file(path, kVersionFileLimit, content);
  if (error == ENOENT) return ok(err);
  if (error != 0 && error != EFBIG)
    return fail(err, TOLVA_SIG_IO, system_text(path, "cannot read the version record", error));
  uint64_t value = 0;
  const char *end = content.data() + content.size();
  const auto [at, ec] = std::from_chars(content.data(), end, value);
  // from_chars takes no sign or space and reports overflow in ec. It must stop exactly at the
  // final line feed: "42\n" passes, while "42", "42\n\n", "042\n" and "0\n" are refused.
  if (error == EFBIG || content.size() < 2 || content[0] == '0' || ec != std::errc() ||
      at != end - 1 || *at != '\n')
    return fail(err, TOLVA_SIG_IO,
                path + ": not a version record (a decimal version and a line feed)");
  version = value;
  return ok(err);
}

}  // namespace
}  // namespace tolva::sig

using namespace tolva::sig;

extern "C" {

int32_t tolva_sig_version_load(const char *directory, const char *id, uint64_t *version,
                               tolva_sig_error *err) {
  if (version == nullptr) return fail(err, TOLVA_SIG_ARGUMENT, "no place for the version");
  *version = 0;
  return guarded(err, [&] {
    std::string path;
    if (const int32_t rc = path_of(directory, id, path, err)) return rc;
    return load(path, *version, err);
  });
}

int32_t tolva_sig_version_store(const char *directory, const char *id, uint64_t version,
                                tolva_sig_error *err) {
  // 0 is what tolva_sig_version_load gives when nothing is recorded, so it cannot be a version.
  if (version == 0) return fail(err, TOLVA_SIG_ARGUMENT, "versions start at 1");
  return guarded(err, [&] {
    std::string path;
    if (const int32_t rc = path_of(directory, id, path, err)) return rc;
    uint64_t recorded = 0;
    // A record that cannot be read or parsed stops the store; it is not overwritten, since the
    // version it held is unknown.
    if (const int32_t rc = load(path, recorded, err)) return rc;
    if (version < recorded)
      return fail(err, TOLVA_SIG_ROLLBACK,
                  path + ": version " + std::to_string(recorded) + " is recorded; " +
                      std::to_string(version) + " is older");
    // Storing the recorded version again succeeds without writing the file.
    if (version == recorded) return ok(err);
    const int error = replace_file(path, std::to_string(version) + "\n", 0600);
    if (error != 0)
      return fail(err, TOLVA_SIG_IO, system_text(path, "cannot write the version record", error));
    return ok(err);
  });
}

}  // extern "C"
