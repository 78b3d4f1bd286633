#include "receive/sha256.h"

#include <openssl/evp.h>

#include "receive/failure.h"

namespace tolva::receive {

struct Sha256::Impl {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw Failure(Failure::kPermanent, "cannot set up SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(const void *data, size_t count) {
  if (EVP_DigestUpdate(impl_->ctx, data, count) != 1)
    throw Failure(Failure::kPermanent, "SHA-256 failed");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &n) != 1 || n != d.size())
    throw Failure(Failure::kPermanent, "SHA-256 failed");
  return d;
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
