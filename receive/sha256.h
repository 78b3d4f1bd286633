// receive/sha256.h - SHA-256, the digest of a segment's "checksum". Its
// state can be taken out and put back, so that a resumed receive goes on
// from the bytes an earlier run hashed instead of reading them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolva::receive {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void update(const void *data, size_t count);
  Digest finish();

  // The state after the bytes hashed so far, as bytes. Only this build of
  // the library reads it back.
  std::string state() const;
  // Takes a state that state() gave after exactly length bytes; false (and
  // nothing changed) when the bytes are not such a state.
  bool restore(std::string_view state, uint64_t length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex, for messages.
std::string hex(const Digest &d);

}  // namespace tolva::receive
