#include "receive/plan.h"

#include <zel/channel.h>
#include <zel/memory.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <span>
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
  enum Key { kId, kSize, kLocation, kChecksum, kMode, kMtime, kJoin, kOffset, kDatFile, kDataPath, kCount };
  explicit Entry(const Properties &e) : e_(e) { records::first_of(&e, kKeys, found_, kCount); }

  const Property *found(Key k) const { return found_[k]; }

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
  static inline const char *const kKeys[kCount] = {
      SEGMENT_ID_KEY,   SEGMENT_SIZE_KEY, SEGMENT_LOCATION_KEY, SEGMENT_CHECKSUM_KEY,
      SEGMENT_MODE_KEY, SEGMENT_MTIME_KEY, SEGMENT_JOIN_KEY,    SEGMENT_OFFSET_KEY,
      SEGMENT_DAT_FILE_KEY, SEGMENT_DATA_PATH_KEY};
  const Properties &e_;
  const Property *found_[kCount];
};

// The target names of the segments made so far: an open-addressed table
// of each name's hash and segment, so that a name is compared only where
// the hashes agree (a node per name and a comparison per probe made the
// check a third of the walk).
class NameSet {
 public:
  explicit NameSet(std::size_t n) : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * n))) {}

  // The segment of segments already named name, or SIZE_MAX once index
  // holds it (index: the next segment, made once the rest of its entry
  // is checked; the table goes with the walk should that fail).
  std::size_t add(std::string_view name, std::size_t index, const std::vector<Segment> &segments) {
    const std::size_t mask = slots_.size() - 1;
    const uint64_t hash = std::hash<std::string_view>{}(name) | 1;  // 0: a free slot
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot &slot = slots_[i];
      if (slot.hash == 0) {
        slot = {hash, index};
        return SIZE_MAX;
      }
      if (slot.hash == hash && segments[slot.index].name == name) return slot.index;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::size_t index = 0;
  };
  std::vector<Slot> slots_;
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

std::vector<Segment> segments_of(PropertiesList *toc, std::vector<EntryKeys> &keys) {
  std::vector<Segment> out;
  const std::span<Properties> entries = entries_of(toc);
  out.reserve(entries.size());
  keys.assign(entries.size(), EntryKeys{});
  NameSet names(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry read(entries[i]);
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
    // Stored as the next segment: refused here, nothing else is.
    if (const size_t seen = names.add(s.name, out.size(), out); seen != SIZE_MAX)
      refuse("segments " + out[seen].id + " and " + s.id + " would both be stored as " + s.name);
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
    EntryKeys &k = keys[i];
    k.join = read.found(Entry::kJoin);
    k.local = read.found(Entry::kDatFile) != nullptr || read.found(Entry::kDataPath) != nullptr;
    if (const Property *offset = read.found(Entry::kOffset);
        offset != nullptr && records::storage_of(offset, &TC_long) != nullptr && offset->value.type == &TC_long)
      k.offset = const_cast<Property *>(offset);
    out.push_back(std::move(s));
  }
  return out;
}

void table_for_source(PropertiesList *toc, const std::vector<Segment> &segments,
                      const std::vector<EntryKeys> &keys) {
  auto entries = entries_of(toc);
  for (size_t i = 0; i < entries.size() && i < segments.size(); ++i) {
    const auto offset = static_cast<int32_t>(segments[i].offset);
    // A table from elsewhere seldom holds either local key; most hold an
    // offset already, written where it is.
    if (i < keys.size() && !keys[i].local && keys[i].offset != nullptr) {
      std::memcpy(keys[i].offset->value.value, &offset, sizeof offset);
      continue;
    }
    const char *const local[] = {SEGMENT_DAT_FILE_KEY, SEGMENT_DATA_PATH_KEY};
    const Property *found[2];
    records::first_of(&entries[i], local, found, 2);
    if (found[0] != nullptr) properties_remove_and_destroy(&entries[i], SEGMENT_DAT_FILE_KEY);
    if (found[1] != nullptr) properties_remove_and_destroy(&entries[i], SEGMENT_DATA_PATH_KEY);
    properties_put_long_dup(&entries[i], SEGMENT_OFFSET_KEY, offset);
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
