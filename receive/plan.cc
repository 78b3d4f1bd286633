#include "receive/plan.h"

#include <zel/channel.h>
#include <zel/memory.h>

#include <cstring>
#include <span>
#include <unordered_map>
#include <string_view>

#include "receive/failure.h"

namespace tolva::receive {
namespace {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out + "\"";
}

// A location's path: "%2F" is '/', "%25" is '%'; anything else stays.
std::string tree_name(std::string_view location) {
  std::string out;
  for (size_t i = 0; i < location.size(); ++i) {
    if (location.substr(i, 3) == "%2F" || location.substr(i, 3) == "%2f") {
      out += '/';
      i += 2;
    } else if (location.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else {
      out += location[i];
    }
  }
  return out;
}

[[noreturn]] void refuse(const std::string &text) { throw Failure(Failure::kPermanent, text); }

}  // namespace

void ListDelete::operator()(PropertiesList *list) const noexcept {
  properties_list_delete(list);
  rt_free(list);
}

std::span<Properties> entries_of(PropertiesList *list) {
  if (list == nullptr || list->length == 0) return {};
  return {static_cast<Properties *>(list->buffer), list->length};
}

std::vector<Segment> segments_of(PropertiesList *toc) {
  std::vector<Segment> out;
  const std::span<Properties> entries = entries_of(toc);
  out.reserve(entries.size());
  // Target names seen so far, viewing the segments' own (reserved above,
  // so they do not move).
  std::unordered_map<std::string_view, size_t> names;
  names.reserve(entries.size());
  for (Properties &e : entries) {
    Segment s;
    s.index = static_cast<int32_t>(out.size());
    s.id = properties_get_string(&e, SEGMENT_ID_KEY);
    const int32_t size = properties_get_long(&e, SEGMENT_SIZE_KEY);
    if (size < 0) refuse("segment " + s.id + ": size " + std::to_string(size) + " is negative");
    s.size = static_cast<uint64_t>(size);
    // The location (else the id) is the file's path in the target: a
    // plain name, or a relative path whose directories are made inside
    // the target, never outside it. A location is a flat file name with
    // '/' written "%2F" and '%' "%25".
    const char *location = properties_get_string2(&e, SEGMENT_LOCATION_KEY, nullptr);
    s.name = location != nullptr ? tree_name(location) : s.id;
    if (!valid_tree_path(s.name))
      refuse("segment " + s.id + ": " + quote(s.name) +
             " cannot be a path in the target directory (path refused)");
    s.partial = partial_name(s.name);
    if (const auto seen = names.find(s.name); seen != names.end())
      refuse("segments " + out[seen->second].id + " and " + s.id + " would both be stored as " +
             s.name);
    if (const rt_OctetList *sum = properties_get_OctetList2(&e, SEGMENT_CHECKSUM_KEY, nullptr)) {
      // Only SHA-256 is known; data that cannot be checked is not received
      // as if it had been.
      if (sum->length != std::tuple_size_v<Digest>)
        refuse("segment " + s.id + ": its checksum has " + std::to_string(sum->length) +
               " bytes; only SHA-256 checksums (32 bytes) can be verified");
      Digest d{};
      std::memcpy(d.data(), sum->buffer, d.size());
      s.checksum = d;
    }
    const int32_t mode = properties_get_long2(&e, SEGMENT_MODE_KEY, -1);
    if (mode != -1) {
      if (mode < 0 || mode > 07777)
        refuse("segment " + s.id + ": mode " + std::to_string(mode) + " is out of range");
      s.mode = static_cast<uint32_t>(mode);
    }
    const int32_t mtime = properties_get_long2(&e, SEGMENT_MTIME_KEY, -1);
    if (mtime > 0) s.mtime = mtime;
    out.push_back(std::move(s));
    names.emplace(out.back().name, out.size() - 1);
  }
  return out;
}

void table_for_source(PropertiesList *toc, const std::vector<Segment> &segments) {
  auto entries = entries_of(toc);
  for (size_t i = 0; i < entries.size() && i < segments.size(); ++i) {
    properties_remove_and_destroy(&entries[i], SEGMENT_DAT_FILE_KEY);
    properties_remove_and_destroy(&entries[i], SEGMENT_DATA_PATH_KEY);
    properties_put_long_dup(&entries[i], SEGMENT_OFFSET_KEY,
                            static_cast<int32_t>(segments[i].offset));
  }
}

OwnedList gateway_toc() {
  rt_OctetList octets{};
  const int32_t rc = rt_dist_toc(&octets);
  if (rc < 0)
    throw Failure(Failure::kInterrupted,
                  "the gateway handed over no table of contents (result " + std::to_string(rc) +
                      "); is it running? (ZEL_GATEWAY_SOCKET)");
  struct Release {
    rt_OctetList &o;
    ~Release() { rt_free_generic(&o, &rt_tc_OctetList); }
  } release{octets};
  OwnedList list(static_cast<PropertiesList *>(rt_calloc(1, sizeof(PropertiesList))));
  properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, octets.buffer,
                    octets.length, list.get());
  return list;
}

std::string key_id(const StreamKey *key) {
  if (key == nullptr || key->length < 4) return {};
  const auto *octets = static_cast<const char *>(key->buffer);
  std::string_view text(octets + 3, strnlen(octets + 3, key->length - 3));
  return std::string(text.substr(0, text.find(',')));
}

}  // namespace tolva::receive
