// The signed part of the metadata, shared by signing and verification.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tolva/signature.h>

namespace tolva::sig {

// Bytes of the signed part besides the id.
inline constexpr size_t kFixedSize = 66;

// Writes the signed part of meta (everything but the signature) into out;
// *count is set to its size. Refuses ids and versions a record cannot hold.
int32_t encode_signed(const tolva_sig_meta &meta, uint8_t *out, size_t capacity, size_t *count,
                      tolva_sig_error *err);

}  // namespace tolva::sig
