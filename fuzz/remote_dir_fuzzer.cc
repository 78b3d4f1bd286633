// Feeds arbitrary bytes to the depot lookup as its depot list, the
// "remote.dir" file of $PXO_DATDIR. The fuzzing process works in a
// directory of its own holding that list and two depot directories, "a"
// (segment "e" "1") and "b" (segments "e" "1" and "f" "1"), so that
// relative lines in the input name real depots; the table of contents asks
// for "e" and "f".
//
// A lookup either gives every entry its data file, or raises a catalogued
// error; nothing it
// made is left behind (LeakSanitizer) and nothing crashes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <tolva/tolva.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/os.h>

namespace {

// Messages the lookup may raise for a bad list: no list, a depot file that
// cannot be read or decoded, a missing or mistyped key, a missing segment.
const std::set<int32_t> kExpected = {11, 19, 24, 35, 36, 37, 170, 182};

void write_file(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void write_depot_file(const std::string &path, const char *id) {
  Properties segment{};
  properties_put_string_dup(&segment, SEGMENT_ID_KEY, id);
  properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, "1");
  // The data file is the location's last component, in the depot itself.
  const std::string location = std::string("/x/") + id + ".dat";
  properties_put_string_dup(&segment, SEGMENT_LOCATION_KEY, location.c_str());
  Properties depot{};
  properties_put_properties_dup(&depot, "segment", &segment);
  properties_save_without_len(&depot, path.c_str());
  properties_delete(&depot);
  properties_delete(&segment);
}

// The process's own directory, made once; the process works in it.
const std::string &root() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string &dir = *new std::string([] {
    std::string d = std::string(os_tmpdir()) + "/remote_dir_fuzzer." + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root(), ec);
    });
    // Unusable lines are logged; thousands of runs need no log.
    ::setenv("ZEL_LOG", "/dev/null", 1);
    ::setenv("PXO_DATDIR", d.c_str(), 1);
    ::setenv("TOLVA_CDROM_ROOTS", "", 1);
    for (const char *depot : {"a", "b"}) {
      const std::string at = d + "/" + depot;
      ::mkdir(at.c_str(), 0700);
      write_file(at + "/e.dat", "data");
      write_depot_file(at + "/e.toc", "e");
    }
    write_file(d + "/b/f.dat", "more");
    write_depot_file(d + "/b/f.toc", "f");
    if (::chdir(d.c_str()) != 0) std::abort();
    return d;
  }());
  return dir;
}

void check(const zel::Exception &e) {
  if (kExpected.count(e.number()) == 0) std::abort();
}

// Every entry names the data file of its own segment.
void check_found(const net_stream *s) {
  const auto *entries = static_cast<const Properties *>(s->toc_list->buffer);
  for (uint32_t i = 0; i < s->toc_list->length; ++i) {
    const char *path = properties_get_string2(&entries[i], SEGMENT_DATA_PATH_KEY, nullptr);
    if (path == nullptr) std::abort();
    const std::string_view text(path);
    const std::string_view name = i == 0 ? "e.dat" : "f.dat";
    if (text.size() < name.size() || text.substr(text.size() - name.size()) != name) std::abort();
  }
}

PropertiesList *make_toc() {
  auto *list = static_cast<PropertiesList *>(rt_calloc(1, sizeof(PropertiesList)));
  for (const char *id : {"e", "f"}) {
    Properties entry{};
    properties_put_string_dup(&entry, SEGMENT_ID_KEY, id);
    properties_put_string_dup(&entry, SEGMENT_VERSION_KEY, "1");
    rt_seq_add(list, &entry, sizeof entry);
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool initialised = (tolva_init(), true);
  (void)initialised;
  const std::string &directory = root();
  write_file(directory + "/remote.dir", std::string_view(reinterpret_cast<const char *>(data), size));

  PropertiesList *entries = make_toc();
  auto *s = static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)));
  s->kind = STREAM_KIND_DEPOT;
  try {
    net_stream_save_modified_toc(s, entries);
    check_found(s);
  } catch (const zel::Exception &e) {
    check(e);
  }
  try {
    net_stream_get_size(s, entries);
  } catch (const zel::Exception &e) {
    check(e);
  }
  net_stream_close(s);
  properties_list_delete(entries);
  rt_free(entries);
  return 0;
}
