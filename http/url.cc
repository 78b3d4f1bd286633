// Joining a distribution's base URL and a file's relative path.
#include <string>
#include <string_view>

#include "http/fetch.h"

namespace tolva_http {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte but the unreserved ones and the "/" between segments.
void append_encoded(std::string &out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string join_url(std::string_view base, std::string_view path) {
  base = base.substr(0, base.find('#'));
  std::string_view query;
  if (const size_t q = base.find('?'); q != std::string_view::npos) {
    query = base.substr(q);
    base = base.substr(0, q);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  // "http://host" has no path yet: its "/" is the root.
  if (url.empty() || url.back() != '/') url += '/';
  append_encoded(url, path);
  url += query;
  return url;
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kComplete: return "complete";
    case Outcome::kTransient: return "transient";
    case Outcome::kPermanent: return "permanent";
    case Outcome::kInterrupted: return "interrupted";
  }
  return "unknown";
}

}  // namespace tolva_http
