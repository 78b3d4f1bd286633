#include "receive/join.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <tolva/records.h>

#include "receive/failure.h"

namespace tolva::receive {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

[[noreturn]] void refuse(const std::string &text) { throw Failure(Failure::kPermanent, text); }

// Where a group is put together before its rename: the partial area,
// under a name no segment can have (segment names hold no '/', these are
// ".join" then the group's first part's name).
std::string staging_name(const JoinGroup &g, const std::vector<Segment> &segments) {
  return ".join-" + segments[g.parts.front()].partial;
}

}  // namespace

std::vector<JoinGroup> join_groups(std::span<Properties> entries, std::vector<Segment> &segments) {
  std::map<std::string, JoinGroup> by_path;
  std::map<std::string, int32_t> counts;
  for (size_t i = 0; i < entries.size() && i < segments.size(); ++i) {
    const char *join = properties_get_string2(&entries[i], SEGMENT_JOIN_KEY, nullptr);
    if (join == nullptr) continue;
    const Segment &s = segments[i];
    if (!valid_tree_path(join))
      refuse("segment " + s.id + ": \"" + std::string(join) +
             "\" cannot be a path in the target (path refused)");
    const int32_t part = properties_get_long2(&entries[i], SEGMENT_PART_KEY, -1);
    const int32_t parts = properties_get_long2(&entries[i], SEGMENT_PARTS_KEY, -1);
    if (parts < 1 || part < 0 || part >= parts)
      refuse("segment " + s.id + ": part " + std::to_string(part) + " of " +
             std::to_string(parts) + " of " + join + " is out of range");
    JoinGroup &g = by_path[join];
    g.path = join;
    auto [it, fresh] = counts.emplace(join, parts);
    if (!fresh && it->second != parts)
      refuse(std::string(join) + ": its parts disagree on how many there are");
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
    for (const Segment &s : segments)
      if (s.name == path) refuse(path + " is both a segment and a joined file");
    out.push_back(std::move(g));
  }
  return out;
}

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
  uint64_t total = 0;
  for (size_t i : group.parts) total += segments[i].size;
  if (static_cast<uint64_t>(st.st_size) != total) return;  // fetched and joined again
  const std::string shown = target.dir() + "/" + group.path;
  uint64_t at = 0;
  for (size_t i : group.parts) {
    const Segment &s = segments[i];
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

bool join_if_complete(Target &target, JoinGroup &group, std::vector<Segment> &segments) {
  if (group.joined) return true;
  for (size_t i : group.parts)
    if (!segments[i].complete) return false;
  const std::string stage = staging_name(group, segments);
  const std::string shown_stage = target.dir() + "/.partial/" + stage;
  std::string leaf;
  Fd parent = target.parent_of(group.path, true, leaf);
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
    if (k == 0 && ::fstat(in.get(), &first) != 0) fail_errno("cannot read the status of", shown);
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("cannot read", shown);
      }
      if (n == 0) break;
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
  const struct timespec times[2] = {{0, UTIME_OMIT}, first.st_mtim};
  (void)::futimens(out.get(), times);
  out.reset();
  if (::renameat(target.partial_fd(), stage.c_str(), parent.get(), leaf.c_str()) != 0)
    fail_errno("cannot move into place", shown_stage);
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
