// receive/http_source.h - a distribution directory on a web server as a
// run's source.
//
// URL/toc is the table of contents; each entry's "location" (else its id)
// names its data file below URL. A fetcher thread fetches every incomplete
// segment from its resume offset, several at once, into blocks that wait in
// a bounded queue; the run takes them with next(), writes and hashes them,
// and gives each block back. The blocks out at any time (queued, being
// written or hashed) are bounded, so a slow disk slows the transfers down
// instead of filling memory.
//
// Beside each partial file the source keeps the validator (ETag, else
// Last-Modified) of the response its bytes came from, in
// TARGET/.partial/NAME%http, and sends it as If-Range when it resumes. When
// the server sends the whole file again (200 for a range), the run is
// handed a restart piece: it truncates the partial file and starts its hash
// over.
#pragma once

#include <tolva/properties.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "receive/options.h"
#include "receive/source.h"
#include "receive/target.h"
#include "receive/trust.h"

namespace tolva::receive {

// The table of contents text at URL/toc; raises Failure (permanent, or
// interrupted when the server may answer later).
std::string fetch_http_toc(const tolva_receive_options &options);

// Loads a toc file's text (as fetched) into list.
void load_toc_text(Properties *list, const std::string &text);

// URL/toc.sig, the distribution's signed metadata; nullopt when the server
// has none (404). Raises Failure when it cannot be fetched.
Metadata http_signed_metadata(const tolva_receive_options &options);

// The file name that holds a partial file's validator, in the partial area.
// A partial name's '%' is always followed by "25" or "2F": this one never
// names a partial file.
std::string validator_name(const std::string &partial);

// A source over options.url. partial_fd is the target's partial area;
// segments are the run's (their offsets when data is first asked for decide
// what is fetched). Both outlive the source.
std::unique_ptr<Source> http_source(const tolva_receive_options &options, int partial_fd,
                                    const std::vector<Segment> &segments);

}  // namespace tolva::receive
