// records/toc_view.h - a toc record over a list that stays its owner's:
// releasing it frees the segment views and the record, never the list. The
// one holder the library's lookup, its record builders and the tools share.
#pragma once

#include <memory>

#include <tolva/records.h>
#include <zel/memory.h>

namespace tolva {

struct TocViewFree {
  void operator()(toc *t) const noexcept {
    toc_free_buffer(t);
    rt_free(t);
  }
};
using TocView = std::unique_ptr<toc, TocViewFree>;

}  // namespace tolva
