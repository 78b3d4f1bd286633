// Shared pieces of the signature module: the records behind the opaque
// handles, error reporting, and the small byte and file helpers.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tolva/signature.h>

struct evp_pkey_st;

struct tolva_sig_key {
  std::array<uint8_t, 32> seed{};  // the Ed25519 private key
  std::array<uint8_t, TOLVA_SIG_PUBLIC_KEY_SIZE> public_key{};
  ~tolva_sig_key();
};

struct tolva_sig_trust {
  struct Entry {
    std::array<uint8_t, TOLVA_SIG_KEY_ID_SIZE> id{};
    std::array<uint8_t, TOLVA_SIG_PUBLIC_KEY_SIZE> public_key{};
  };
  std::vector<Entry> keys;
  const Entry *find(const uint8_t *id) const;
};

namespace tolva::sig {

// Sets *err (when given) and returns code.
int32_t fail(tolva_sig_error *err, int32_t code, std::string_view text);
// Clears *err to TOLVA_SIG_OK; returns TOLVA_SIG_OK.
int32_t ok(tolva_sig_error *err);

// Runs body, turning exceptions that escape it into TOLVA_SIG_INTERNAL.
template <typename Body>
int32_t guarded(tolva_sig_error *err, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    return fail(err, TOLVA_SIG_INTERNAL, e.what());
  } catch (...) {
    return fail(err, TOLVA_SIG_INTERNAL, "unexpected failure");
  }
}

std::string hex(const uint8_t *bytes, size_t count);
// Exactly 2 * count hex digits (either case) into out; false otherwise.
bool unhex(std::string_view text, uint8_t *out, size_t count);

std::array<uint8_t, 32> sha256(const uint8_t *bytes, size_t count);

// A file-name component that names one file in a directory and nothing else.
bool plain_component(std::string_view name);

// Reads a whole file of at most limit bytes. Returns 0, or the errno of
// the failed call (EFBIG when the file is larger than limit).
int read_small_file(const std::string &path, size_t limit, std::string &content);
// Creates path exclusively, never through a link, and writes content.
// Returns 0 or an errno; a file it created and could not fill is removed.
int create_exclusive(const std::string &path, std::string_view content, mode_t mode);
// Replaces path atomically with content: a temporary created exclusively
// in the same directory, renamed over path. Returns 0 or an errno.
int replace_file(const std::string &path, std::string_view content, mode_t mode);

// "PATH: what (errno text)".
std::string system_text(const std::string &path, std::string_view what, int error);

}  // namespace tolva::sig
