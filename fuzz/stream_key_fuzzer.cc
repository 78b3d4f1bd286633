// Opens streams from arbitrary key octets and closes them. Byte 0 of the
// input chooses the key record: bit 0 set gives a block as large as a
// stream record (what a kind 5 caller hands over), else an ordinary key
// record; the rest of the input is the key's octets, in a block of exactly
// their size so that any read past them is caught. Gateway kinds get one
// read (no gateway is configured: it fails), file kinds with no files one
// read; kind 4 streams are not read, since their keys name arbitrary paths.
// Status files go to a scratch work directory, emptied now and then.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <tolva/status.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>

namespace {

std::string scratch_directory() {
  std::string pattern = std::filesystem::temp_directory_path() / "stream_key_fuzz.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  ::setenv("ZEL_WORK_DIR", pattern.c_str(), 1);
  ::unsetenv("ZEL_GATEWAY_FD");
  ::unsetenv("ZEL_GATEWAY_SOCKET");
  ::setenv("ZEL_LOG", (pattern + "/log").c_str(), 1);
  tolva_init();
  return pattern;
}

// Removed at exit, with what the runs left in it.
struct Scratch {
  std::string path = scratch_directory();
  ~Scratch() { std::filesystem::remove_all(path); }
};

Scratch &scratch() {
  static Scratch s;
  return s;
}

void empty_now_and_then() {
  static unsigned runs = 0;
  if (++runs % 512 == 0) {
    for (const auto &entry : std::filesystem::directory_iterator(scratch().path)) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  scratch();
  if (size == 0) return 0;
  const bool record_sized = (data[0] & 1) != 0;
  const size_t length = size - 1;
  auto *key = static_cast<StreamKey *>(
      rt_calloc(1, record_sized ? sizeof(net_stream) : sizeof(StreamKey)));
  auto *octets = static_cast<uint8_t *>(rt_malloc(length));
  if (length > 0) std::memcpy(octets, data + 1, length);
  key->buffer = octets;
  key->length = static_cast<uint32_t>(length);
  key->maximum = key->length;

  (void)stream_key_get_data(length > 0 ? key : nullptr);
  net_stream *s = net_stream_open(key);
  if (s != nullptr) {
    const bool in_place = static_cast<void *>(s) == static_cast<void *>(key);
    if (s->kind != STREAM_KIND_FILE) {
      char *block = nullptr;
      const int32_t got = net_stream_read(s, &block);
      if (got > 0) net_stream_free_buffer(s, block);
    }
    net_stream_set_status(s, "fuzz");
    try {
      net_stream_close(s);
    } catch (const zel::Exception &e) {
      // Kinds 3 and 5 stay with their caller.
      if (e.number() != 30) std::abort();
      if (!in_place) rt_free(s);
    }
  }
  stream_key_delete(key);
  empty_now_and_then();
  return 0;
}
