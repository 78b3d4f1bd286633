// The gateway as a bridge to a web server: a distribution directory served
// over HTTP(S) (URL/toc and the data file each entry's "location" names).
// The toc is read once; each segment a method asks for from an offset is
// fetched with a range request from that offset into a spool file, whose
// blocks then go out as a local segment file's do.
#pragma once

#include <cstdint>
#include <string>

#include "gateway_dist.h"

namespace tolva_cli::gateway {

// Whether a distribution is named by an http or https URL.
bool is_url(const std::string &where);

// URL/toc, loaded; segments carry their URL and the toc's size.
Distribution load_http_distribution(const std::string &url);

// A descriptor from which seg's bytes [from, size) read at their own
// offsets (pread), or -1 when the server did not give them (told on stderr).
int fetch_segment(const Segment &seg, int64_t from);

}  // namespace tolva_cli::gateway
