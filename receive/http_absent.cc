// Built without libcurl: a URL is refused as a source.
#include "receive/failure.h"
#include "receive/http_source.h"

namespace tolva::receive {
namespace {

// Being noreturn, it lets the functions below that promise a value end without returning one.
[[noreturn]] void absent() {
  throw Failure(Failure::kPermanent, "this build of the receive library cannot fetch over HTTP");
}

}  // namespace

std::string fetch_http_toc(const tolva_receive_options &) { absent(); }

void load_toc_text(Properties *, const std::string &) { absent(); }

Metadata http_signed_metadata(const tolva_receive_options &) { absent(); }

// Works without HTTP, and gives the same name as the libcurl build: "a" becomes "a%http" in both.
std::string validator_name(const std::string &partial) { return partial + "%http"; }

std::unique_ptr<Source> http_source(const tolva_receive_options &, int,
                                    const std::vector<Segment> &) {
  absent();
}

}  // namespace tolva::receive
