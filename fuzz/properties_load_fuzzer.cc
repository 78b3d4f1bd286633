// Loads the input as a property file, with and without length. A load
// either fails with a message of the file layer or the decoder and leaves
// the list empty, or fills it; it never crashes, hangs or allocates beyond
// what the file holds (libFuzzer's malloc limit catches the last).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/os.h>
#include <zel/types.h>

namespace {

const rt_typecode *const kTc = &TC_ZEL_Tolva2__sequence_Property_Properties;

// One path per fuzzing process, so that parallel jobs keep apart. The file
// is removed after each input: libFuzzer may end the process without
// running exit handlers.
const std::string &input_path() {
  static const std::string path = std::string(os_tmpdir()) +
                                  "/properties_load_fuzzer." +
                                  std::to_string(::getpid());
  return path;
}

void write_input(const uint8_t *data, size_t size) {
  const int fd =
      ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd == -1) std::abort();
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) std::abort();
    data += put;
    size -= static_cast<size_t>(put);
  }
  ::close(fd);
}

// For a file with length: does its size agree with its length field?
bool sized_right(const uint8_t *data, size_t size) {
  if (size < 4) return false;
  const uint64_t length = static_cast<uint64_t>(data[0]) |
                          static_cast<uint64_t>(data[1]) << 8 |
                          static_cast<uint64_t>(data[2]) << 16 |
                          static_cast<uint64_t>(data[3]) << 24;
  return length + 4 == size;
}

void load(void (*loader)(Properties *, const char *), bool must_fail) {
  Properties list{};
  try {
    loader(&list, input_path().c_str());
    if (must_fail) std::abort();
  } catch (const zel::Exception &e) {
    if (e.number() != 19 && e.number() != 35) std::abort();
    if (list.length != 0 || list.buffer != nullptr) std::abort();
  }
  rt_free_generic(&list, kTc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool initialised = (tolva_init(), true);
  (void)initialised;
  write_input(data, size);
  load(properties_load, !sized_right(data, size));
  load(properties_load_without_len, false);
  ::unlink(input_path().c_str());
  return 0;
}
