// stream/local_file.cc - kind 4 streams write into a local file: the file
// named by the stream's name in the "tolva" directory of the work
// directory.
//
// The name comes from the key, that is from outside, so it must name one
// plain file in that directory: a separator, "." or "..", a control
// character or an empty name gives no file at all. The file is made for its
// owner only, and read-write: a read-only file could not be truncated by the
// next begin on the same name. A symbolic link planted under the name is
// not followed.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include <tolva/fs.h>
#include <tolva/stream.h>
#include <zel/except.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

constexpr const char *kDirectoryName = "tolva";
constexpr mode_t kDirectoryMode = 0700;
constexpr int kFileMode = 0600;

bool is_plain_name(const char *name) {
  if (name == nullptr) {
    return false;
  }
  const std::string_view text(name);
  if (text.empty() || text == "." || text == "..") {
    return false;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

struct PathFree {
  void operator()(char *p) const noexcept { pathname_delete(p); }
};
using Path = std::unique_ptr<char, PathFree>;

// Raises when a path does not fit; the caller turns any raise into -1.
Path output_path(const char *name) {
  Owned<char> base(rt_work_dir());
  if (base == nullptr) {
    const char *temporary = os_tmpdir();
    if (temporary == nullptr) {
      return nullptr;
    }
    base.reset(rt_strdup(temporary));
  }
  Path joined(pathname_clone(base.get()));
  pathname_append(joined.get(), kDirectoryName);
  Owned<char> directory(rt_correct_path(joined.get(), 1));
  if (directory == nullptr) {
    return nullptr;
  }
  struct stat status {};
  if (::stat(directory.get(), &status) != 0 && errno == ENOENT) {
    ::mkdir(directory.get(), kDirectoryMode);
  }
  Path path(pathname_clone(directory.get()));
  pathname_append(path.get(), name);
  return path;
}

// Closes the output file and releases its record, even when the close
// fails (its error then passes on).
void close_output(net_stream *s) {
  file *f = std::exchange(s->output_file, nullptr);
  if (f == nullptr) {
    return;
  }
  struct Release {
    file *f;
    ~Release() {
      rt_free(f->path);
      rt_free(f);
    }
  } release{f};
  if (f->descriptor != -1) {
    file_close(f);
  }
}

int32_t local_begin(net_stream *s) {
  s->buffer_size = kBlockSize;
  // A begin after a begin starts the file again.
  try {
    close_output(s);
  } catch (const zel::Exception &) {
  }
  if (!is_plain_name(s->name)) {
    return -1;
  }
  try {
    Path path = output_path(s->name);
    if (path == nullptr) {
      return -1;
    }
    s->output_file =
        file_create(path.get(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  } catch (const zel::Exception &) {
    return -1;
  }
  return 0;
}

int32_t local_block(net_stream *s, const uint8_t *data, int32_t count) {
  if (s->output_file == nullptr) {
    return -1;
  }
  try {
    file_write(s->output_file, data, static_cast<uint32_t>(count));
  } catch (...) {
    keep_failure(std::current_exception());
    return kFailedBelow;
  }
  return count;
}

void local_end(net_stream *s) {
  try {
    close_output(s);
  } catch (...) {
    keep_failure(std::current_exception());
  }
}

}  // namespace

void release_output_file(net_stream *s) {
  try {
    close_output(s);
  } catch (const zel::Exception &) {
  }
}

extern const Writer kLocalFileWriter{&local_begin, &local_block, &local_end,
                                     &release_output_file};

}  // namespace tolva::stream
