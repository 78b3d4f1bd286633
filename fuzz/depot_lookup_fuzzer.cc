// Feeds arbitrary bytes to the depot lookup as a depot file and as a table
// of contents. Input: two bytes (little-endian) giving the depot file's
// length n, then n bytes of depot file, then the encoded TOC (a
// PropertiesList). The depot directory also holds a data file "d.dat", a
// subdirectory "sub" and a second depot file "e.toc" describing segment
// "e" "1" at "d.dat", so that decoded TOCs can match.
//
// A lookup either fills every TOC entry and gives the stream its file
// list, or raises a catalogued error; nothing it made is left behind
// (LeakSanitizer) and nothing crashes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <tolva/tolva.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/os.h>

namespace {

const rt_typecode *const kListTc = &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

// Messages the lookup may raise for bad input: file and decoding errors,
// missing or mistyped keys, a missing segment.
const std::set<int32_t> kExpected = {11, 19, 24, 35, 36, 37, 182};

void write_file(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// One directory per fuzzing process, so that parallel jobs keep apart.
const std::string &depot_dir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string &dir = *new std::string([] {
    std::string d = std::string(os_tmpdir()) + "/depot_lookup_fuzzer." + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(depot_dir(), ec);
    });
    // Refused comma paths are logged; thousands of runs need no log.
    ::setenv("ZEL_LOG", "/dev/null", 1);
    ::mkdir((d + "/sub").c_str(), 0700);
    write_file(d + "/d.dat", "data", 4);
    Properties segment{};
    properties_put_string_dup(&segment, SEGMENT_ID_KEY, "e");
    properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, "1");
    properties_put_string_dup(&segment, SEGMENT_LOCATION_KEY, "/x/d.dat");
    Properties depot{};
    properties_put_properties_dup(&depot, "segment", &segment);
    properties_save_without_len(&depot, (d + "/e.toc").c_str());
    properties_delete(&depot);
    properties_delete(&segment);
    return d;
  }());
  return dir;
}

void check(const zel::Exception &e) {
  if (kExpected.count(e.number()) == 0) std::abort();
}

// On success every entry names its data file and the file list holds them
// in some order, one per entry.
void check_found(const net_stream *s) {
  const auto *list = static_cast<const file_list *>(s->source);
  if (list == nullptr || list->cursor != list->text) std::abort();
  size_t items = s->toc_list->length == 0 ? 0 : 1;
  for (const char *c = list->text; *c != '\0'; ++c) items += *c == ',' ? 1 : 0;
  if (items != s->toc_list->length) std::abort();
  const auto *entries = static_cast<const Properties *>(s->toc_list->buffer);
  for (uint32_t i = 0; i < s->toc_list->length; ++i) {
    if (properties_get_string2(&entries[i], SEGMENT_DATA_PATH_KEY, nullptr) == nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool initialised = (tolva_init(), true);
  (void)initialised;
  if (size < 2) return 0;
  size_t depot_size = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (depot_size > size) depot_size = size;
  const std::string &directory = depot_dir();
  const std::string depot_path = directory + "/fuzz.toc";
  write_file(depot_path, data, depot_size);

  PropertiesList list{};
  try {
    properties_decode(kListTc, data + depot_size, static_cast<uint32_t>(size - depot_size), &list);
  } catch (const zel::Exception &) {
    ::unlink(depot_path.c_str());
    return 0;
  }

  auto *s = static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)));
  s->kind = STREAM_KIND_DEPOT_DIR;
  s->depot_dir = rt_strdup(directory.c_str());
  try {
    net_stream_save_modified_toc(s, &list);
    check_found(s);
  } catch (const zel::Exception &e) {
    check(e);
  }
  try {
    net_stream_get_size(s, &list);
  } catch (const zel::Exception &e) {
    check(e);
  }
  net_stream_close(s);
  rt_free_generic(&list, kListTc);
  ::unlink(depot_path.c_str());
  return 0;
}
