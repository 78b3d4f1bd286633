// tolva dist new: a distribution directory for tolva gateway (and, with
// --depot, the same segments as a depot). The layout and the toc keys are
// described in docs/distributions.md.
//
// The directory is built in a scratch sibling and renamed into place at the
// end, so a failure leaves neither a half-made distribution nor copies of
// its data behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include "common.h"
#include "gateway.h"

namespace tolva_cli {
namespace {

namespace stdfs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using StdFile = std::unique_ptr<std::FILE, FileCloser>;
struct MdFree {
  void operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw Failure("SHA-256 is not available");
  }
  void update(const void *data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::vector<uint8_t> digest() {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    out.resize(len);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

std::string errno_text() { return std::strerror(errno); }

// One regular file to ship: where it is read, and its name in the
// distribution ('/'-separated, relative to the directory it was found in).
struct Source {
  std::string path;
  std::string name;
  uint64_t size = 0;
  int32_t mode = 0;
  int32_t mtime = 0;
};

// One segment: all of a source, or one part of a source too large for one.
struct Segment {
  const Source *source = nullptr;
  std::string id;
  std::string location;  // the data file's name in the distribution directory
  uint64_t offset = 0;   // within the source
  uint64_t size = 0;
  int32_t part = 0, parts = 1;
};

Source source_of(const std::string &path, std::string name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Failure("cannot read " + quote(path) + ": " + errno_text());
  if (st.st_mtime < INT32_MIN || st.st_mtime > INT32_MAX)
    throw Failure(quote(path) + ": its modification time does not fit a toc's \"mtime\"");
  return Source{path, std::move(name), static_cast<uint64_t>(st.st_size),
                static_cast<int32_t>(st.st_mode & 0777), static_cast<int32_t>(st.st_mtime)};
}

// The regular files under dir, by name. Links and special files are
// refused: what a link would ship depends on where the receiver puts it.
void walk(const std::string &dir, const std::string &prefix, std::vector<Source> &out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) throw Failure("cannot read the directory " + quote(dir) + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw Failure("cannot read " + quote(path) + ": " + errno_text());
    if (S_ISDIR(st.st_mode)) {
      walk(path, prefix + n + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(source_of(path, prefix + n));
    } else {
      throw Failure(quote(path) + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file") +
                    "; a distribution holds regular files and directories only");
    }
  }
}

std::vector<Source> collect(const std::vector<std::string> &args) {
  std::vector<Source> sources;
  for (const std::string &given : args) {
    const std::string f = without_trailing_separators(given);
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) throw Failure("cannot read " + quote(f) + ": " + errno_text());
    if (S_ISDIR(st.st_mode)) {
      const size_t before = sources.size();
      walk(f, "", sources);
      if (sources.size() == before) throw Failure("the directory " + quote(f) + " holds no files");
    } else if (S_ISREG(st.st_mode)) {
      sources.push_back(source_of(f, std::string(base_name(f))));
    } else {
      throw Failure(quote(f) + " is not a regular file or a directory");
    }
  }
  return sources;
}

// A segment's name as one file name: '/' and '%' written as %2F and %25, so
// that every name maps to its own data file in one flat directory.
std::string flat_name(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '/') out += "%2F";
    else if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

std::vector<Segment> plan(const std::vector<Source> &sources, uint64_t limit) {
  std::vector<Segment> segments;
  std::set<std::string> ids;
  auto add = [&](Segment s) {
    if (s.id == "toc" || s.id == "toc.sig")
      throw Failure(quote(s.id) + " cannot be a segment name (the toc's files have it)");
    if (!ids.insert(s.id).second) throw Failure("two segments are named " + quote(s.id));
    s.location = flat_name(s.id);
    segments.push_back(std::move(s));
  };
  for (const Source &src : sources) {
    const std::string &n = src.name;
    if (n.empty() || n == "." || n == ".." || base_name(n) == "." || base_name(n) == "..")
      throw Failure(quote(src.path) + " cannot be a segment (its name is empty)");
    if (src.size <= limit) {
      add(Segment{&src, n, {}, 0, src.size, 0, 1});
      continue;
    }
    const uint64_t parts = (src.size + limit - 1) / limit;
    if (parts > INT32_MAX) throw Failure(quote(src.path) + " needs too many parts");
    for (uint64_t i = 0; i < parts; ++i)
      add(Segment{&src, n + ".part" + std::to_string(i), {}, i * limit,
                  std::min(limit, src.size - i * limit), static_cast<int32_t>(i),
                  static_cast<int32_t>(parts)});
  }
  return segments;
}

// Copies a segment's bytes into dst, hashing them on the way.
std::vector<uint8_t> copy_segment(const Segment &s, const std::string &dst) {
  StdFile in(std::fopen(s.source->path.c_str(), "rb"));
  if (!in) throw Failure("cannot read " + quote(s.source->path) + ": " + errno_text());
  if (s.offset > 0 && ::fseeko(in.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0)
    throw Failure("cannot read " + quote(s.source->path) + ": " + errno_text());
  StdFile out(std::fopen(dst.c_str(), "wb"));
  if (!out) throw Failure("cannot write " + quote(dst) + ": " + errno_text());
  Sha256 sha;
  std::vector<unsigned char> chunk(1 << 16);
  uint64_t left = s.size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    const size_t n = std::fread(chunk.data(), 1, want, in.get());
    if (n == 0) {
      if (std::ferror(in.get())) throw Failure("cannot read " + quote(s.source->path) + ": " + errno_text());
      throw Failure(quote(s.source->path) + " became shorter while it was read");
    }
    sha.update(chunk.data(), n);
    if (std::fwrite(chunk.data(), 1, n, out.get()) != n)
      throw Failure("cannot write " + quote(dst) + ": " + errno_text());
    left -= n;
  }
  if (std::fclose(out.release()) != 0) throw Failure("cannot write " + quote(dst) + ": " + errno_text());
  return sha.digest();
}

// A directory removed again unless kept.
class Scratch {
 public:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  ~Scratch() {
    if (!path_.empty()) {
      std::error_code ec;
      stdfs::remove_all(path_, ec);
    }
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  const std::string &path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Files added to a depot, removed again unless the distribution is made.
class DepotAdditions {
 public:
  ~DepotAdditions() {
    for (const auto &p : added_) ::unlink(p.c_str());
  }
  void added(std::string path) { added_.push_back(std::move(path)); }
  void commit() { added_.clear(); }

 private:
  std::vector<std::string> added_;
};

// The data goes into the depot as a second name of the same file, so it is
// stored once; across file systems it has to be copied.
void link_data(const std::string &src, const std::string &dst, DepotAdditions &additions) {
  std::error_code ec;
  if (stdfs::exists(dst, ec)) {
    if (!stdfs::is_regular_file(dst, ec))
      throw Failure(quote(dst) + " is in the way of a data file and is not a regular file");
    stdfs::remove(dst, ec);
  }
  if (::link(src.c_str(), dst.c_str()) == 0) {
    additions.added(dst);
    return;
  }
  if (errno != EXDEV && errno != EPERM && errno != EMLINK)
    throw Failure("cannot link " + quote(src) + " to " + quote(dst) + ": " + errno_text());
  stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw Failure("cannot copy " + quote(src) + " to " + quote(dst) + ": " + ec.message());
  additions.added(dst);
  std::fprintf(stderr, "tolva: note: %s copied into the depot (it cannot be linked there)\n",
               quote(dst).c_str());
}

void write_depot_file(const Segment &s, const std::string &depot, DepotAdditions &additions) {
  const std::string path = depot + "/" + s.location + ".toc";
  additions.added(path);
  depot_file_save(path.c_str(), s.id.c_str(), "1", s.location.c_str());
}

void check_id(const std::string &id) {
  Pathname name(distid_get_filename(id.c_str()));
  if (!name)
    throw Failure(quote(id) +
                  " cannot be a distribution id: it names the receiver's status file, so it "
                  "must not be empty, \".\" or \"..\", nor hold \"/\", \"\\\" or a control "
                  "character");
}

// Whether an existing DIR may be replaced: a distribution (it has a toc)
// or an empty directory, never anything else.
bool replaceable(const std::string &dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return false;
  return stdfs::is_regular_file(dir + "/toc", ec) || stdfs::is_empty(dir, ec);
}

}  // namespace

std::vector<uint8_t> sha256_file(const std::string &path) {
  StdFile f(std::fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read " + path);
  Sha256 sha;
  std::vector<unsigned char> chunk(1 << 16);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    if (n > 0) sha.update(chunk.data(), n);
    if (n < chunk.size()) break;
  }
  if (std::ferror(f.get())) throw Failure("cannot read " + path);
  return sha.digest();
}

int dist_new(const DistNewArgs &args) {
  check_id(args.id);
  if (args.max_segment_bytes < 1 || args.max_segment_bytes > INT32_MAX)
    throw UsageError("--max-segment-bytes must be between 1 and 2147483647");
  const std::string dir = without_trailing_separators(args.dir);
  const std::string_view last = base_name(dir);
  if (last.empty() || last == "." || last == "..")
    throw UsageError(quote(args.dir) + " cannot be a distribution directory: name one to make");
  std::error_code ec;
  const bool exists = stdfs::exists(stdfs::symlink_status(dir, ec));
  if (exists && !args.force)
    throw Failure(quote(dir) + " exists; use --force to replace it");
  if (exists && !replaceable(dir))
    throw Failure(quote(dir) + " is not a distribution directory; it is not replaced");

  // Everything is planned before the first byte is copied.
  const std::vector<Source> sources = collect(args.files);
  const std::vector<Segment> segments = plan(sources, static_cast<uint64_t>(args.max_segment_bytes));

  const stdfs::path target(dir);
  const stdfs::path parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  stdfs::create_directories(parent, ec);
  if (ec) throw Failure("cannot make " + quote(parent.string()) + ": " + ec.message());
  std::string pattern = (parent / ("." + target.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw Failure("cannot make a directory beside " + quote(dir) + ": " + errno_text());
  Scratch scratch(pattern);

  PropertiesList entries{};
  struct Release {
    PropertiesList &l;
    ~Release() { properties_list_delete(&l); }
  } release{entries};
  uint64_t total = 0;
  for (const Segment &s : segments) {
    std::vector<uint8_t> digest = copy_segment(s, scratch.path() + "/" + s.location);
    Properties entry{};
    rt_OctetList sum{static_cast<uint32_t>(digest.size()), static_cast<uint32_t>(digest.size()),
                     digest.data()};
    segment_entry_init(&entry, s.id.c_str(), "1", static_cast<int32_t>(s.size), s.location.c_str(),
                       &sum);
    segment_entry_put_file(&entry, s.source->mode, s.source->mtime);
    if (s.parts > 1) segment_entry_put_part(&entry, s.source->name.c_str(), s.part, s.parts);
    rt_seq_add(&entries, &entry, sizeof entry);  // the list takes the entry over
    total += s.size;
  }
  List toc;
  toc_file_init(toc.get(), args.id.c_str(), &entries);
  properties_save_without_len(toc.get(), (scratch.path() + "/toc").c_str());

  DepotAdditions additions;
  if (!args.depot.empty()) {
    stdfs::create_directories(args.depot, ec);
    if (ec) throw Failure("cannot make " + quote(args.depot) + ": " + ec.message());
    for (const Segment &s : segments) {
      link_data(scratch.path() + "/" + s.location, args.depot + "/" + s.location, additions);
      write_depot_file(s, args.depot, additions);
    }
  }
  // A replaced distribution's signature comes along: signing again counts
  // its version on from it, and left unsigned the new contents carry the
  // old signature, which a verifier refuses.
  if (exists && stdfs::is_regular_file(dir + "/toc.sig", ec)) {
    stdfs::copy_file(dir + "/toc.sig", scratch.path() + "/toc.sig", ec);
    if (ec) throw Failure("cannot copy " + quote(dir + "/toc.sig") + ": " + ec.message());
  }
  if (!args.sign.empty() && !args.depot.empty()) {
    const std::string depot_sig = args.depot + "/" + args.id + ".sig";
    if (!stdfs::exists(depot_sig, ec)) additions.added(depot_sig);
  }
  sign_distribution(args, scratch.path());

  // Into place: an old distribution is moved aside first and removed once
  // the new one is there.
  if (::chmod(scratch.path().c_str(), 0755) != 0)
    throw Failure("cannot set the mode of " + quote(scratch.path()) + ": " + errno_text());
  std::optional<Scratch> old;
  if (exists) {
    std::string aside = (parent / ("." + target.filename().string() + ".old-XXXXXX")).string();
    if (::mkdtemp(aside.data()) == nullptr || ::rename(dir.c_str(), aside.c_str()) != 0)
      throw Failure("cannot move the old " + quote(dir) + " aside: " + errno_text());
    old.emplace(aside);
  }
  if (::rename(scratch.path().c_str(), dir.c_str()) != 0) {
    const std::string why = errno_text();
    if (old) {
      ::rename(old->path().c_str(), dir.c_str());
      old->keep();
    }
    throw Failure("cannot move the new distribution to " + quote(dir) + ": " + why);
  }
  scratch.keep();
  additions.commit();

  std::printf("%s: distribution %s, %zu segment%s, %ju bytes%s%s\n", dir.c_str(), args.id.c_str(),
              segments.size(), segments.size() == 1 ? "" : "s", static_cast<uintmax_t>(total),
              args.depot.empty() ? "" : "; depot ", args.depot.c_str());
  return kOk;
}

}  // namespace tolva_cli
