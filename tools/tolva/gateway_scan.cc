#include "gateway_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include <zel/codec.h>
#include <zel/memory.h>

#include "records/fields.h"
#include "runtime/channel/wire_scan.h"

namespace tolva_cli::gateway {
namespace {

namespace scan = zel::wire::scan;

// The complex types of a table's values, as this build's codec writes
// them: a checksum (an OctetList) and a table inside a toc file (a
// PropertiesList).
class KnownTypes {
 public:
  KnownTypes() {
    add(scan::Kind::kOctets, &rt_tc_OctetList);
    add(scan::Kind::kList, &TC_ZEL_Tolva2__sequence_Properties_PropertiesList);
  }
  std::span<const scan::KnownType> types() const { return {types_.data(), count_}; }

 private:
  void add(scan::Kind kind, const rt_typecode *tc) {
    uint8_t *bytes = nullptr;
    uint32_t n = 0;
    // Should the codec not write it, nothing is known and every table is
    // decoded.
    if (rt_typecode_encode(tc, &bytes, &n) != RT_CODEC_OK) return;
    const std::unique_ptr<uint8_t, decltype(&rt_free)> owned(bytes, &rt_free);
    std::vector<uint8_t> &kept = encodings_[count_];
    kept.assign(bytes, bytes + n);
    types_[count_++] = {kept, kind};
  }

  std::array<std::vector<uint8_t>, 2> encodings_;
  std::array<scan::KnownType, 2> types_{};
  std::size_t count_ = 0;
};

std::span<const scan::KnownType> known_types() {
  static const KnownTypes known;
  return known.types();
}

// The scan's reading of segment_fields (records/fields.h), key for key
// and type for type.
bool fields_of(std::span<const scan::Property> entry, const tolva::records::SegmentFieldKeys &keys,
               tolva::records::SegmentFields &out) {
  using tolva::records::FieldType;
  using tolva::records::kSegmentFieldCount;
  const scan::Value *found[kSegmentFieldCount] = {};
  std::size_t left = kSegmentFieldCount;
  for (const scan::Property &p : entry) {
    if (left == 0) break;
    for (std::size_t k = 0; k < kSegmentFieldCount; ++k) {
      if (found[k] == nullptr && p.key == keys.key[k]) {
        found[k] = &p.value;
        --left;
        break;
      }
    }
  }
  using tolva::records::kFieldId;
  using tolva::records::kFieldLocation;
  using tolva::records::kFieldOffset;
  using tolva::records::kFieldSize;
  using tolva::records::kFieldVersion;
  if (found[kFieldId] == nullptr || found[kFieldVersion] == nullptr) return false;
  for (std::size_t i = 0; i < kSegmentFieldCount; ++i) {
    if (found[i] == nullptr) continue;
    scan::Kind want = scan::Kind::kString;
    switch (tolva::records::kSegmentFieldTypes[i]) {
      case FieldType::kString: want = scan::Kind::kString; break;
      case FieldType::kLong: want = scan::Kind::kLong; break;
      case FieldType::kOctets: want = scan::Kind::kOctets; break;
      case FieldType::kBoolean: want = scan::Kind::kBoolean; break;
    }
    if (found[i]->kind != want) return false;
  }
  // Texts are followed by their NUL in the input.
  out.id = found[kFieldId]->text.data();
  out.version = found[kFieldVersion]->text.data();
  out.location = found[kFieldLocation] != nullptr ? found[kFieldLocation]->text.data() : nullptr;
  out.has_size = found[kFieldSize] != nullptr;
  out.size = out.has_size ? found[kFieldSize]->number : 0;
  out.offset = found[kFieldOffset] != nullptr ? found[kFieldOffset]->number : 0;
  return true;
}

// The bytes of a regular file of at most limit bytes, as many as one
// read of its size gives; nullopt when it cannot be read so (the decoding
// path then says why).
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> span() const { return {data.get(), size}; }
};
std::optional<FileBytes> read_file(const std::string &path, off_t limit) {
  const OwnedFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = held.get();
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit || st.st_size == 0)
    return std::nullopt;
  FileBytes out;
  const auto want = static_cast<size_t>(st.st_size);
  out.data = std::make_unique_for_overwrite<uint8_t[]>(want);
  while (out.size < want) {
    const ssize_t n = ::read(fd, out.data.get() + out.size, want - out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.size += static_cast<size_t>(n);
  }
  return out;
}

// What a toc file may hold at most (as for every property list file).
constexpr off_t kLargestTocFile = off_t{64} << 20;

}  // namespace

std::optional<Distribution> scan_distribution(const std::string &toc_file, const Place &place) {
  std::optional<FileBytes> file = read_file(toc_file, kLargestTocFile);
  if (!file) return std::nullopt;
  const std::span<const uint8_t> bytes = file->span();
  Distribution d;
  const tolva::records::SegmentFieldKeys keys = tolva::records::segment_field_keys();
  const std::string_view toc_key = JOB_TOC_KEY != nullptr ? JOB_TOC_KEY : "";
  const std::string_view id_key = SEGMENT_ID_KEY != nullptr ? SEGMENT_ID_KEY : "";
  scan::Reader r(bytes, known_types());
  uint32_t table_at = 0;
  const auto segment = [&](std::span<const scan::Property> entry) {
    tolva::records::SegmentFields f;
    if (!fields_of(entry, keys, f) || f.location == nullptr) return false;
    d.segments.push_back(segment_from(f, place));
    return true;
  };
  std::vector<scan::Property> top;
  const bool read = r.properties(top, [&](std::string_view key, scan::Reader &in) {
    if (key != toc_key || table_at != 0) return in.entries([](auto) { return true; });
    table_at = in.position();
    d.segments.reserve(in.entries_ahead());
    return in.entries(segment);
  });
  if (!read) return std::nullopt;
  // The first "id" and the first "j_toc" are what the getters read.
  const scan::Property *id = nullptr, *table = nullptr;
  for (const scan::Property &p : top) {
    if (id == nullptr && p.key == id_key) id = &p;
    if (table == nullptr && p.key == toc_key) table = &p;
  }
  if (id == nullptr || id->value.kind != scan::Kind::kString || table == nullptr ||
      table->value.kind != scan::Kind::kList || table->value.list_at != table_at)
    return std::nullopt;
  // The list's bytes keep their alignment behind an order octet and three
  // bytes of padding when their position is 4 after a multiple of 8, or
  // when they hold nothing aligned to 8.
  if (r.wide() && table_at % 8 != 4) return std::nullopt;
  d.id = id->value.text;
  // In place of the four bytes before the list, which held the end of its
  // TypeCode: the TOC is the file's own bytes from there.
  if (table_at < 4) return std::nullopt;
  uint8_t *head = file->data.get() + table_at - 4;
  head[0] = bytes[0];
  head[1] = head[2] = head[3] = 0;
  const std::span<const uint8_t> toc(head, table->value.list_end - table_at + 4);
  d.encoded_toc = TocBytes(std::move(file->data), toc);
  return d;
}

std::optional<std::vector<Wanted>> scan_wanted(const std::vector<uint8_t> &bytes) {
  const tolva::records::SegmentFieldKeys keys = tolva::records::segment_field_keys();
  std::vector<Wanted> out;
  scan::Reader r(bytes, known_types());
  out.reserve(r.entries_ahead());
  const bool read = r.entries([&](std::span<const scan::Property> entry) {
    tolva::records::SegmentFields f;
    if (!fields_of(entry, keys, f)) return false;
    out.push_back(wanted_from(f));
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace tolva_cli::gateway
