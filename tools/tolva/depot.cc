// tolva depot add / list: segments kept in an endpoint depot directory.
//
// A depot holds, per segment, the data file and beside it a depot file
// "NAME.toc": a property file without length whose "segment" list gives
// "id", "version" and "location" (whose last component names the data
// file). This is what the depot lookup of the net streams reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "common.h"
#include "values.h"

namespace tolva_cli {
namespace {

namespace stdfs = std::filesystem;



struct DepotEntry {
  std::string name;  // the depot file's name as stored
  std::string path;
  std::string error_line;  // set when the file could not be read
  std::string id, version;
  std::optional<std::string> location;
  std::string data_name;
  bool present = false;
  uintmax_t size = 0;
};

std::string join(const std::string &dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

void read_entry(DepotEntry &e, const std::string &dir) {
  try {
    char *id = nullptr, *version = nullptr, *location = nullptr;
    depot_file_load(e.path.c_str(), &id, &version, &location);
    const RtText id_text(id), version_text(version), location_text(location);
    e.id = id;
    e.version = version;
    if (location != nullptr) {
      e.location = location;
      // The lookup's name for it; none for a location that would leave the
      // depot.
      const RtText data_name(depot_file_data_name(location));
      e.data_name = data_name ? data_name.get() : "";
    }
    if (!e.data_name.empty()) {
      std::error_code ec;
      const auto st = stdfs::status(join(dir, e.data_name), ec);
      e.present = !ec && stdfs::is_regular_file(st);
      if (e.present) e.size = stdfs::file_size(join(dir, e.data_name), ec);
    }
  } catch (const zel::Exception &ex) {
    e.error_line = error_line(ex);
  }
}

// Every "*.toc" of the directory, matched blind to case as the lookup does.
std::vector<DepotEntry> read_depot(const std::string &dir_path) {
  if (dir_is_directory(dir_path.c_str()) == 0)
    throw Failure("there is no depot directory " + printable(dir_path));
  Dir d(dir_new(dir_path.c_str()));
  DirEnum en(dir_entries(d.get(), "*.toc"));
  if (!en)
    throw Failure("cannot read the directory " + printable(dir_path) + ": " +
                  std::strerror(errno));
  std::vector<DepotEntry> out;
  while (dir_entry_enum_has_more_elements(en.get()) != 0) {
    DepotEntry e;
    e.name = dir_entry_enum_stored_name(en.get());
    e.path = join(dir_path, e.name);
    std::error_code ec;
    if (stdfs::is_directory(e.path, ec)) continue;
    read_entry(e, dir_path);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const DepotEntry &a, const DepotEntry &b) { return a.name < b.name; });
  return out;
}

bool same_content(const std::string &a, const std::string &b) {
  std::error_code ec;
  if (stdfs::file_size(a, ec) != stdfs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// A descriptor that closes itself.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd != -1) ::close(fd);
  }
};

// Copies through a temporary renamed into place, so that the depot never
// shows a data file half written. The temporary is created exclusively and
// never through a link (whoever can write the depot could otherwise plant
// its name as a link and have the copy written wherever it points). Its
// name is the one the library gives its own temporaries,
// ".tolva.<pid>.<tid>.<n>.tmp", so that the next save into the depot
// removes it should this process be killed before the rename.
void copy_file(const std::string &from, const std::string &dir, const std::string &to) {
  File in(file_open(from.c_str(), O_RDONLY));
  std::random_device entropy;
  std::string temp;
  Descriptor out;
  for (int attempt = 0; out.fd == -1; ++attempt) {
    temp = join(dir, ".tolva." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) +
                         "." + std::to_string(entropy() % 1000000000u) + ".tmp");
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out.fd == -1 && (errno != EEXIST || attempt == 100))
      throw Failure("cannot create a temporary file in " + printable(dir) + ": " +
                    std::strerror(errno));
  }
  struct Remove {
    const std::string &path;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(path.c_str());
    }
  } remove_temp{temp};
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int32_t got = file_read(in.get(), buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (got <= 0) break;
    for (size_t done = 0; done < static_cast<size_t>(got);) {
      const ssize_t put = ::write(out.fd, buffer.data() + done, static_cast<size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        throw Failure("cannot write " + printable(temp) + ": " + std::strerror(errno));
      done += static_cast<size_t>(put);
    }
  }
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) throw Failure("cannot write " + printable(temp) + ": " + std::strerror(errno));
  std::error_code ec;
  stdfs::rename(temp, to, ec);
  if (ec)
    throw Failure("cannot rename " + printable(temp) + " to " + printable(to) + ": " +
                  ec.message());
  remove_temp.armed = false;
}

bool is_toc_name(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".toc";
}

}  // namespace

