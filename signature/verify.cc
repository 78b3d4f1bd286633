// Verification of a distribution's signed metadata, and the digest of its
// table of contents.
#include <cinttypes>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <tolva/properties.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "signature/internal.h"
#include "signature/meta.h"
#include "signature/pkey.h"

namespace tolva::sig {
namespace {

const rt_typecode *const kTocType = &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

// Owns the buffer that properties_encode hands out, so that it is released when the encoding or
// the hashing throws as well.
struct RtBytes {
  uint8_t *data = nullptr;
  uint32_t count = 0;
  RtBytes() = default;
  RtBytes(const RtBytes &) = delete;
  RtBytes &operator=(const RtBytes &) = delete;
  ~RtBytes() { rt_free(data); }
};

// The list starts zeroed, and the destructor gives back what properties_decode built in it, also
// when a later step fails.
struct DecodedToc {
  PropertiesList list{};
  DecodedToc() = default;
  DecodedToc(const DecodedToc &) = delete;
  DecodedToc &operator=(const DecodedToc &) = delete;
  ~DecodedToc() { rt_free_generic(&list, kTocType); }
};

// Hashes the encoding made here from the list. Both public digest functions end in this one, so a
// list in memory and one received as octets are measured the same way.
int32_t digest_of(const PropertiesList *toc, uint8_t *digest, tolva_sig_error *err) {
  RtBytes bytes;
  try {
    properties_encode(kTocType, toc, &bytes.data, &bytes.count);
  } catch (const zel::Exception &e) {
    return fail(err, TOLVA_SIG_BAD_TOC,
                std::string("the table of contents cannot be encoded: ") + e.what());
  }
  const auto sum = sha256(bytes.data, bytes.count);
  std::memcpy(digest, sum.data(), sum.size());
  return ok(err);
}

// 0 becomes "1970-01-01T00:00:00Z", 20 characters. A time whose year does not fit struct tm, or a
// text too long for the buffer, falls back to the plain number of seconds.
std::string utc_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::to_string(seconds);
  return text;
}

bool signature_valid(const tolva_sig_trust::Entry &key, const uint8_t *bytes, size_t signed_count,
                     const uint8_t *signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(),
                                        key.public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so no digest is named in the init call, and OpenSSL offers
  // it only through the one-shot EVP_DigestVerify. A result other than 1, an error included,
  // counts as not valid.
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature, TOLVA_SIG_SIGNATURE_SIZE, bytes, signed_count) == 1;
}

// The first check that fails decides the result. meta is filled by the decoding, before the
// signature is checked, so a caller may use it only after TOLVA_SIG_OK.
int32_t verify(const tolva_sig_check &check, tolva_sig_meta &meta, tolva_sig_error *err) {
  // Without trusted keys nothing is checked and meta stays as it was. TOLVA_SIG_OK therefore does
  // not by itself mean that a signature was seen.
  if (tolva_sig_trust_count(check.trust) == 0) return ok(err);
  if (check.meta == nullptr || check.meta_count == 0)
    return fail(err, TOLVA_SIG_UNSIGNED,
                "distribution " + std::string(check.id) +
                    " is not signed, and this endpoint accepts only signed distributions");
  if (const int32_t rc = tolva_sig_meta_decode(check.meta, check.meta_count, &meta, err)) return rc;
  // The key id in the metadata only selects a key from the trust set; the signature check below
  // decides whether that key really signed.
  const tolva_sig_trust::Entry *key = check.trust->find(meta.key_id);
  char key_text[TOLVA_SIG_KEY_ID_TEXT_SIZE];
  tolva_sig_key_id_text(meta.key_id, key_text);
  if (key == nullptr)
    return fail(err, TOLVA_SIG_UNTRUSTED_KEY,
                "distribution " + std::string(check.id) + " is signed by key " + key_text +
                    ", which is not trusted");
  // The signature covers every byte before it: verified first, so that no
  // later message repeats a field nobody vouched for.
  const size_t signed_count = check.meta_count - TOLVA_SIG_SIGNATURE_SIZE;
  if (!signature_valid(*key, check.meta, signed_count, check.meta + signed_count))
    return fail(err, TOLVA_SIG_BAD_SIGNATURE,
                "the signature of distribution " + std::string(check.id) + " by key " + key_text +
                    " does not match its metadata");
  // A valid signature made for one distribution must not pass for another, so the signed id has to
  // be the one asked about.
  if (std::strcmp(meta.id, check.id) != 0)
    return fail(err, TOLVA_SIG_WRONG_ID,
                "the signed metadata is for distribution " + std::string(meta.id) + ", not " +
                    check.id);
  uint8_t digest[TOLVA_SIG_DIGEST_SIZE];
  // The decoded list is preferred when both forms are given; the octets are used only without it.
  const int32_t rc = check.toc != nullptr
                         ? tolva_sig_toc_digest(check.toc, digest, err)
                         : tolva_sig_toc_digest_octets(check.toc_octets, check.toc_octets_count,
                                                       digest, err);
  if (rc != TOLVA_SIG_OK) return rc;
  // This ties the signature to the content: the signed part holds only the digest of the table of
  // contents. The message shows the first 8 bytes of each digest, 16 hex digits.
  if (std::memcmp(digest, meta.toc_sha256, sizeof digest) != 0)
    return fail(err, TOLVA_SIG_TOC_MISMATCH,
                "the table of contents of distribution " + std::string(check.id) +
                    " is not the one signed (SHA-256 " + hex(digest, 8) + "..., signed " +
                    hex(meta.toc_sha256, 8) + "...)");
  // The expiry second itself is too late: with expires at 1000, a now of 999 passes and 1000 does
  // not.
  if (check.now >= meta.expires)
    return fail(err, TOLVA_SIG_EXPIRED,
                "the signature of distribution " + std::string(check.id) + " expired at " +
                    utc_text(meta.expires));
  // An equal version passes, so the same distribution can be received again. With a last_version
  // of 3, version 2 is refused and 3 accepted; a last_version of 0 refuses none.
  if (meta.version < check.last_version)
    return fail(err, TOLVA_SIG_ROLLBACK,
                "distribution " + std::string(check.id) + " version " +
                    std::to_string(meta.version) + " is older than version " +
                    std::to_string(check.last_version) + ", received before");
  return ok(err);
}

}  // namespace
}  // namespace tolva::sig

