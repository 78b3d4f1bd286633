// Ed25519 key pairs and their files.
//
// NAME.key: "tolva ed25519 private key\n" and the 32-byte private key as 64
// hex digits and "\n". NAME.pub: "tolva ed25519 public key\n" and the
// 32-byte public key the same way.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "signature/internal.h"
#include "signature/pkey.h"

using tolva::sig::fail;
using tolva::sig::guarded;

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be freed.
// Since it sits in the destructor, failure paths that discard a half-made key wipe the seed too.
tolva_sig_key::~tolva_sig_key() { OPENSSL_cleanse(seed.data(), seed.size()); }

namespace tolva::sig {
namespace {

// The headers leave out the newline, which parse_key_file checks separately. A private key file is
// thus 25 + 1 + 64 + 1 = 91 bytes, a public one 90.
constexpr std::string_view kPrivateHeader = "tolva ed25519 private key";
constexpr std::string_view kPublicHeader = "tolva ed25519 public key";
// Room for the two lines and then some: anything longer is not a key file.
constexpr size_t kKeyFileLimit = 256;

// bytes must point to 32 bytes. For a private key the returned string contains the secret, so the
// caller has to keep it in a variable and wipe it.
std::string key_file(std::string_view header, const uint8_t *bytes) {
  return std::string(header) + "\n" + hex(bytes, 32) + "\n";
}

// The 32 bytes of a key file with the given header.
int32_t parse_key_file(const std::string &path, std::string_view header, uint8_t *out,
                       tolva_sig_error *err) {
  std::string content;
  // The limit turns a large file given by mistake into EFBIG, which is reported as a bad key file
  // and not as an I/O error.
  const int error = read_small_file(path, kKeyFileLimit, content);
  if (error == EFBIG) return fail(err, TOLVA_SIG_BAD_KEY_FILE, path + ": not a key file (too long)");
  if (error != 0) return fail(err, TOLVA_SIG_IO, system_text(path, "cannot read the key file", error));
  const std::string_view text(content);
  const size_t line = header.size();
  // The length is compared first and && stops there, so the later index and back() stay within the
  // text. The match is exact: a missing final newline or a "\r\n" ending is refused.
  const bool shaped = text.size() == line + 1 + 64 + 1 && text.substr(0, line) == header &&
                      text[line] == '\n' && text.back() == '\n';
  // out may be unfit for use after a failure. tolva_sig_key_read discards its key then, and
  // tolva_sig_public_read passes in a local buffer.
  if (!shaped || !unhex(text.substr(line + 1, 64), out, 32)) {
    // A refused file may still be a private key with one wrong digit, so its content is wiped on
    // this path as well.
    OPENSSL_cleanse(content.data(), content.size());
    return fail(err, TOLVA_SIG_BAD_KEY_FILE,
                path + ": not a key file (expected \"" + std::string(header) +
                    "\" and 64 hex digits, each on a line)");
  }
  OPENSSL_cleanse(content.data(), content.size());
  return TOLVA_SIG_OK;
}

// The public half of a private key.
bool derive_public(tolva_sig_key &key) {
  // Rebuilds the key from its seed and asks libcrypto for the public half, so the two halves held
  // by a tolva_sig_key belong together.
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(),
                                         key.seed.size()));
  // Goes in as the room available and comes back as the bytes written, hence the comparison
  // afterwards.
  size_t length = key.public_key.size();
  return pkey && EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &length) == 1 &&
         length == key.public_key.size();
}

}  // namespace
}  // namespace tolva::sig

using namespace tolva::sig;

