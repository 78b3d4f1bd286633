// stream/progress.cc - saving a stream's status record, and the fast save
// of its progress count.
//
// With 16384-byte blocks every read passes the 10240-byte step, so a
// progress stream saves its status file once per block. The atomic save
// (write a temporary, rename it over the file) costs 150 to 400 us on ext4,
// a hundred times the read of a block. Between two saves only "c_len"
// changes, and its text changes length only when the count gains a digit.
// So the stream keeps the status file open after an atomic save and, while
// the encoded list keeps its length, rewrites it in place with one pwrite
// at offset 0:
//  - a process killed at any moment leaves either the old or the new bytes:
//    a single write(2) into the page cache is not interrupted half-way by a
//    signal, and the length stays the same, so the file always decodes and
//    shows a count that was reached;
//  - a concurrent reader sees the whole old or the whole new text in
//    practice: the file is far below one page, and the kernel copies the
//    bytes of one small write into that page in one go;
//  - whenever the length changes (a new digit, an error text, "close") the
//    atomic save runs and the descriptor is opened anew on the new file;
//  - a file replaced behind the stream's back (the lookup saving the
//    totals, a rename) is noticed by its inode, and the atomic save runs.
// A power cut is another matter: with TOLVA_SYNC_SAVES set every save takes
// the atomic, flushed path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include <tolva/properties.h>
#include <tolva/status.h>
#include <tolva/types.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "stream/core.h"

namespace tolva::stream {
namespace {

bool saves_are_synced() {
  const char *setting = os_getenv("TOLVA_SYNC_SAVES");
  return setting != nullptr && setting[0] != '\0' && std::string_view(setting) != "0";
}

bool has_msid_string(const Properties *list) {
  return properties_get_string2(list, "msid", nullptr) != nullptr;
}

// After an atomic save: the descriptor of the file now at the path, and
// the length it holds.
void open_status_file(net_stream *s) {
  forget_status_file(s);
  const char *path = s->mstat->file_path;
  if (path == nullptr) {
    return;
  }
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1) {
    return;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return;
  }
  Extras &x = extras_of(s);
  x.status_fd = fd;
  x.status_length = static_cast<uint32_t>(status.st_size);
  x.status_device = static_cast<uint64_t>(status.st_dev);
  x.status_inode = static_cast<uint64_t>(status.st_ino);
}

// Whether the kept descriptor still names the file at the record's path:
// a save that did not go through this stream (the lookup's totals, another
// process) or a rename puts another file there.
bool still_the_file(const net_stream *s, const Extras &x) {
  struct stat status {};
  return s->mstat->file_path != nullptr && ::stat(s->mstat->file_path, &status) == 0 &&
         static_cast<uint64_t>(status.st_dev) == x.status_device &&
         static_cast<uint64_t>(status.st_ino) == x.status_inode;
}

bool rewrite_in_place(net_stream *s) {
  auto *x = static_cast<Extras *>(s->reserved);
  if (x == nullptr || x->status_fd == -1) {
    return false;
  }
  const Properties *list = mstat_get_properties(s->mstat);
  // mstat_save would add a missing "msid", changing the length.
  if (!has_msid_string(list)) {
    return false;
  }
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Property_Properties, list, &bytes, &count);
  Owned<uint8_t> encoded(bytes);
  if (count != x->status_length || !still_the_file(s, *x)) {
    return false;
  }
  const ssize_t put = ::pwrite(x->status_fd, bytes, count, 0);
  return put == static_cast<ssize_t>(count);
}

const char *id_of(const net_stream *s) {
  const char *id = s->mstat != nullptr ? s->mstat->msid : nullptr;
  return id != nullptr ? id : "";
}

}  // namespace

void forget_status_file(net_stream *s) {
  auto *x = static_cast<Extras *>(s->reserved);
  if (x != nullptr && x->status_fd != -1) {
    ::close(x->status_fd);
    x->status_fd = -1;
    x->status_length = 0;
  }
}

bool save_status(net_stream *s) {
  forget_status_file(s);
  return mstat_save(s->mstat) == 0;
}

bool save_progress(net_stream *s) {
  if (saves_are_synced()) {
    return save_status(s);
  }
  if (rewrite_in_place(s)) {
    return true;
  }
  if (!save_status(s)) {
    return false;
  }
  open_status_file(s);
  return true;
}

void log_error_save(const net_stream *s) {
  rt_log("tolva: Couldn't write progress file for distribution                  %s\n", id_of(s));
}

void log_progress_save(const net_stream *s) {
  rt_log("tolva: Couldn't write progress file for distribution                     %s\n", id_of(s));
}

void log_close_save(const net_stream *s) {
  rt_log("tolva: Couldn't write progress file for distribution              %s\n", id_of(s));
}

}  // namespace tolva::stream
