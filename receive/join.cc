/*
 * Gathers the table entries that are parts of one large file into groups, and turns each group
 * into a single file at its path. The steps build on one another in the order join_groups,
 * survey_joined, plan_whole, settle_join, join_if_complete. They share the JoinGroup and the
 * segments vector; groups hold indexes into that vector, so it must keep its order throughout.
 * plan_whole picks the route: with group.file set, the parts share one partial file that only has
 * to be renamed, and with it null they are separate files that get copied together. Both routes
 * end in a rename, so no half-built file shows at the path.
 */
#include "receive/join.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <tolva/records.h>

#include "receive/failure.h"
#include "receive/resume_state.h"

namespace tolva::receive {
namespace {

constexpr size_t kCopyChunk = 1 << 20;
constexpr mode_t kDefaultMode = 0644;

[[noreturn]] void refuse(const std::string &text) { throw Failure(Failure::kPermanent, text); }

// Where a group is put together before its rename: the partial area,
// under a name no segment can have (segment names hold no '/', these are
// ".join" then the group's first part's name).
std::string staging_name(const JoinGroup &g, const std::vector<Segment> &segments) {
  // front() needs a group with at least one part, which join_groups guarantees by refusing a count
  // below 1.
  return ".join-" + segments[g.parts.front()].partial;
}

// The mode a part asks for, at most: its "mode" bits, else 0644.
mode_t allowed_mode(const Segment &s) {
  // The mask keeps permission bits only: an entry's 04755 becomes 0755, so a table cannot ask for
  // set-user-ID.
  return s.mode ? static_cast<mode_t>(*s.mode & 0777) : kDefaultMode;
}

std::vector<uint64_t> sizes_of(const JoinGroup &g, const std::vector<Segment> &segments) {
  std::vector<uint64_t> sizes;
  for (size_t i : g.parts) sizes.push_back(segments[i].size);
  return sizes;
}

// The file a group is received into, and its record, as a whole-file
// receive of it names them.
void remove_whole(Target &target, const JoinGroup &g, const std::vector<Segment> &segments) {
  const std::string &first = segments[g.parts.front()].partial;
  const std::string shown = target.dir() + "/.partial/";
  // The "-new" name is what write_held leaves behind when it is cut short before its rename. Names
  // that are not there are passed over, so this can run for a group that was never received whole.
  for (const std::string &name :
       {join_file_name(first), held_record_name(first), held_record_name(first) + "-new"})
    if (::unlinkat(target.partial_fd(), name.c_str(), 0) != 0 && errno != ENOENT)
      fail_errno("cannot remove", shown + name);
}

// All parts verified in the group's file: it takes the first part's mode
// (and time, when the table gives one) and moves into place.
void join_whole(Target &target, JoinGroup &group, std::vector<Segment> &segments) {
  JoinFile &file = *group.file;
  const Segment &first = segments[group.parts.front()];
  Fd fd(::openat(target.partial_fd(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) fail_errno("cannot open", file.shown);
  const mode_t allowed = allowed_mode(first);
  // Bits are only taken away, never added: a file at 0600 with 0644 allowed stays 0600, while one
  // at 0644 with 0600 allowed drops to 0600. The left side looks at 07777 so that special bits
  // also count as a difference and are cleared.
  if ((st.st_mode & 07777) != (st.st_mode & allowed) && ::fchmod(fd.get(), st.st_mode & allowed) != 0)
    fail_errno("cannot set the mode of", file.shown);
  // Mode and time are set before the rename, so the file is finished when it appears at its path.
  // UTIME_OMIT leaves the access time alone.
  if (first.mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*first.mtime), 0}};
    if (::futimens(fd.get(), times) != 0) fail_errno("cannot set the time of", file.shown);
  }
  fd.reset();
  std::string leaf;
  const Fd parent = target.parent_of(group.path, true, leaf);
  if (::renameat(target.partial_fd(), file.name.c_str(), parent.get(), leaf.c_str()) != 0)
    fail_errno("cannot move into place", file.shown);
  // The record goes only after the rename. A run cut short in between leaves a record without its
  // file, which plan_whole does not read; survey_joined then finds the joined file and settle_join
  // removes the leftover.
  file.held.reset();
  if (::unlinkat(target.partial_fd(), file.record.c_str(), 0) != 0 && errno != ENOENT)
    fail_errno("cannot remove", file.shown + "%held");
  for (size_t i : group.parts) drop_state(target.partial_fd(), segments[i].partial);
}

}  // namespace