extern "C" {

// On success the caller owns *key and releases it with tolva_sig_key_free. *key is cleared before
// the work starts, so after a later failure it is null.
int32_t tolva_sig_key_generate(tolva_sig_key **key, tolva_sig_error *err) {
  if (key == nullptr) return fail(err, TOLVA_SIG_ARGUMENT, "no place for the key");
  *key = nullptr;
  // Callers may be C code, so an exception such as std::bad_alloc must become a return code here.
  return guarded(err, [&] {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // Owns the key until release() at the very end; each earlier return destroys it and wipes the
    // seed.
    auto made = std::make_unique<tolva_sig_key>();
    size_t length = made->seed.size();
    if (!pkey || EVP_PKEY_get_raw_private_key(pkey.get(), made->seed.data(), &length) != 1 ||
        length != made->seed.size() || !derive_public(*made))
      return fail(err, TOLVA_SIG_CRYPTO, "libcrypto cannot make an Ed25519 key");
    *key = made.release();
    return ok(err);
  });
}

// Leaves both files or, when the second cannot be created, tries to take back the first.
int32_t tolva_sig_key_write(const tolva_sig_key *key, const char *name, tolva_sig_error *err) {
  if (key == nullptr || name == nullptr || *name == '\0')
    return fail(err, TOLVA_SIG_ARGUMENT, "a key and a file name are needed");
  return guarded(err, [&] {
    const std::string private_path = std::string(name) + ".key";
    // The check uses lstat, which looks at a link itself, so a dangling link also counts as an
    // existing file.
    const std::string public_path = std::string(name) + ".pub";
    // Both names are checked first, so that an existing NAME.pub stops the
    // call before NAME.key is made.
    for (const std::string *path : {&private_path, &public_path})
      if (struct stat st {}; ::lstat(path->c_str(), &st) == 0)
        return fail(err, TOLVA_SIG_EXISTS, *path + ": exists; key files are never overwritten");
    // Kept in a named string so that it can be wiped right after the write, before the result is
    // examined.
    std::string secret = key_file(kPrivateHeader, key->seed.data());
    // Mode 0600 keeps the private key to its owner. EEXIST is still possible if the file appeared
    // after the check above, and is reported just like it.
    int error = create_exclusive(private_path, secret, 0600);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (error != 0)
      return fail(err, error == EEXIST ? TOLVA_SIG_EXISTS : TOLVA_SIG_IO,
                  system_text(private_path, "cannot create the private key file", error));
    error = create_exclusive(public_path, key_file(kPublicHeader, key->public_key.data()), 0644);
    // The private file was made by this call, so it may be removed. Left behind, it would make a
    // retry with the same name fail with TOLVA_SIG_EXISTS.
    if (error != 0) {
      ::unlink(private_path.c_str());
      return fail(err, error == EEXIST ? TOLVA_SIG_EXISTS : TOLVA_SIG_IO,
                  system_text(public_path, "cannot create the public key file", error));
    }
    return ok(err);
  });
}

// The 32 bytes are copied; the caller's own copy stays as it is and is the caller's to wipe.
int32_t tolva_sig_key_from_bytes(const uint8_t private_key[32], tolva_sig_key **key,
                                 tolva_sig_error *err) {
  if (key == nullptr || private_key == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a private key is needed");
  *key = nullptr;
  return guarded(err, [&] {
    auto made = std::make_unique<tolva_sig_key>();
    std::copy(private_key, private_key + 32, made->seed.begin());
    if (!derive_public(*made)) return fail(err, TOLVA_SIG_CRYPTO, "libcrypto refuses the key");
    *key = made.release();
    return ok(err);
  });
}

// Needs the private file alone: the public half is computed from the seed, and NAME.pub is not
// consulted.
int32_t tolva_sig_key_read(const char *path, tolva_sig_key **key, tolva_sig_error *err) {
  if (key == nullptr || path == nullptr) return fail(err, TOLVA_SIG_ARGUMENT, "a path is needed");
  *key = nullptr;
  return guarded(err, [&] {
    auto made = std::make_unique<tolva_sig_key>();
    // Parses straight into the key object, whose destructor wipes the seed. On failure err is
    // already filled, so the code is passed on unchanged.
    if (const int32_t rc = parse_key_file(path, kPrivateHeader, made->seed.data(), err)) return rc;
    if (!derive_public(*made))
      return fail(err, TOLVA_SIG_CRYPTO, std::string(path) + ": libcrypto refuses the key");
    *key = made.release();
    return ok(err);
  });
}

// Deleting through the unique_ptr runs the wiping destructor; a null key is accepted.
void tolva_sig_key_free(tolva_sig_key *key) { std::unique_ptr<tolva_sig_key> owned(key); }

int32_t tolva_sig_key_public(const tolva_sig_key *key, uint8_t public_key[32]) {
  if (key == nullptr || public_key == nullptr) return TOLVA_SIG_ARGUMENT;
  std::copy(key->public_key.begin(), key->public_key.end(), public_key);
  return TOLVA_SIG_OK;
}

int32_t tolva_sig_public_read(const char *path, uint8_t public_key[32], tolva_sig_error *err) {
  if (path == nullptr || public_key == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a path is needed");
  return guarded(err, [&] {
    // Decoded into a local buffer first, so the caller gets either the whole key or, when parsing
    // fails, 32 zero bytes.
    uint8_t bytes[32] = {};
    if (const int32_t rc = parse_key_file(path, kPublicHeader, bytes, err)) {
      std::fill(public_key, public_key + 32, 0);
      return rc;
    }
    std::copy(bytes, bytes + 32, public_key);
    return ok(err);
  });
}

// The id is the first 8 bytes of the SHA-256 of the raw public key. With no error record to fill,
// failures show only in the return code.
int32_t tolva_sig_key_id(const uint8_t public_key[32], uint8_t id[8]) {
  if (public_key == nullptr || id == nullptr) return TOLVA_SIG_ARGUMENT;
  return guarded(nullptr, [&] {
    const auto digest = sha256(public_key, 32);
    std::copy(digest.begin(), digest.begin() + 8, id);
    return TOLVA_SIG_OK;
  });
}

// Needs 17 bytes: 16 digits and the terminator. A null id yields an empty string.
void tolva_sig_key_id_text(const uint8_t id[8], char text[17]) {
  if (text == nullptr) return;
  text[0] = '\0';
  if (id == nullptr) return;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    text[2 * i] = kDigits[id[i] >> 4];
    text[2 * i + 1] = kDigits[id[i] & 15];
  }
  text[16] = '\0';
}

}  // extern "C"
