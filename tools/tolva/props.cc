// tolva props show / new: property files for people and scripts.
#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common.h"
#include "values.h"

namespace tolva_cli {
namespace {


constexpr const char *kWithLength = "with-length";
constexpr const char *kWithoutLength = "without-length";

// What props show reads at most, by default: far more than any status,
// depot or table-of-contents file, and a bound on what decoding may take
// (see docs/property-files.md).
constexpr uint64_t kDefaultShowLimit = uint64_t{64} << 20;

std::string read_all(std::istream &in) {
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes of the file at path, at most limit of them: the file is read
// once, so that what is decoded, measured and compared is one version of it
// even while it is being replaced. shown names it in messages.
std::string read_capped(const std::string &path, const std::string &shown, uint64_t limit) {
  File f(file_open(path.c_str(), O_RDONLY));
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(f->descriptor, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failure("cannot read " + shown + ": " + std::strerror(errno));
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(got));
    if (bytes.size() > limit)
      throw Failure(shown + " is larger than " + std::to_string(limit) +
                    " bytes, more than props show reads (see --max-bytes)");
  }
  return bytes;
}

// A file with length starts with its little-endian length L and is exactly
// L + 4 bytes long; an encoding without length starts with the byte-order
// octet and padding, so it passes that test only by a freak of its size.
bool has_length_field(const std::string &bytes) {
  if (bytes.size() < 4) return false;
  const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
  const uint64_t length = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                          static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[3]) << 24;
  return length + 4 == bytes.size();
}

std::string encoding_of(const Properties *list) {
  uint8_t *encoded = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Property_Properties, list, &encoded, &count);
  RtText owned(reinterpret_cast<char *>(encoded));
  return std::string(owned.get(), count);
}

size_t count_of(const Properties *list) { return list->length; }

}  // namespace

int props_show(const PropsShowArgs &args) {
  const InputFile input(args.file);
  const std::string &shown = input.shown();
  const std::string bytes =
      read_capped(input.path(), shown, args.max_bytes ? args.max_bytes : kDefaultShowLimit);
  const bool with_length = has_length_field(bytes);
  const std::string_view encoded = std::string_view(bytes).substr(with_length ? 4 : 0);
  List list;
  try {
    properties_decode(&TC_ZEL_Tolva2__sequence_Property_Properties, encoded.data(),
                      static_cast<uint32_t>(encoded.size()), list.get());
  } catch (const zel::Exception &e) {
    // A file that cannot start an encoding may be a file with length that
    // lost bytes or gained some: say what its length field claims.
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    if (bytes.size() >= 4 && b[0] > 1) {
      const uint64_t length = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                              static_cast<uint64_t>(b[2]) << 16 |
                              static_cast<uint64_t>(b[3]) << 24;
      std::fprintf(stderr,
                   "tolva: note: read as a file with length, %s would be %" PRIu64
                   " bytes long; it is %zu\n",
                   shown.c_str(), length + 4, bytes.size());
    }
    // Bytes that do not decode: say so in the words of the question asked.
    if (e.number() != 35) throw;
    throw Failure(error_line(e, shown + " is not a property file"));
  }

  const std::string canonical = encoding_of(list.get());
  // Bytes that decode to an empty list, beyond those of the empty list
  // itself, are not a property file that happens to be empty (200 MB of
  // zero bytes decode so: the byte order 0, a count of 0, trailing bytes).
  if (list.get()->length == 0 && encoded.size() > canonical.size())
    throw Failure(shown + " is not a property file: " + std::to_string(encoded.size()) +
                  " bytes that decode to an empty list and " +
                  std::to_string(encoded.size() - canonical.size()) + " bytes after it");
  if (encoded != canonical)
    std::fprintf(stderr,
                 "tolva: note: %s holds bytes the library does not write (another byte "
                 "order, padding or trailing bytes); 'tolva props new' writes the same "
                 "entries in the library's form\n",
                 shown.c_str());

  if (args.json) {
    Json out;
    out["layout"] = with_length ? kWithLength : kWithoutLength;
    out["entries"] = entries_to_json(list.get());
    std::printf("%s\n", json_text(out).c_str());
    return kOk;
  }
  const size_t n = count_of(list.get());
  std::printf("%s: property file %s, %zu %s\n", printable(args.file).c_str(),
              with_length ? "with length" : "without length", n, n == 1 ? "entry" : "entries");
  const std::string body = render_entries(list.get(), 0);
  if (!body.empty()) std::printf("%s\n", body.c_str());
  return kOk;
}

int props_new(const PropsNewArgs &args) {
  // Before reading the input: a wrong target must not cost a typed document.
  require_file_path(args.out);
  std::string text;
  if (args.input == "-") {
    text = read_all(std::cin);
  } else {
    require_file_path(args.input);
    std::ifstream in(args.input, std::ios::binary);
    if (!in) throw Failure("cannot read " + quote(args.input) + ": " + std::strerror(errno));
    text = read_all(in);
  }
  // Property lists nest at most RT_CODEC_MAX_DEPTH levels, and a level takes
  // at most three JSON levels (a properties_list: lists, a list, an entry);
  // a document deeper cannot be a property file and is refused before it is
  // built. Between the two, the codec gives the verdict.
  constexpr int kMaxDepth = 3 * RT_CODEC_MAX_DEPTH + 8;
  const Json doc = parse_json(text, kMaxDepth,
                              "the input nests deeper than a property file can hold (" +
                                  std::to_string(RT_CODEC_MAX_DEPTH) +
                                  " levels of property lists)",
                              args.input == "-" ? "standard input" : quote(args.input));

  // Either the document "props show --json" prints or its entries alone.
  bool with_length = false;
  const Json *entries_json = &doc;
  std::string where = "input";
  if (doc.is_object()) {
    if (!doc.contains("entries")) throw Failure("input: \"entries\" is missing");
    entries_json = &doc.at("entries");
    where = "entries";
    if (doc.contains("layout")) {
      const Json &layout = doc.at("layout");
      const std::string_view name =
          layout.is_string() ? std::string_view(layout.get_ref<const std::string &>()) : "";
      if (name == kWithLength)
        with_length = true;
      else if (name != kWithoutLength)
        throw Failure(std::string("layout: expected \"") + kWithLength + "\" or \"" +
                      kWithoutLength + "\"");
    }
  } else if (!doc.is_array()) {
    throw Failure("input: expected an array of entries or {\"entries\": [...]}");
  }
  if (args.with_length) with_length = true;
  if (args.without_length) with_length = false;

  List list;
  entries_from_json(*entries_json, list.get(), where);
  if (with_length)
    properties_save(list.get(), args.out.c_str());
  else
    properties_save_without_len(list.get(), args.out.c_str());
  const size_t n = count_of(list.get());
  std::printf("%s: property file %s, %zu %s, %" PRId32 " bytes\n", printable(args.out).c_str(),
              with_length ? "with length" : "without length", n, n == 1 ? "entry" : "entries",
              file_get_size(args.out.c_str()));
  return kOk;
}

}  // namespace tolva_cli
