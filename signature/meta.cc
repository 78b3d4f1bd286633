// The signed metadata: its byte layout, signing, and its files.
//
//   offset   size  field
//   0        8     "TOLVASIG"
//   8        1     format, 1
//   9        1     L, the id's length, 1 to 255
//   10       L     the distribution id (a plain file-name component)
//   10+L     8     version, big-endian, 1 or more
//   18+L     8     expiry time, UTC seconds, big-endian two's complement
//   26+L     32    SHA-256 of the canonical table of contents
//   58+L     8     key id
//   66+L     64    Ed25519 signature over bytes 0 to 65+L
//
// The record is exactly 130 + L bytes.
#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "signature/internal.h"
#include "signature/meta.h"
#include "signature/pkey.h"

namespace tolva::sig {
namespace {

constexpr std::string_view kMagic = "TOLVASIG";
// Stored in byte 8. tolva_sig_meta_decode refuses other values, so a change of layout needs a new
// number here.
constexpr uint8_t kFormat = 1;

// Fills from the last byte backwards, taking the lowest 8 bits each time: 0x0102 ends in the bytes
// 01 02 after six zeros. The result does not depend on the byte order of the machine.
void put_u64(uint8_t *out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
// Inverse of put_u64; the shift binds tighter than the |, so each byte is added below those
// already read.
uint64_t get_u64(const uint8_t *in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}

}  // namespace

// Writes the part of the record that the signature covers and reports its length. Encoding and
// signing both use it, so they agree on the bytes. The checks come before the first write, so a
// refusal leaves out untouched.
int32_t encode_signed(const tolva_sig_meta &meta, uint8_t *out, size_t capacity, size_t *count,
                      tolva_sig_error *err) {
  // strnlen stops at the end of the array, so an id without a terminator is not read past its
  // field.
  const size_t id_length = ::strnlen(meta.id, sizeof meta.id);
  if (id_length > TOLVA_SIG_ID_MAX || !plain_component({meta.id, id_length}))
    return fail(err, TOLVA_SIG_ARGUMENT,
                "the distribution id must be 1 to 255 bytes naming one file (no \"/\", \"\\\", "
                "control characters, \".\" or \"..\")");
  if (meta.version == 0) return fail(err, TOLVA_SIG_ARGUMENT, "versions start at 1");
  // An id of 5 bytes gives 66 + 5 = 71 bytes; the signature's 64 come on top and are checked by
  // the callers.
  const size_t size = kFixedSize + id_length;
  if (out == nullptr || capacity < size)
    return fail(err, TOLVA_SIG_ARGUMENT,
                "the buffer holds " + std::to_string(capacity) + " bytes, " +
                    std::to_string(size) + " are needed");
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[8] = kFormat;
  // The length was limited to 255 above, so it fits the single byte.
  out[9] = static_cast<uint8_t>(id_length);
  std::memcpy(out + 10, meta.id, id_length);
  // From here the offsets no longer depend on the id: version at 0, expiry at 8, digest at 16, key
  // id at 48.
  uint8_t *p = out + 10 + id_length;
  put_u64(p, meta.version);
  // The cast to unsigned keeps the two's complement bits: -1 is stored as eight 0xff bytes, and
  // the decoder's cast brings it back.
  put_u64(p + 8, static_cast<uint64_t>(meta.expires));
  std::memcpy(p + 16, meta.toc_sha256, sizeof meta.toc_sha256);
  std::memcpy(p + 48, meta.key_id, sizeof meta.key_id);
  *count = size;
  return TOLVA_SIG_OK;
}

}  // namespace tolva::sig

using namespace tolva::sig;

extern "C" {

// Appends the signature already held in meta; it neither makes nor verifies one.
int32_t tolva_sig_meta_encode(const tolva_sig_meta *meta, uint8_t *out, size_t capacity,
                              size_t *count, tolva_sig_error *err) {
  if (meta == nullptr || count == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "metadata and a count are needed");
  *count = 0;
  size_t head = 0;
  if (const int32_t rc = encode_signed(*meta, out, capacity, &head, err)) return rc;
  // encode_signed succeeded, so capacity is at least head and the subtraction cannot wrap. A
  // failure here leaves the signed part in out, but *count stays 0.
  if (capacity - head < TOLVA_SIG_SIGNATURE_SIZE)
    return fail(err, TOLVA_SIG_ARGUMENT,
                "the buffer holds " + std::to_string(capacity) + " bytes, " +
                    std::to_string(head + TOLVA_SIG_SIGNATURE_SIZE) + " are needed");
  std::memcpy(out + head, meta->signature, TOLVA_SIG_SIGNATURE_SIZE);
  *count = head + TOLVA_SIG_SIGNATURE_SIZE;
  return ok(err);
}

// Checks form only: the signature is not verified, the key id not looked up and the expiry not
// compared with the clock. meta is zeroed first and filled after the last check, so malformed
// input leaves it all zero.
int32_t tolva_sig_meta_decode(const uint8_t *bytes, size_t count, tolva_sig_meta *meta,
                              tolva_sig_error *err) {
  if (meta == nullptr) return fail(err, TOLVA_SIG_ARGUMENT, "no place for the metadata");
  *meta = tolva_sig_meta{};
  auto malformed = [&](std::string_view why) {
    return fail(err, TOLVA_SIG_MALFORMED, "malformed signed metadata: " + std::string(why));
  };
  if (bytes == nullptr || count == 0) return malformed("no bytes");
  // The count is tested first so that memcmp does not read past a short input.
  if (count < kMagic.size() || std::memcmp(bytes, kMagic.data(), kMagic.size()) != 0)
    return malformed("it does not start with \"TOLVASIG\"");
  // Bytes 8 and 9 are read next, which takes at least 10 bytes.
  if (count < 10) return malformed("it ends within its header");
  if (bytes[8] != kFormat) return malformed("format " + std::to_string(bytes[8]) + ", not 1");
  const size_t id_length = bytes[9];
  // With L = 5 the record must be exactly 66 + 5 + 64 = 135 bytes. Demanding equality refuses
  // trailing bytes and also keeps the reads below within the input.
  const size_t size = kFixedSize + id_length + TOLVA_SIG_SIGNATURE_SIZE;
  if (count != size)
    return malformed(std::to_string(count) + " bytes where an id of " + std::to_string(id_length) +
                     " bytes makes " + std::to_string(size));
  const std::string_view id(reinterpret_cast<const char *>(bytes + 10), id_length);
  if (!plain_component(id)) return malformed("the distribution id is not a plain file name");
  const uint8_t *p = bytes + 10 + id_length;
  const uint64_t version = get_u64(p);
  if (version == 0) return malformed("version 0");
  // Copies no terminator; the zeroing of meta above provides the bytes after the id.
  std::memcpy(meta->id, id.data(), id.size());
  meta->version = version;
  meta->expires = static_cast<int64_t>(get_u64(p + 8));
  std::memcpy(meta->toc_sha256, p + 16, sizeof meta->toc_sha256);
  std::memcpy(meta->key_id, p + 48, sizeof meta->key_id);
  // The signature follows the 8-byte key id: 48 + 8 = 56.
  std::memcpy(meta->signature, p + 56, sizeof meta->signature);
  return ok(err);
}

// Completes meta as well as out: the key id and the signature are stored in the structure. A call
// that fails later on can therefore still have changed meta.
int32_t tolva_sig_meta_sign(const tolva_sig_key *key, tolva_sig_meta *meta, uint8_t *out,
                            size_t capacity, size_t *count, tolva_sig_error *err) {
  if (key == nullptr || meta == nullptr || count == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a key, metadata and a count are needed");
  *count = 0;
  return guarded(err, [&] {
    // Has to precede encode_signed, because the key id is among the signed bytes. An id set by the
    // caller is overwritten.
    tolva_sig_key_id(key->public_key.data(), meta->key_id);
    size_t head = 0;
    if (const int32_t rc = encode_signed(*meta, out, capacity, &head, err)) return rc;
    // Tested before signing, so that a short buffer costs no key operation.
    if (capacity - head < TOLVA_SIG_SIGNATURE_SIZE)
      return fail(err, TOLVA_SIG_ARGUMENT,
                  "the buffer holds " + std::to_string(capacity) + " bytes, " +
                      std::to_string(head + TOLVA_SIG_SIGNATURE_SIZE) + " are needed");
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key->seed.data(),
                                           key->seed.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    size_t length = TOLVA_SIG_SIGNATURE_SIZE;
    // Ed25519 does its own hashing, so the digest argument is null and the message goes through
    // the one-shot EVP_DigestSign. The || chain stops at the first failure, before a null pointer
    // is used.
    if (!pkey || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), meta->signature, &length, out, head) != 1 ||
        length != TOLVA_SIG_SIGNATURE_SIZE)
      return fail(err, TOLVA_SIG_CRYPTO, "libcrypto cannot sign with the key");
    // The signature goes behind the head bytes it covers. *count is set after this, so a failed
    // call reports 0 bytes.
    std::memcpy(out + head, meta->signature, TOLVA_SIG_SIGNATURE_SIZE);
    *count = head + TOLVA_SIG_SIGNATURE_SIZE;
    return ok(err);
  });
}

// Returns the raw bytes without decoding them. Success does not mean that there is metadata:
// callers must look at *count, which is 0 when the file does not exist.
int32_t tolva_sig_meta_load(const char *path, uint8_t buf[TOLVA_SIG_META_MAX], size_t *count,
                            tolva_sig_error *err) {
  if (path == nullptr || buf == nullptr || count == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a path, a buffer and a count are needed");
  *count = 0;
  return guarded(err, [&] {
    std::string content;
    const int error = read_small_file(path, TOLVA_SIG_META_MAX, content);
    if (error == ENOENT) return ok(err);
    if (error == EFBIG)
      return fail(err, TOLVA_SIG_MALFORMED,
                  std::string(path) + ": malformed signed metadata: more than " +
                      std::to_string(TOLVA_SIG_META_MAX) + " bytes");
    if (error != 0)
      return fail(err, TOLVA_SIG_IO, system_text(path, "cannot read the signed metadata", error));
    // An empty file is an error, so that it cannot be taken for the missing file, which also has
    // no bytes.
    if (content.empty())
      return fail(err, TOLVA_SIG_MALFORMED, std::string(path) + ": malformed signed metadata: empty");
    // read_small_file was limited to TOLVA_SIG_META_MAX, the size of buf, so the content fits.
    std::memcpy(buf, content.data(), content.size());
    *count = content.size();
    return ok(err);
  });
}

// Writes the bytes as given, without checking that they decode. A count of 0 is refused, in line
// with tolva_sig_meta_load, which rejects an empty file.
int32_t tolva_sig_meta_save(const char *path, const uint8_t *bytes, size_t count,
                            tolva_sig_error *err) {
  if (path == nullptr || bytes == nullptr || count == 0)
    return fail(err, TOLVA_SIG_ARGUMENT, "a path and the metadata bytes are needed");
  return guarded(err, [&] {
    // replace_file renames a finished temporary over path, so a reader finds the old record or the
    // new one, not a partly written one.
    const int error =
        replace_file(path, {reinterpret_cast<const char *>(bytes), count}, 0644);
    if (error != 0)
      return fail(err, TOLVA_SIG_IO, system_text(path, "cannot write the signed metadata", error));
    return ok(err);
  });
}

}  // extern "C"
