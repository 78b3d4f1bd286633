// The toc file a gateway loads and the tables methods send it, read in
// place by the wire scan (runtime/channel/wire_scan.h) rather than decoded
// into lists. Each answers nullopt for anything the scan does not read or
// any entry a segment record would refuse: the caller then decodes, which
// gives the same result or the failure in its own words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway_dist.h"

namespace tolva_cli::gateway {

// The id, the segments and the encoded TOC of toc_file, each segment's
// source set by place from its location. The TOC is the toc file's own
// bytes of the list, behind a byte-order octet of their own.
std::optional<Distribution> scan_distribution(const std::string &toc_file, const Place &place);

// The entries of an encoded TOC.
std::optional<std::vector<Wanted>> scan_wanted(const std::vector<uint8_t> &bytes);

}  // namespace tolva_cli::gateway
