#include "receive/plan.h"

#include <zel/channel.h>
#include <zel/memory.h>

#include <cstring>
#include <span>
#include <unordered_map>
#include <string_view>

#include "receive/failure.h"
#include "records/fields.h"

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

// The keys of an entry a run reads, found in one scan of it. A key that is
// missing, of another type or without storage is read by the getter, which
// gives the default or raises as it always does.
class Entry {
 public:
  enum Key { kId, kSize, kLocation, kChecksum, kMode, kMtime, kCount };
  explicit Entry(const Properties &e) : e_(e) { records::first_of(&e, kKeys, found_, kCount); }

  const char *text(Key k, bool required) const {
    if (const void *storage = records::storage_of(found_[k], &TC_string)) {
      const char *value = nullptr;
      std::memcpy(&value, storage, sizeof value);
      return value;
    }
    return required ? properties_get_string(&e_, kKeys[k]) : properties_get_string2(&e_, kKeys[k], nullptr);
  }
  int32_t number(Key k, int32_t otherwise, bool required) const {
    if (const void *storage = records::storage_of(found_[k], &TC_long)) {
      int32_t value = 0;
      std::memcpy(&value, storage, sizeof value);
      return value;
    }
    return required ? properties_get_long(&e_, kKeys[k]) : properties_get_long2(&e_, kKeys[k], otherwise);
  }
  const rt_OctetList *octets(Key k) const {
    if (const void *storage = records::storage_of(found_[k], &rt_tc_OctetList))
      return static_cast<const rt_OctetList *>(storage);
    return properties_get_OctetList2(&e_, kKeys[k], nullptr);
  }

 private:
  static inline const char *const kKeys[kCount] = {SEGMENT_ID_KEY,       SEGMENT_SIZE_KEY,
                                                  SEGMENT_LOCATION_KEY, SEGMENT_CHECKSUM_KEY,
                                                  SEGMENT_MODE_KEY,     SEGMENT_MTIME_KEY};
  const Properties &e_;
  const Property *found_[kCount];
};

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
    const Entry read(e);
    Segment s;
    s.index = static_cast<int32_t>(out.size());
    s.id = read.text(Entry::kId, true);
    const int32_t size = read.number(Entry::kSize, 0, true);
    if (size < 0) refuse("segment " + s.id + ": size " + std::to_string(size) + " is negative");
    s.size = static_cast<uint64_t>(size);
    // The location (else the id) is the file's path in the target: a
    // plain name, or a relative path whose directories are made inside
    // the target, never outside it. A location is a flat file name with
    // '/' written "%2F" and '%' "%25".
    const char *location = read.text(Entry::kLocation, false);
    s.name = location != nullptr ? tree_name(location) : s.id;
    if (!valid_tree_path(s.name))
      refuse("segment " + s.id + ": " + quote(s.name) +
             " cannot be a path in the target directory (path refused)");
    s.partial = partial_name(s.name);
    if (const auto seen = names.find(s.name); seen != names.end())
      refuse("segments " + out[seen->second].id + " and " + s.id + " would both be stored as " +
             s.name);
    if (const rt_OctetList *sum = read.octets(Entry::kChecksum)) {
      // Only SHA-256 is known; data that cannot be checked is not received
      // as if it had been.
      if (sum->length != std::tuple_size_v<Digest>)
        refuse("segment " + s.id + ": its checksum has " + std::to_string(sum->length) +
               " bytes; only SHA-256 checksums (32 bytes) can be verified");
      Digest d{};
      std::memcpy(d.data(), sum->buffer, d.size());
      s.checksum = d;
    }
    const int32_t mode = read.number(Entry::kMode, -1, false);
    if (mode != -1) {
      if (mode < 0 || mode > 07777)
        refuse("segment " + s.id + ": mode " + std::to_string(mode) + " is out of range");
      s.mode = static_cast<uint32_t>(mode);
    }
    const int32_t mtime = read.number(Entry::kMtime, -1, false);
    if (mtime > 0) s.mtime = mtime;
    out.push_back(std::move(s));
    names.emplace(out.back().name, out.size() - 1);
  }
  return out;
}

void table_for_source(PropertiesList *toc, const std::vector<Segment> &segments) {
  auto entries = entries_of(toc);
  for (size_t i = 0; i < entries.size() && i < segments.size(); ++i) {
    // Looked for in one scan; a table from elsewhere seldom holds either.
    const char *const keys[] = {SEGMENT_DAT_FILE_KEY, SEGMENT_DATA_PATH_KEY};
    const Property *found[2];
    records::first_of(&entries[i], keys, found, 2);
    if (found[0] != nullptr) properties_remove_and_destroy(&entries[i], SEGMENT_DAT_FILE_KEY);
    if (found[1] != nullptr) properties_remove_and_destroy(&entries[i], SEGMENT_DATA_PATH_KEY);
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
