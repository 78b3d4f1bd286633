// tolva dist new --sign KEY: the signed metadata of a distribution, in
// DIR/toc.sig and, with --depot, in DEPOT/ID.sig.
//
// The digest covers the "j_toc" list read back from the toc file just
// written, in its canonical encoding, exactly as a receiver computes it.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <tolva/signature.h>

#include "common.h"
#include "gateway.h"

namespace tolva_cli {
namespace {

struct KeyFree {
  void operator()(tolva_sig_key *k) const noexcept { tolva_sig_key_free(k); }
};

constexpr int64_t kDay = 24 * 60 * 60;

// parse_expiry accepts times up to INT64_MAX, beyond what gmtime_r can break down into a year, so
// such a value is printed as plain seconds.
std::string utc_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::to_string(seconds);
  return text;
}

// "30d", "12h", "90m", "3600s", or a date "2027-01-31" (midnight UTC) or
// "2027-01-31T12:00:00Z": the expiry time in UTC seconds.
int64_t parse_expiry(const std::string &text, int64_t now) {
  const std::string hint =
      ": --expires takes a duration (30d, 12h, 90m, 3600s) or a date (2027-01-31, "
      "2027-01-31T12:00:00Z)";
  struct tm tm {};
  for (const char *format : {"%Y-%m-%d", "%Y-%m-%dT%H:%M:%SZ"}) {
    // Cleared for each format, since a failed or partial match may leave fields set that timegm
    // would then count.
    tm = {};
    const char *end = strptime(text.c_str(), format, &tm);
    // The whole text must be used up: "2027-01-31T12:00:00Z" matches the first format only as far
    // as the "T", and so goes on to the second.
    if (end != nullptr && *end == '\0') {
      const int64_t at = timegm(&tm);
      if (at <= now) throw Failure(quote(text) + " has passed; the expiry must lie ahead");
      return at;
    }
  }
  size_t used = 0;
  int64_t count = 0;
  try {
    count = std::stoll(text, &used);
  } catch (const std::exception &) {
    throw Failure(quote(text) + hint);
  }
  // Exactly one character must follow the digits: "90m" gives used 2 and size 3, while "90" and
  // "90min" are refused. stoll itself would take a leading "+" or space. Empty text has already
  // thrown there, so text[0] and back() have a character to read.
  if (count <= 0 || used + 1 != text.size() || text[0] == '+' || text[0] == ' ')
    throw Failure(quote(text) + hint);
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = kDay; break;
    default: throw Failure(quote(text) + hint);
  }
  // Dividing the room left after now, rather than multiplying count first, keeps the check itself
  // from overflowing; "90m" then adds 90 * 60 = 5400 seconds.
  if (count > (INT64_MAX - now) / unit) throw Failure(quote(text) + " is too far ahead");
  return now + count * unit;
}

// The version of the metadata already in path, 0 when there is none.
uint64_t signed_version(const std::string &path) {
  uint8_t buf[TOLVA_SIG_META_MAX];
  size_t count = 0;
  tolva_sig_error err{};
  if (tolva_sig_meta_load(path.c_str(), buf, &count, &err) != TOLVA_SIG_OK)
    throw Failure(std::string(err.text) + " (remove it, or give --version)");
  if (count == 0) return 0;
  tolva_sig_meta meta{};
  if (tolva_sig_meta_decode(buf, count, &meta, &err) != TOLVA_SIG_OK)
    throw Failure(path + ": " + err.text + " (remove it, or give --version)");
  return meta.version;
}

}  // namespace

// Here dir is the scratch directory, not yet renamed into place, while args.dir is the name the
// user knows and the one shown in messages. dist_new must have written toc there, and copied over
// the toc.sig of a distribution being replaced, before this call.
void sign_distribution(const DistNewArgs &args, const std::string &dir) {
  if (args.sign.empty()) return;
  const std::string sig_path = dir + "/toc.sig";
  const std::string shown = args.dir + "/toc.sig";
  // An explicit version need not read what is there, but may not go back.
  uint64_t last = 0;
  // With an explicit version an unreadable signature is tolerated: last stays 0 and the check
  // below lets any version pass.
  try {
    last = signed_version(sig_path);
  } catch (const Failure &) {
    if (args.version == 0) throw;
  }
  // An equal version is accepted: with version 5 in place, 5 and 6 pass and 4 is refused.
  if (args.version != 0 && args.version < last)
    throw Failure("--version " + std::to_string(args.version) + " is lower than version " +
                  std::to_string(last) + " in " + shown + "; versions only grow");
  // last + 1 would wrap round to 0 here.
  if (args.version == 0 && last == UINT64_MAX)
    throw Failure(shown + ": the highest version is signed already");
  const uint64_t version = args.version != 0 ? args.version : last + 1;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t expires = parse_expiry(args.expires.empty() ? "30d" : args.expires, now);

  tolva_sig_error err{};
  tolva_sig_key *loaded = nullptr;
  if (tolva_sig_key_read(args.sign.c_str(), &loaded, &err) != TOLVA_SIG_OK) throw Failure(err.text);
  std::unique_ptr<tolva_sig_key, KeyFree> key(loaded);

  tolva_sig_meta meta{};
  // Checked before the copy because snprintf would cut a longer id short without an error.
  if (args.id.size() > TOLVA_SIG_ID_MAX)
    throw Failure("a signed distribution's id has at most 255 bytes");
  std::snprintf(meta.id, sizeof meta.id, "%s", args.id.c_str());
  meta.version = version;
  meta.expires = expires;
  {
    // The entries are reached through toc, so the digest is taken while toc is still in scope.
    List toc;
    properties_load_without_len(toc.get(), (dir + "/toc").c_str());
    const PropertiesList *entries = toc_file_entries(toc.get());
    if (tolva_sig_toc_digest(entries, meta.toc_sha256, &err) != TOLVA_SIG_OK)
      throw Failure(err.text);
  }
  uint8_t bytes[TOLVA_SIG_META_MAX];
  size_t count = 0;
  if (tolva_sig_meta_sign(key.get(), &meta, bytes, sizeof bytes, &count, &err) != TOLVA_SIG_OK)
    throw Failure(err.text);
  if (tolva_sig_meta_save(sig_path.c_str(), bytes, count, &err) != TOLVA_SIG_OK)
    throw Failure(err.text);
  if (!args.depot.empty()) {
    // The depot gets the same signed bytes, not a second signature. dist_new has already noted
    // this path for removal if it did not exist, so a later failure takes the new file away again.
    const std::string depot_path = args.depot + "/" + args.id + ".sig";
    if (tolva_sig_meta_save(depot_path.c_str(), bytes, count, &err) != TOLVA_SIG_OK)
      throw Failure(err.text);
  }
  char key_id[TOLVA_SIG_KEY_ID_TEXT_SIZE];
  // meta.key_id is not assigned in this function, so it is read only after the signing call that
  // was handed meta.
  tolva_sig_key_id_text(meta.key_id, key_id);
  std::printf("%s/toc.sig: version %" PRIu64 " signed with key %s, expires %s\n", args.dir.c_str(),
              version, key_id, utc_text(expires).c_str());
}

}  // namespace tolva_cli
