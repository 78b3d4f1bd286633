// Which failures of a request may pass on their own.
#pragma once

#include "http/curl_api.h"

namespace tolva_http {

// A transport failure worth retrying: the connection or the name lookup
// failed, the peer went away mid-body, or the transfer idled past the
// low-speed limit. Anything else libcurl reports (a malformed URL, a
// refused certificate, too many redirects, our own write aborts) is not.
inline bool transient_transport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// HTTP statuses that say "later": the server is failing or overloaded, or
// the request timed out on its side.
inline bool transient_status(long status) {
  return status >= 500 || status == 408 || status == 429;
}

}  // namespace tolva_http
