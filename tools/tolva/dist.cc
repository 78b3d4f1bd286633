// tolva dist new: a distribution directory for tolva gateway (and, with
// --depot, the same segments as a depot).
//
// DIR/toc is a property file without length: "id" (the distribution id) and
// "j_toc", one entry per FILE in order with "id" (the file's base name),
// "version" "1", "size", "offset" 0, "location" (the data file's name in
// DIR) and "checksum" (the SHA-256 of the data, 32 octets).
#include <cstdio>
#include <filesystem>
#include <memory>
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
struct MdFree {
  void operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
};

// Copies src to dst unless dst is src itself.
void copy_data(const std::string &src, const std::string &dst) {
  std::error_code ec;
  if (stdfs::exists(dst, ec) && stdfs::equivalent(src, dst, ec)) return;
  stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw Failure("cannot copy " + src + " to " + dst + ": " + ec.message());
}

}  // namespace

std::vector<uint8_t> sha256_file(const std::string &path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read " + path);
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw Failure("SHA-256 is not available");
  std::vector<unsigned char> chunk(1 << 16);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), n);
    if (n < chunk.size()) break;
  }
  if (std::ferror(f.get())) throw Failure("cannot read " + path);
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  digest.resize(len);
  return digest;
}

int dist_new(const DistNewArgs &args) {
  if (args.id.empty()) throw Failure("the distribution id is empty");
  std::set<std::string> names;
  for (const std::string &f : args.files) {
    const std::string name(base_name(f));
    if (name.empty() || name == "." || name == ".." || name == "toc" || name == "toc.sig")
      throw Failure(quote(f) + " cannot be a segment (its name is reserved or empty)");
    if (!names.insert(name).second) throw Failure("two files are named " + name);
    std::error_code ec;
    if (!stdfs::is_regular_file(f, ec)) throw Failure(f + " is not a regular file");
  }
  std::error_code ec;
  stdfs::create_directories(args.dir, ec);
  if (ec) throw Failure("cannot make " + args.dir + ": " + ec.message());
  if (!args.depot.empty()) {
    stdfs::create_directories(args.depot, ec);
    if (ec) throw Failure("cannot make " + args.depot + ": " + ec.message());
  }

  PropertiesList entries{};
  struct Release {
    PropertiesList &l;
    ~Release() {
      properties_list_delete(&l);
    }
  } release{entries};
  uintmax_t total = 0;
  for (const std::string &f : args.files) {
    const std::string name(base_name(f));
    const std::string data = args.dir + "/" + name;
    copy_data(f, data);
    const uintmax_t size = stdfs::file_size(data, ec);
    if (ec || size > INT32_MAX) throw Failure(f + ": a segment holds at most 2 GiB - 1 bytes");
    std::vector<uint8_t> digest = sha256_file(data);
    Properties entry{};
    properties_put_string_dup(&entry, SEGMENT_ID_KEY, name.c_str());
    properties_put_string_dup(&entry, SEGMENT_VERSION_KEY, "1");
    properties_put_long_dup(&entry, SEGMENT_SIZE_KEY, static_cast<int32_t>(size));
    properties_put_long_dup(&entry, SEGMENT_OFFSET_KEY, 0);
    properties_put_string_dup(&entry, SEGMENT_LOCATION_KEY, name.c_str());
    rt_OctetList sum{static_cast<uint32_t>(digest.size()), static_cast<uint32_t>(digest.size()),
                     digest.data()};
    properties_put_OctetList_dup(&entry, SEGMENT_CHECKSUM_KEY, &sum);
    rt_seq_add(&entries, &entry, sizeof entry);  // the list takes the entry over
    total += size;

    if (!args.depot.empty()) {
      copy_data(data, args.depot + "/" + name);
      List segment;
      properties_put_string_dup(segment.get(), SEGMENT_ID_KEY, name.c_str());
      properties_put_string_dup(segment.get(), SEGMENT_VERSION_KEY, "1");
      properties_put_string_dup(segment.get(), SEGMENT_LOCATION_KEY, name.c_str());
      List depot_file;
      properties_put_properties_dup(depot_file.get(), "segment", segment.get());
      properties_save_without_len(depot_file.get(), (args.depot + "/" + name + ".toc").c_str());
    }
  }
  List toc;
  properties_put_string_dup(toc.get(), SEGMENT_ID_KEY, args.id.c_str());
  properties_put_properties_list_dup(toc.get(), JOB_TOC_KEY, &entries);
  properties_save_without_len(toc.get(), (args.dir + "/toc").c_str());
  sign_distribution(args);
  std::printf("%s: distribution %s, %zu segment%s, %ju bytes%s%s\n", args.dir.c_str(),
              args.id.c_str(), args.files.size(), args.files.size() == 1 ? "" : "s", total,
              args.depot.empty() ? "" : "; depot ", args.depot.c_str());
  return kOk;
}

}  // namespace tolva_cli
