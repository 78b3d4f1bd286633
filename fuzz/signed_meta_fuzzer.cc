// Verifies the input as the signed metadata of a fixed distribution, with
// the key that signed the corpus's valid records trusted. Whatever the
// bytes, verification gives one of its results without reading outside the
// input; bytes that decode encode back to themselves; and only a record
// that decodes, under the trusted key's id, can pass.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tolva/properties.h>
#include <tolva/signature.h>
#include <tolva/tolva.h>

namespace {

// The corpus's valid records are signed with the key of this private key,
// for distribution "dist-1" over the empty table of contents, expiring at
// the largest time.
constexpr uint8_t kSeed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  tolva_sig_trust *trust = tolva_sig_trust_new();
  PropertiesList toc{};
  uint8_t key_id[TOLVA_SIG_KEY_ID_SIZE] = {};
  ~Fixture() { tolva_sig_trust_free(trust); }
  Fixture() {
    tolva_init();
    tolva_sig_key *key = nullptr;
    check(tolva_sig_key_from_bytes(kSeed, &key, nullptr) == TOLVA_SIG_OK);
    uint8_t pub[TOLVA_SIG_PUBLIC_KEY_SIZE];
    tolva_sig_key_public(key, pub);
    tolva_sig_key_id(pub, key_id);
    check(tolva_sig_trust_add(trust, pub) == TOLVA_SIG_OK);
    tolva_sig_key_free(key);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture fixture;
  // An exact copy, so that a read past the end is caught.
  const std::vector<uint8_t> input(data, data + size);

  tolva_sig_meta meta{};
  tolva_sig_error err{};
  const int32_t decoded = tolva_sig_meta_decode(input.data(), size, &meta, &err);
  check(decoded == TOLVA_SIG_OK || decoded == TOLVA_SIG_MALFORMED);
  check(err.code == decoded && std::memchr(err.text, '\0', sizeof err.text) != nullptr);
  if (decoded == TOLVA_SIG_OK) {
    uint8_t again[TOLVA_SIG_META_MAX];
    size_t count = 0;
    check(tolva_sig_meta_encode(&meta, again, sizeof again, &count, nullptr) == TOLVA_SIG_OK);
    check(count == size && std::memcmp(again, input.data(), size) == 0);
  } else {
    check(meta.version == 0 && meta.id[0] == '\0');
  }

  tolva_sig_check c{};
  c.id = "dist-1";
  c.toc = &fixture.toc;
  c.meta = input.data();
  c.meta_count = size;
  c.trust = fixture.trust;
  c.now = 1'800'000'000;
  c.last_version = 2;
  tolva_sig_meta verified{};
  const int32_t rc = tolva_sig_verify(&c, &verified, &err);
  check(rc >= TOLVA_SIG_OK && rc <= TOLVA_SIG_ROLLBACK);
  if (size == 0) check(rc == TOLVA_SIG_UNSIGNED);
  if (decoded != TOLVA_SIG_OK && size > 0) check(rc == TOLVA_SIG_MALFORMED);
  if (rc == TOLVA_SIG_OK) {
    check(decoded == TOLVA_SIG_OK && verified.version >= 2);
    check(std::memcmp(verified.key_id, fixture.key_id, sizeof fixture.key_id) == 0);
  } else {
    check(verified.version == 0);
  }
  return 0;
}