// Slots are filled by part index, so entries may come in any order and g.parts still ends up in
// part order. The map hands the groups out sorted by path.
std::vector<JoinGroup> join_groups(std::span<Properties> entries, const std::vector<EntryKeys> &keys,
                                   std::vector<Segment> &segments) {
  std::map<std::string, JoinGroup> by_path;
  std::map<std::string, int32_t> counts;
  for (size_t i = 0; i < entries.size() && i < segments.size(); ++i) {
    // Where keys does not reach this entry, the entry itself is read for its join key.
    if (i < keys.size() && keys[i].join == nullptr) continue;
    const char *join = properties_get_string2(&entries[i], SEGMENT_JOIN_KEY, nullptr);
    if (join == nullptr) continue;
    const Segment &s = segments[i];
    if (!valid_tree_path(join))
      refuse("segment " + s.id + ": \"" + std::string(join) +
             "\" cannot be a path in the target (path refused)");
    // A missing key reads as -1 and so fails the range test below. With parts 3, the indexes 0 to
    // 2 pass and 3 is refused.
    const int32_t part = properties_get_long2(&entries[i], SEGMENT_PART_KEY, -1);
    const int32_t parts = properties_get_long2(&entries[i], SEGMENT_PARTS_KEY, -1);
    if (parts < 1 || part < 0 || part >= parts)
      refuse("segment " + s.id + ": part " + std::to_string(part) + " of " +
             std::to_string(parts) + " of " + join + " is out of range");
    JoinGroup &g = by_path[join];
    g.path = join;
    // emplace keeps the first count seen for a path, and later entries must match it. This also
    // keeps the slot index below in range, since g.parts was sized from that first count.
    auto [it, fresh] = counts.emplace(join, parts);
    if (!fresh && it->second != parts)
      refuse(std::string(join) + ": its parts disagree on how many there are");
    // SIZE_MAX marks a slot no entry has filled. It reveals a repeated part here and a missing one
    // afterwards: entries for parts 0 and 2 of 3 end in a refusal naming part 1.
    if (g.parts.empty()) g.parts.assign(static_cast<size_t>(parts), SIZE_MAX);
    if (g.parts[static_cast<size_t>(part)] != SIZE_MAX)
      refuse(std::string(join) + ": part " + std::to_string(part) + " is there twice");
    g.parts[static_cast<size_t>(part)] = i;
  }
  std::vector<JoinGroup> out;
  for (auto &[path, g] : by_path) {
    for (size_t k = 0; k < g.parts.size(); ++k)
      if (g.parts[k] == SIZE_MAX)
        refuse(path + ": part " + std::to_string(k) + " of " + std::to_string(g.parts.size()) +
               " is missing from the table of contents");
    for (const JoinGroup &other : out)
      if (other.path == path) refuse(path + " is joined twice");
    // Both kinds of file land under the same target directory, so a shared name would let one
    // replace the other.
    for (const Segment &s : segments)
      if (s.name == path) refuse(path + " is both a segment and a joined file");
    out.push_back(std::move(g));
  }
  return out;
}

