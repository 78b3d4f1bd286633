// The gateway's scan of a table of contents against decoding it, for any
// bytes taken both as a method's TOC and as a toc file: whatever the scan
// reads, decoding reads too, with the same entries (and, for a toc file,
// the same id, segments and table); the scan never takes what decoding
// refuses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <zel/memory.h>

#include "gateway_dist.h"
#include "gateway_later.h"
#include "gateway_scan.h"

namespace {

namespace gw = tolva_cli::gateway;

void check(bool ok) {
  if (!ok) std::abort();
}

void wanted(const std::vector<uint8_t> &bytes) {
  const auto by_scan = gw::scan_wanted(bytes);
  if (!by_scan) return;
  const auto by_decoding = gw::decoded_wanted(bytes);
  check(by_decoding.has_value() && by_decoding->size() == by_scan->size());
  for (size_t i = 0; i < by_scan->size(); ++i) {
    const gw::Wanted &a = (*by_scan)[i], &b = (*by_decoding)[i];
    check(a.id == b.id && a.version == b.version && a.offset == b.offset && a.size == b.size);
  }
}

std::vector<uint8_t> encode(const PropertiesList *list) {
  uint8_t *bytes = nullptr;
  uint32_t n = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, list, &bytes, &n);
  std::vector<uint8_t> out(bytes, bytes + n);
  rt_free(bytes);
  return out;
}

void toc_file(const std::vector<uint8_t> &bytes) {
  const int fd = ::memfd_create("toc", MFD_CLOEXEC);
  if (fd < 0) return;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_it{fd};
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto place = [](const std::string &location, gw::Segment &s) { s.path = location; };
  const std::optional<gw::Distribution> by_scan = gw::scan_distribution(path, place);
  if (!by_scan) return;
  std::optional<gw::Distribution> by_decoding;
  try {
    by_decoding.emplace(gw::decoded_distribution_from(path, place));
  } catch (const std::exception &) {
    std::abort();  // the scan took a file that decoding refuses
  }
  check(by_scan->id == by_decoding->id && by_scan->segments.size() == by_decoding->segments.size());
  for (size_t i = 0; i < by_scan->segments.size(); ++i) {
    const gw::Segment &a = by_scan->segments[i], &b = by_decoding->segments[i];
    check(a.id == b.id && a.version == b.version && a.size == b.size && a.path == b.path);
  }
  // The table the scan hands on decodes to the file's own.
  gw::OwnedPropertiesList sent = gw::new_properties_list();
  try {
    properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList,
                      by_scan->encoded_toc.data(), static_cast<uint32_t>(by_scan->encoded_toc.size()),
                      sent.get());
  } catch (const std::exception &) {
    std::abort();
  }
  check(encode(sent.get()) == by_decoding->encoded_toc.copy());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  wanted(bytes);
  toc_file(bytes);
  return 0;
}