int depot_add(const DepotAddArgs &args) {
  if (args.id.empty()) throw Failure("the segment id (--id) must not be empty");
  if (args.version.empty()) throw Failure("the segment version (--version) must not be empty");
  const std::string dir_path = without_trailing_separators(args.dir);
  if (dir_is_directory(dir_path.c_str()) == 0) {
    // A new depot is made owner-only, as the library makes its directories;
    // only the last component, so that a mistyped path does not grow a tree.
    std::error_code ec;
    if (stdfs::exists(dir_path, ec))
      throw Failure(printable(dir_path) + " is not a directory");
    if (::mkdir(dir_path.c_str(), 0700) != 0)
      throw Failure("cannot create the depot directory " + printable(dir_path) + ": " +
                    std::strerror(errno));
  }
  const RtText data_name(depot_file_data_name(args.file.c_str()));
  if (!data_name) throw Failure(quote(args.file) + " does not name a file");
  const std::string name(data_name.get());
  if (is_toc_name(name))
    throw Failure("a data file named " + printable(name) + " would be taken for a depot file");
  std::error_code ec;
  if (stdfs::exists(args.file, ec) && !stdfs::is_regular_file(args.file, ec))
    throw Failure(printable(args.file) + " is not a regular file");
  // A FILE that cannot be read fails here, with the library's message,
  // before anything in the depot is looked at.
  File probe(file_open(args.file.c_str(), O_RDONLY));

  const std::string data_path = join(dir_path, name);
  const std::string toc_name = name + ".toc";
  const std::string toc_path = join(dir_path, toc_name);

  // Refuse what would make the depot ambiguous or lose data, unless forced.
  for (const DepotEntry &e : read_depot(dir_path)) {
    if (args.force) break;
    if (e.name == toc_name) {
      if (!e.error_line.empty())
        throw Failure(printable(toc_path) + " exists and cannot be read (" + printable(e.error_line) +
                      "); --force replaces it");
      if (e.id != args.id || e.version != args.version)
        throw Failure(printable(toc_path) + " describes segment " + quote_key(e.id.c_str()) + " " +
                      quote_key(e.version.c_str()) +
                      "; --force replaces it");
    } else if (e.error_line.empty() && e.id == args.id && e.version == args.version) {
      throw Failure("segment " + quote_key(args.id.c_str()) + " " +
                    quote_key(args.version.c_str()) + " is already in " + printable(e.path) +
                    "; --force adds it again");
    }
  }

  bool copied = false;
  if (stdfs::exists(data_path, ec) && stdfs::exists(args.file, ec) &&
      stdfs::equivalent(args.file, data_path, ec)) {
    // Already in place: the depot file is all that is missing.
  } else if (stdfs::exists(data_path, ec) && same_content(args.file, data_path)) {
    // The same bytes are there already.
  } else {
    if (stdfs::exists(data_path, ec) && !args.force)
      throw Failure(printable(data_path) + " exists with other content; --force replaces it");
    copy_file(args.file, dir_path, data_path);
    copied = true;
  }

  depot_file_save(toc_path.c_str(), args.id.c_str(), args.version.c_str(), name.c_str());

  const auto size = stdfs::file_size(data_path, ec);
  if (args.json) {
    // The form depot list gives each entry: names within the depot.
    Json out;
    out["directory"] = text_to_json(dir_path);
    out["depot_file"] = text_to_json(toc_name);
    out["id"] = text_to_json(args.id);
    out["version"] = text_to_json(args.version);
    out["location"] = text_to_json(name);
    out["data_file"] = text_to_json(name);
    out["present"] = true;
    out["size"] = size;
    out["copied"] = copied;
    std::printf("%s\n", json_text(out).c_str());
  } else {
    std::printf("added segment %s %s: %s (%ju bytes%s), depot file %s\n",
                quote_key(args.id.c_str()).c_str(), quote_key(args.version.c_str()).c_str(),
                printable(data_path).c_str(), size, copied ? "" : ", already there",
                printable(toc_path).c_str());
  }
  return kOk;
}

int depot_list(const DepotListArgs &args) {
  const std::string dir_path = without_trailing_separators(args.dir);
  const auto depot = read_depot(dir_path);
  int status = kOk;
  for (const auto &e : depot)
    if (!e.error_line.empty()) {
      std::fprintf(stderr, "tolva: %s: %s\n", printable(e.path).c_str(),
                   printable(e.error_line).c_str());
      status = kFailed;
    }

  if (args.json) {
    Json out = Json::array();
    for (const auto &e : depot) {
      Json j;
      j["depot_file"] = text_to_json(e.name.c_str());
      if (!e.error_line.empty()) {
        j["unreadable"] = text_to_json(e.error_line);
      } else {
        j["id"] = text_to_json(e.id.c_str());
        j["version"] = text_to_json(e.version.c_str());
        j["location"] = e.location ? text_to_json(e.location->c_str()) : Json(nullptr);
        j["data_file"] = e.location ? text_to_json(e.data_name.c_str()) : Json(nullptr);
        j["present"] = e.present;
        j["size"] = e.present ? Json(e.size) : Json(nullptr);
      }
      out.push_back(std::move(j));
    }
    std::printf("%s\n", json_text(out).c_str());
    return status;
  }
  if (depot.empty()) {
    std::printf("no depot files in %s\n", printable(dir_path).c_str());
    return status;
  }
  std::vector<std::vector<std::string>> rows = {{"DEPOT FILE", "ID", "VERSION", "LOCATION", "DATA"}};
  for (const auto &e : depot) {
    if (!e.error_line.empty()) {
      rows.push_back({quote_key(e.name.c_str()), "-", "-", "-", "unreadable (see above)"});
      continue;
    }
    std::string data = !e.location ? "no location"
                       : e.present ? "present, " + std::to_string(e.size) + " bytes"
                                   : "missing";
    rows.push_back({quote_key(e.name.c_str()), quote_key(e.id.c_str()),
                    quote_key(e.version.c_str()),
                    e.location ? quote_key(e.location->c_str()) : "-", data});
  }
  print_table(rows);
  return status;
}

}  // namespace tolva_cli