// Tests the file on disk against the parts laid end to end. No segment is changed until every
// range has passed, so a mismatch in the last part still leaves the whole group to be received.
void survey_joined(Target &target, JoinGroup &group, std::vector<Segment> &segments) {
  std::string leaf;
  Fd parent = target.parent_of(group.path, false, leaf);
  if (!parent) return;
  Fd fd(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    if (errno == ENOENT) return;
    throw Failure(Failure::kPermanent, target.dir() + "/" + group.path +
                                           " is not a regular file; remove it first");
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Failure(Failure::kPermanent,
                  target.dir() + "/" + group.path + " is not a regular file; remove it first");
  // Comparing the length first saves hashing a file that cannot match.
  uint64_t total = 0;
  for (size_t i : group.parts) total += segments[i].size;
  if (static_cast<uint64_t>(st.st_size) != total) return;  // fetched and joined again
  const std::string shown = target.dir() + "/" + group.path;
  uint64_t at = 0;
  for (size_t i : group.parts) {
    const Segment &s = segments[i];
    // Parts of 100 and 50 bytes are hashed as the ranges starting at 0 and 100. A part without a
    // checksum is judged by the total length alone.
    if (s.checksum && hash_range(fd.get(), at, s.size, shown) != *s.checksum) return;
    at += s.size;
  }
  for (size_t i : group.parts) {
    segments[i].complete = true;
    segments[i].offset = segments[i].size;
    // Parts left over from a join that was cut short go.
    segments[i].drop_complete = segments[i].drop_partial = true;
  }
  group.joined = true;
}

// Looks at all the parts before assigning anything, so a false return leaves group and segments as
// they were.
bool plan_whole(Target &target, JoinGroup &group, std::vector<Segment> &segments) {
  for (size_t i : group.parts) {
    const Segment &s = segments[i];
    struct stat st {};
    // Any sign of a part with its own file, finished or partial, rules out the shared file; bytes
    // already received that way are then kept and used.
    if (s.complete || s.offset > 0 || s.drop_complete || s.drop_partial ||
        ::fstatat(target.partial_fd(), s.partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return false;
  }
  // The group and each of its segments share this one object, so the record that settle_join opens
  // later is reachable from every part.
  auto file = std::make_shared<JoinFile>();
  const std::string &first = segments[group.parts.front()].partial;
  file->name = join_file_name(first);
  file->record = held_record_name(first);
  file->shown = target.dir() + "/.partial/" + file->name;
  const std::vector<uint64_t> sizes = sizes_of(group, segments);
  for (uint64_t size : sizes) file->size += size;
  // What the record says is there, of what the file still holds.
  std::vector<uint64_t> held;
  struct stat st {};
  // The record is read only when the data file exists, since counts without their bytes would make
  // the run skip data it does not have.
  if (::fstatat(target.partial_fd(), file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      throw Failure(Failure::kPermanent, file->shown + " is not a regular file; remove it first");
    held = load_held(target.partial_fd(), file->record, sizes);
  } else if (errno != ENOENT) {
    fail_errno("cannot read the status of", file->shown);
  }
  const auto length = static_cast<uint64_t>(st.st_size);
  uint64_t base = 0;
  for (size_t k = 0; k < group.parts.size(); ++k) {
    Segment &s = segments[group.parts[k]];
    s.into = file;
    s.base = base;
    s.part = k;
    // The count is cut to what the file's length can cover. With sizes 100, 100, 50, counts 100,
    // 60, 0 and a file of 130 bytes, the offsets become 100, 30 and 0. Testing length > base first
    // keeps the unsigned subtraction from wrapping.
    s.offset = held.empty() ? 0 : std::min(held[k], length > base ? length - base : 0);
    base += s.size;
  }
  group.file = std::move(file);
  return true;
}

void settle_join(Target &target, JoinGroup &group, const std::vector<Segment> &segments) {
  if (!group.file) {
    // Joined already, or received as files of their own.
    remove_whole(target, group, segments);
    return;
  }
  JoinFile &file = *group.file;
  const Segment &first = segments[group.parts.front()];
  // There is no O_TRUNC because the bytes of an earlier run are to be resumed. The creation mode
  // is the most the first part allows; join_whole can only narrow it.
  Fd fd(::openat(target.partial_fd(), file.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 allowed_mode(first)));
  struct stat st {};
  if (!fd) {
    if (errno == ELOOP) throw Failure(Failure::kPermanent, file.shown + " is a link; remove it first");
    fail_errno("cannot open", file.shown);
  }
  if (::fstat(fd.get(), &st) != 0) fail_errno("cannot read the status of", file.shown);
  if (!S_ISREG(st.st_mode))
    throw Failure(Failure::kPermanent, file.shown + " is not a regular file; remove it first");
  if (static_cast<uint64_t>(st.st_size) != file.size &&
      ::ftruncate(fd.get(), static_cast<off_t>(file.size)) != 0)
    fail_errno("cannot set the size of", file.shown);
  std::vector<uint64_t> held;
  // These are the offsets plan_whole already cut to the file's old length. At full size, the
  // length can no longer expose a count that is too high, so the record has to be right from here
  // on.
  for (size_t i : group.parts) held.push_back(segments[i].offset);
  file.held = write_held(target.partial_fd(), file.record, sizes_of(group, segments), held,
                         file.shown + "%held");
}

// Can be called again after each finished part: it returns false until the last one is complete,
// and true at once when the group is already joined.
bool join_if_complete(Target &target, JoinGroup &group, std::vector<Segment> &segments) {
  if (group.joined) return true;
  for (size_t i : group.parts)
    if (!segments[i].complete) return false;
  if (group.file) {
    join_whole(target, group, segments);
    group.joined = true;
    return true;
  }
  const std::string stage = staging_name(group, segments);
  const std::string shown_stage = target.dir() + "/.partial/" + stage;
  std::string leaf;
  Fd parent = target.parent_of(group.path, true, leaf);
  // O_TRUNC discards what an interrupted copy left under this name. Mode 0600 keeps the contents
  // private until the final mode is set below.
  Fd out(::openat(target.partial_fd(), stage.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail_errno("cannot create", shown_stage);
  // The joined file gets the first part's mode: the parts of one file
  // were made with the same.
  struct stat first {};
  std::vector<uint8_t> buf(kCopyChunk);
  for (size_t k = 0; k < group.parts.size(); ++k) {
    const Segment &s = segments[group.parts[k]];
    const std::string shown = target.dir() + "/" + s.name;
    std::string part_leaf;
    const Fd part_dir = target.parent_of(s.name, false, part_leaf);
    Fd in(part_dir ? ::openat(part_dir.get(), part_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                   : -1);
    if (!in) fail_errno("cannot open", shown);
    // Taken from the first part while it is open, since its mode and time are needed after the
    // loop.
    if (k == 0 && ::fstat(in.get(), &first) != 0) fail_errno("cannot read the status of", shown);
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("cannot read", shown);
      }
      if (n == 0) break;
      // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          fail_errno("cannot write", shown_stage);
        }
        done += w;
      }
    }
  }
  if (::fchmod(out.get(), first.st_mode & 0777) != 0) fail_errno("cannot set the mode of", shown_stage);
  // Keeping the first part's modification time is best effort: a failure here does not stop the
  // join.
  const struct timespec times[2] = {{0, UTIME_OMIT}, first.st_mtim};
  (void)::futimens(out.get(), times);
  out.reset();
  if (::renameat(target.partial_fd(), stage.c_str(), parent.get(), leaf.c_str()) != 0)
    fail_errno("cannot move into place", shown_stage);
  // The parts are removed only once the joined file is in place, so their data exists somewhere at
  // every moment. If removal is cut short, the next run's survey_joined marks the remaining ones
  // to be dropped.
  for (size_t i : group.parts) {
    const Segment &s = segments[i];
    std::string part_leaf;
    const Fd part_dir = target.parent_of(s.name, false, part_leaf);
    if (part_dir && ::unlinkat(part_dir.get(), part_leaf.c_str(), 0) != 0 && errno != ENOENT)
      fail_errno("cannot remove", target.dir() + "/" + s.name);
  }
  group.joined = true;
  return true;
}

}  // namespace tolva::receive
