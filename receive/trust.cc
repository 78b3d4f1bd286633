// The signature check of a run: the trust set from the options, the
// metadata the source handed over, the last version recorded, then
// tolva_sig_verify. Nothing here touches the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <tolva/signature.h>
#include <tolva/status.h>
#include <zel/log.h>
#include <zel/memory.h>

#include <ctime>
#include <memory>

#include "receive/failure.h"
#include "receive/trust.h"

namespace tolva::receive {
namespace {

struct TrustFree {
  void operator()(tolva_sig_trust *t) const noexcept { tolva_sig_trust_free(t); }
};
using Trust = std::unique_ptr<tolva_sig_trust, TrustFree>;

[[noreturn]] void refuse(const std::string &text) {
  throw Failure(Failure::kPermanent, "signature check failed: " + text);
}

// "trust" under the work directory; empty without one.
std::string default_trust_dir() {
  char *work = rt_work_dir();
  if (work == nullptr) return {};
  std::string dir = work;
  rt_free(work);
  if (dir.empty()) return {};
  if (dir.back() != '/') dir += '/';
  return dir + "trust";
}

Trust trust_of(const tolva_receive_options &o) {
  Trust trust(tolva_sig_trust_new());
  if (!trust) throw Failure(Failure::kPermanent, "out of memory");
  tolva_sig_error err{};
  for (const std::string &path : o.trusted)
    if (tolva_sig_trust_add_file(trust.get(), path.c_str(), &err) != TOLVA_SIG_OK)
      throw Failure(Failure::kPermanent, std::string("trusted key: ") + err.text);
  std::string dir = o.trust_dir;
  if (dir.empty()) {
    // The default directory counts only when it is there.
    dir = default_trust_dir();
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return trust;
  }
  if (tolva_sig_trust_add_dir(trust.get(), dir.c_str(), &err) != TOLVA_SIG_OK)
    throw Failure(Failure::kPermanent, std::string("trust directory: ") + err.text);
  return trust;
}

// The key id of what was accepted, beside its version record, for
// tolva status: ID.signer, 16 hex digits and a line feed.
void record_signer(const std::string &id, const std::string &key_id) {
  mstat *m = mstat_new(id.c_str(), 0);
  if (m == nullptr) return;
  const std::string dir = m->dir_path != nullptr ? m->dir_path : "";
  mstat_free(m);
  if (dir.empty()) return;
  const std::string line = key_id + "\n";
  tolva_sig_error err{};
  if (tolva_sig_meta_save((dir + (dir.back() == '/' ? "" : "/") + id + ".signer").c_str(),
                          reinterpret_cast<const uint8_t *>(line.data()), line.size(),
                          &err) != TOLVA_SIG_OK)
    throw Failure(Failure::kPermanent, std::string("the signer could not be recorded: ") + err.text);
}

}  // namespace

Metadata metadata_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno("cannot open the signed metadata", path);
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_it{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno("cannot read the signed metadata", path);
  if (!S_ISREG(st.st_mode))
    throw Failure(Failure::kPermanent, path + ": the signed metadata is not a regular file");
  // One byte more than the largest record, so that a larger file is seen
  // as malformed by the check.
  std::vector<uint8_t> bytes(TOLVA_SIG_META_MAX + 1);
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read the signed metadata", path);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

Accepted check_signature(const tolva_receive_options &o, const std::string &id,
                         const PropertiesList *toc, const std::function<Metadata()> &fetch) {
  Trust trust = trust_of(o);
  Accepted accepted;
  // Trusting nothing, nothing is looked at: not even the metadata's file.
  if (tolva_sig_trust_count(trust.get()) == 0) return accepted;
  const Metadata metadata = fetch();
  if (!metadata && o.allow_unsigned) return accepted;
  tolva_sig_error err{};
  uint64_t last = 0;
  if (tolva_sig_version_load(nullptr, id.c_str(), &last, &err) != TOLVA_SIG_OK) refuse(err.text);
  tolva_sig_check check{};
  check.id = id.c_str();
  check.toc = toc;
  if (metadata && !metadata->empty()) {
    check.meta = metadata->data();
    check.meta_count = metadata->size();
  } else if (metadata) {
    refuse("the signed metadata of distribution " + id + " is empty");
  }
  check.trust = trust.get();
  check.now = static_cast<int64_t>(std::time(nullptr));
  check.last_version = last;
  tolva_sig_meta verified{};
  if (tolva_sig_verify(&check, &verified, &err) != TOLVA_SIG_OK) refuse(err.text);
  if (verified.version != 0) {
    if (tolva_sig_version_store(nullptr, id.c_str(), verified.version, &err) != TOLVA_SIG_OK)
      refuse(err.text);
    char text[TOLVA_SIG_KEY_ID_TEXT_SIZE];
    tolva_sig_key_id_text(verified.key_id, text);
    accepted.version = verified.version;
    accepted.key_id = text;
    record_signer(id, accepted.key_id);
  }
  return accepted;
}

}  // namespace tolva::receive
