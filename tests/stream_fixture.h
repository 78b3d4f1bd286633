// tests/stream_fixture.h - what the stream tests share: a private work
// directory and log file, keys, streams and tables of contents owned by the
// test, data files, and a look at the status file on disk.
#ifndef TOLVA_TESTS_STREAM_FIXTURE_H
#define TOLVA_TESTS_STREAM_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/memory.h>

#include "env_var.h"
#include "list_helpers.h"

namespace stream_test {

namespace stdfs = std::filesystem;

using test_env::EnvVar;

// The number of descriptors the process holds open.
inline int OpenDescriptors() {
  int count = 0;
  DIR *d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++count;
  if (d != nullptr) ::closedir(d);
  return count;
}

struct KeyDelete {
  void operator()(StreamKey *key) const { stream_key_delete(key); }
};
using Key = std::unique_ptr<StreamKey, KeyDelete>;

struct StreamClose {
  void operator()(net_stream *s) const { net_stream_close(s); }
};
using Stream = std::unique_ptr<net_stream, StreamClose>;

// A key from its octets: kind, reserved byte, progress byte, then text and
// its NUL (octets from rt_malloc, as keys handed to a method are).
inline Key MakeKey(uint8_t kind, uint8_t progress, const std::string &text) {
  auto *key = static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey)));
  const uint32_t length = static_cast<uint32_t>(3 + text.size() + 1);
  auto *octets = static_cast<uint8_t *>(rt_calloc(length, 1));
  octets[0] = kind;
  octets[2] = progress;
  std::memcpy(octets + 3, text.data(), text.size());
  key->buffer = octets;
  key->length = length;
  return Key(key);
}

inline std::string KeyText(const StreamKey *key) {
  const auto *octets = static_cast<const char *>(key->buffer);
  return std::string(octets + 3, key->length - 3);
}

struct Segment {
  std::string data_path;
  int32_t size;
  int32_t offset;
};

// A heap PropertiesList with one entry per segment.
inline PropertiesList *MakeToc(const std::vector<Segment> &segments) {
  auto *list = static_cast<PropertiesList *>(rt_calloc(1, sizeof(PropertiesList)));
  for (const Segment &s : segments) {
    Properties entry{};
    properties_put_string_dup(&entry, "data_path", s.data_path.c_str());
    properties_put_long_dup(&entry, "size", s.size);
    properties_put_long_dup(&entry, "offset", s.offset);
    rt_seq_add(list, &entry, sizeof entry);
  }
  return list;
}

// Bytes whose value tells their position, so that a read from the wrong
// offset shows.
inline std::string Pattern(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  }
  return bytes;
}

inline void WriteFile(const stdfs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const stdfs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One read's result: its count and its bytes (given back afterwards).
struct Got {
  int32_t count;
  std::string bytes;
};

inline Got ReadOnce(net_stream *s) {
  char *block = reinterpret_cast<char *>(0x1);
  const int32_t count = net_stream_read(s, &block);
  Got got{count, {}};
  if (count > 0) {
    got.bytes.assign(block, static_cast<std::size_t>(count));
    net_stream_free_buffer(s, block);
  } else {
    EXPECT_EQ(block, nullptr) << "a read without data must store NULL";
  }
  return got;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolva_init();
    std::string pattern = stdfs::temp_directory_path() / "stream_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    data_ = root_ / "data";
    stdfs::create_directory(work_);
    stdfs::create_directory(data_);
    work_env_.Set(work_.c_str());
    log_env_.Set((root_ / "log").c_str());
  }
  void TearDown() override { stdfs::remove_all(root_); }

  stdfs::path StatusPath(const std::string &id) const { return work_ / "mstat" / (id + ".mds"); }

  // The status file of id as it is on disk, or nothing when there is none.
  std::optional<HeapList> Status(const std::string &id) const {
    if (!stdfs::exists(StatusPath(id))) return std::nullopt;
    HeapList list(properties_new());
    properties_load_without_len(list.get(), StatusPath(id).c_str());
    return list;
  }

  std::string Log() const { return ReadFile(root_ / "log"); }

  // A data file under the data directory; its path.
  std::string Data(const std::string &name, const std::string &bytes) const {
    WriteFile(data_ / name, bytes);
    return (data_ / name).string();
  }

  stdfs::path root_, work_, data_;
  EnvVar work_env_{"ZEL_WORK_DIR", nullptr};
  EnvVar log_env_{"ZEL_LOG", nullptr};
};

}  // namespace stream_test

#endif  // TOLVA_TESTS_STREAM_FIXTURE_H
