// stream/backend.cc - the kinds of streams: which back end serves each, and
// what else closing, keys and lookup need to know of it.

#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {

extern const Reader kFileListReader;
extern const Writer kLocalFileWriter;
extern const Reader kGatewayReader;
extern const Writer kGatewayWriter;

namespace {

void nothing(net_stream * /*s*/) {}

// Kind 1 holds a channel handle as its source.
void close_handle(net_stream *s) {
  close_iom(s->source);
  s->source = nullptr;
}

constexpr Kind kNone{nullptr, nullptr, &nothing, false, false, false};

// Indexed by kind. Every kind but 4 writes to the gateway.
const Kind kKinds[] = {
    kNone,
    /* 1 IOM */ {nullptr, &kGatewayWriter, &close_handle, true, false, false},
    /* 2 GATEWAY */ {&kGatewayReader, &kGatewayWriter, &nothing, true, true, false},
    /* 3 PLAIN */ {nullptr, &kGatewayWriter, &nothing, false, false, false},
    /* 4 FILE */ {&kFileListReader, &kLocalFileWriter, &nothing, true, true, false},
    /* 5 IN_PLACE */ {nullptr, &kGatewayWriter, &nothing, false, false, false},
    /* 6 CDROM */ {&kFileListReader, &kGatewayWriter, &nothing, true, true, true},
    /* 7 DEPOT */ {&kFileListReader, &kGatewayWriter, &nothing, true, true, true},
    /* 8 DEPOT_CDROM */ {&kFileListReader, &kGatewayWriter, &nothing, true, true, true},
    /* 9 DEPOT_DIR */ {&kFileListReader, &kGatewayWriter, &nothing, true, true, true},
};

}  // namespace

namespace {
thread_local std::exception_ptr t_failure;
}  // namespace

void keep_failure(std::exception_ptr failure) {
  if (!t_failure) {
    t_failure = std::move(failure);
  }
}

std::exception_ptr take_failure() { return std::exchange(t_failure, nullptr); }

bool is_file_kind(int32_t kind) { return kind_of(kind).reader == &kFileListReader; }

const Kind &kind_of(int32_t kind) {
  return kind >= 1 && kind < static_cast<int32_t>(std::size(kKinds)) ? kKinds[kind] : kNone;
}

}  // namespace tolva::stream
