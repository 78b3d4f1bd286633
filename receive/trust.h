// receive/trust.h - the signature check every run makes before it changes
// anything in its target.
#pragma once

#include <tolva/properties.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "receive/options.h"

namespace tolva::receive {

// Signed metadata as a source hands it over; nullopt: none there.
using Metadata = std::optional<std::vector<uint8_t>>;

// Reads a metadata file; nullopt when it is missing. Raises Failure for a
// file that is there and cannot be read or is too large.
Metadata metadata_file(const std::string &path);

struct Accepted {
  uint64_t version = 0;  // 0: nothing was checked (no key trusted, or unsigned allowed)
  std::string key_id;    // hex
};

// Checks distribution id's metadata (asked from fetch only when a key is
// trusted) against the trusted keys, with toc the table of contents as it
// arrived. Refuses (Failure, permanent) on any failed check; an accepted
// version is recorded before it returns.
Accepted check_signature(const tolva_receive_options &options, const std::string &id,
                         const PropertiesList *toc, const std::function<Metadata()> &fetch);

}  // namespace tolva::receive
