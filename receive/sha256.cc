// The low-level interface: the same code as the digest interface (the same
// speed, measured), with a context that is plain bytes and can be saved.
// 1.1.0 is the interface level asked for, so its digest calls are not
// marked deprecated.
#define OPENSSL_API_COMPAT 0x10100000L
#include "receive/sha256.h"

#include <openssl/sha.h>

#include <cstring>

#include "receive/failure.h"

namespace tolva::receive {

struct Sha256::Impl {
  SHA256_CTX ctx{};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) throw Failure(Failure::kPermanent, "cannot set up SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(const void *data, size_t count) {
  if (SHA256_Update(&impl_->ctx, data, count) != 1)
    throw Failure(Failure::kPermanent, "SHA-256 failed");
}

Digest Sha256::finish() {
  Digest d{};
  if (SHA256_Final(d.data(), &impl_->ctx) != 1) throw Failure(Failure::kPermanent, "SHA-256 failed");
  return d;
}

std::string Sha256::state() const {
  return std::string(reinterpret_cast<const char *>(&impl_->ctx), sizeof impl_->ctx);
}

bool Sha256::restore(std::string_view state, uint64_t length) {
  SHA256_CTX ctx{};
  if (state.size() != sizeof ctx) return false;
  std::memcpy(&ctx, state.data(), sizeof ctx);
  // The counters must say exactly length bytes, the buffered tail must be
  // the last length % 64 of them, and the digest a full SHA-256 one.
  const uint64_t bits = (static_cast<uint64_t>(ctx.Nh) << 32) | ctx.Nl;
  if (length > (UINT64_MAX >> 3) || bits != length * 8 || ctx.num != length % SHA256_CBLOCK ||
      ctx.md_len != SHA256_DIGEST_LENGTH)
    return false;
  impl_->ctx = ctx;
  return true;
}

std::string hex(const Digest &d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tolva::receive