using namespace tolva::sig;

extern "C" {

// The texts are literals, so callers must not free them. tolva_sig_trust_add_file uses them as its
// error text.
const char *tolva_sig_result_text(int32_t code) {
  switch (code) {
    case TOLVA_SIG_OK: return "verified";
    case TOLVA_SIG_UNSIGNED: return "not signed, while keys are trusted";
    case TOLVA_SIG_MALFORMED: return "malformed signed metadata";
    case TOLVA_SIG_UNTRUSTED_KEY: return "signed by a key that is not trusted";
    case TOLVA_SIG_BAD_SIGNATURE: return "the signature does not match";
    case TOLVA_SIG_WRONG_ID: return "signed for another distribution";
    case TOLVA_SIG_TOC_MISMATCH: return "the table of contents is not the one signed";
    case TOLVA_SIG_EXPIRED: return "the signature has expired";
    case TOLVA_SIG_ROLLBACK: return "an older version than one received before";
    case TOLVA_SIG_ARGUMENT: return "a needed argument is missing or out of range";
    case TOLVA_SIG_IO: return "a file cannot be read or written";
    case TOLVA_SIG_EXISTS: return "a key file is already there";
    case TOLVA_SIG_BAD_KEY_FILE: return "not a key file";
    case TOLVA_SIG_BAD_TOC: return "the table of contents cannot be encoded";
    case TOLVA_SIG_CRYPTO: return "libcrypto failed";
    case TOLVA_SIG_INTERNAL: return "out of memory";
    default: return "unknown result";
  }
}

int32_t tolva_sig_toc_digest(const PropertiesList *toc, uint8_t digest[32], tolva_sig_error *err) {
  if (toc == nullptr || digest == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a table of contents is needed");
  // Cleared first, so that a failure leaves zeros and not an earlier digest.
  std::memset(digest, 0, TOLVA_SIG_DIGEST_SIZE);
  return guarded(err, [&] { return digest_of(toc, digest, err); });
}

int32_t tolva_sig_toc_digest_octets(const void *octets, size_t count, uint8_t digest[32],
                                    tolva_sig_error *err) {
  if (octets == nullptr || digest == nullptr)
    return fail(err, TOLVA_SIG_ARGUMENT, "a table of contents is needed");
  std::memset(digest, 0, TOLVA_SIG_DIGEST_SIZE);
  // Must come before the cast to uint32_t below, which would turn a count of 4294967296 into 0.
  if (count > UINT32_MAX)
    return fail(err, TOLVA_SIG_BAD_TOC, "the table of contents is larger than 4 GiB");
  // The octets are not hashed as they arrive but decoded and encoded again, so the digest does not
  // depend on how the sender laid them out, only on the list they decode to.
  return guarded(err, [&] {
    DecodedToc toc;
    try {
      properties_decode(kTocType, octets, static_cast<uint32_t>(count), &toc.list);
    } catch (const zel::Exception &e) {
      return fail(err, TOLVA_SIG_BAD_TOC,
                  std::string("the table of contents cannot be decoded: ") + e.what());
    }
    return digest_of(&toc.list, digest, err);
  });
}

int32_t tolva_sig_verify(const tolva_sig_check *check, tolva_sig_meta *verified,
                         tolva_sig_error *err) {
  // Cleared before any check, so that every failure, a missing argument included, leaves no fields
  // from an earlier call.
  if (verified != nullptr) *verified = tolva_sig_meta{};
  if (check == nullptr || check->id == nullptr ||
      (check->toc == nullptr && check->toc_octets == nullptr))
    return fail(err, TOLVA_SIG_ARGUMENT, "a distribution id and its table of contents are needed");
  return guarded(err, [&] {
    // Decoded into a local record and copied out only on success, so the caller never sees fields
    // of a refused distribution.
    tolva_sig_meta meta{};
    const int32_t rc = verify(*check, meta, err);
    if (rc == TOLVA_SIG_OK && verified != nullptr) *verified = meta;
    return rc;
  });
}

}  // extern "C"
