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

#include "common.h"
#include "values.h"

namespace tolva_cli {
namespace {


constexpr const char *kWithLength = "with-length";
constexpr const char *kWithoutLength = "without-length";

// A file with length starts with its little-endian length L and is exactly
// L + 4 bytes long; an encoding without length starts with the byte-order
// octet and padding, so it passes that test only by a freak of its size.
struct Layout {
  bool with_length = false;
  uint64_t length = 0;  // the first 4 bytes read as a length field
  uint64_t size = 0;
  bool order_octet = false;  // the first byte could start an encoding
};

Layout detect_layout(const std::string &path) {
  File f(file_open(path.c_str(), O_RDONLY));
  uint8_t head[4] = {};
  const int32_t got = file_read(f.get(), head, sizeof head);
  Layout l;
  l.size = static_cast<uint64_t>(file_get_size(path.c_str()));
  l.order_octet = got > 0 && head[0] <= 1;
  if (got != 4) return l;
  l.length = static_cast<uint64_t>(head[0]) | static_cast<uint64_t>(head[1]) << 8 |
             static_cast<uint64_t>(head[2]) << 16 | static_cast<uint64_t>(head[3]) << 24;
  l.with_length = l.length + 4 == l.size;
  return l;
}

std::string read_all(std::istream &in) {
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the library would write these bytes for the list: not so for a
// big-endian file, one with trailing bytes or odd padding, which decode all
// the same but cannot come back byte for byte.
bool canonical(const std::string &path, const Properties *list, bool with_length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;  // loaded a moment ago; nothing to compare with
  const std::string bytes = read_all(in);
  uint8_t *encoded = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Property_Properties, list, &encoded, &count);
  RtText owned(reinterpret_cast<char *>(encoded));
  const size_t skip = with_length ? 4 : 0;
  return bytes.size() == skip + count && std::memcmp(bytes.data() + skip, encoded, count) == 0;
}

size_t count_of(const Properties *list) { return list->length; }

}  // namespace

int props_show(const PropsShowArgs &args) {
  const InputFile input(args.file);
  const std::string &path = input.path();
  const Layout layout = detect_layout(path);
  const bool with_length = layout.with_length;
  List list;
  try {
  if (with_length) {
    properties_load(list.get(), path.c_str());
  } else {
    try {
      properties_load_without_len(list.get(), path.c_str());
    } catch (const zel::Exception &) {
      // A file that cannot start an encoding may be a file with length that
      // lost bytes or gained some: say what its length field claims.
      if (!layout.order_octet && layout.size >= 4)
        std::fprintf(stderr,
                     "tolva: note: read as a file with length, %s would be %" PRIu64
                     " bytes long; it is %" PRIu64 "\n",
                     input.shown().c_str(), layout.length + 4, layout.size);
      throw;
    }
  }
  } catch (const zel::Exception &e) {
    // Bytes that do not decode: say so in the words of the question asked.
    if (e.number() != 35) throw;
    throw Failure(error_line(e, input.shown() + " is not a property file"));
  }

  if (!canonical(path, list.get(), with_length))
    std::fprintf(stderr,
                 "tolva: note: %s holds bytes the library does not write (another byte "
                 "order, padding or trailing bytes); 'tolva props new' writes the same "
                 "entries in the library's form\n",
                 input.shown().c_str());

  if (args.json) {
    Json out;
    out["layout"] = with_length ? kWithLength : kWithoutLength;
    out["entries"] = entries_to_json(list.get());
    std::printf("%s\n", out.dump(2).c_str());
    return kOk;
  }
  const size_t n = count_of(list.get());
  std::printf("%s: property file %s, %zu %s\n", args.file.c_str(),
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
  bool too_deep = false;
  Json doc;
  try {
    doc = Json::parse(text, [&](int depth, Json::parse_event_t, Json &) {
      if (depth > kMaxDepth) too_deep = true;
      return !too_deep;
    });
  } catch (const Json::parse_error &e) {
    throw Failure(std::string("the input is not JSON: ") + e.what());
  }
  if (too_deep)
    throw Failure("the input nests deeper than a property file can hold (" +
                  std::to_string(RT_CODEC_MAX_DEPTH) + " levels of property lists)");

  // Either the document "props show --json" prints or its entries alone.
  bool with_length = false;
  const Json *entries_json = &doc;
  std::string where = "input";
  if (doc.is_object()) {
    if (!doc.contains("entries")) throw Failure("input: \"entries\" is missing");
    entries_json = &doc["entries"];
    where = "entries";
    if (doc.contains("layout")) {
      const Json &layout = doc["layout"];
      if (layout == kWithLength)
        with_length = true;
      else if (layout != kWithoutLength)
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
  std::printf("%s: property file %s, %zu %s, %" PRId32 " bytes\n", args.out.c_str(),
              with_length ? "with length" : "without length", n, n == 1 ? "entry" : "entries",
              file_get_size(args.out.c_str()));
  return kOk;
}

}  // namespace tolva_cli
