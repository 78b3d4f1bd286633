// stream/block_place.h - which table-of-contents entry each block read
// belongs to, kept beside the stream record.
#ifndef TOLVA_STREAM_BLOCK_PLACE_H
#define TOLVA_STREAM_BLOCK_PLACE_H

#include <tolva/stream.h>

#include <cstdint>

namespace tolva::stream {

// Called by every read with its result: places the block just handed out.
void place_block(net_stream *s, int32_t count);
// Forgets what was kept for s (it is being released).
void forget_block_places(const net_stream *s);

}  // namespace tolva::stream

#endif  // TOLVA_STREAM_BLOCK_PLACE_H
