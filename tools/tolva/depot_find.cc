// tolva depot find DEPOT TOC-FILE: where the depot lookup of the net
// streams finds each segment of a table of contents.
//
// The TOC file is a property file (with or without length) holding "j_toc",
// the PropertiesList of a distribution's segments, as `tolva dist new`
// writes it. The lookup is the library's own: net_stream_get_size on a
// kind 9 stream whose depot directory is DEPOT, run on a copy of the TOC
// from which earlier "dat_file" and "data_path" values are removed, so that
// only what the depot holds counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common.h"
#include "values.h"

namespace tolva_cli {
namespace {

struct DepotFindArgs {
  std::string dir;
  std::string toc_file;
  bool json = false;
};
DepotFindArgs find_args;

struct ListListDelete {
  void operator()(PropertiesList *list) const noexcept {
    properties_list_delete(list);
    rt_free(list);
  }
};
using OwnedListList = std::unique_ptr<PropertiesList, ListListDelete>;

Properties *entry_at(PropertiesList *list, uint32_t i) {
  return static_cast<Properties *>(list->buffer) + i;
}

int depot_find(const DepotFindArgs &args) {
  const std::string dir = without_trailing_separators(args.dir);
  if (dir_is_directory(dir.c_str()) == 0) throw Failure("there is no depot directory " + dir);

  List file;
  properties_load_either(file.get(), args.toc_file.c_str());
  OwnedListList toc(properties_list_clone(properties_get_properties_list(file.get(), JOB_TOC_KEY)));
  for (uint32_t i = 0; i < toc->length; ++i) {
    // A bad entry is the TOC file's fault; raised here, before the lookup,
    // a bad key raised by the lookup below can only be a depot file's.
    properties_get_string(entry_at(toc.get(), i), SEGMENT_ID_KEY);
    properties_get_string(entry_at(toc.get(), i), SEGMENT_VERSION_KEY);
    properties_remove_and_destroy(entry_at(toc.get(), i), SEGMENT_DAT_FILE_KEY);
    properties_remove_and_destroy(entry_at(toc.get(), i), SEGMENT_DATA_PATH_KEY);
  }

  std::string missing_line;
  {
    try {
      depot_find_segments(dir.c_str(), toc.get());
    } catch (const zel::Exception &e) {
      // The first missing segment; the entries found carry their data file
      // all the same, since the whole directory was searched first.
      if (e.number() != 182) {
        if (e.number() == 35 || e.number() == 36 || e.number() == 37)
          std::fprintf(stderr, "tolva: note: 'tolva depot list %s' shows which depot file is bad\n",
                       dir.c_str());
        throw;
      }
      missing_line = error_line(e);
    }
  }

  // Only the form that is printed is built: the JSON document or the table.
  uint32_t found = 0;
  Json segments = Json::array();
  std::vector<std::vector<std::string>> rows;
  if (!args.json) {
    rows.reserve(static_cast<std::size_t>(toc->length) + 1);
    rows.push_back({"ID", "VERSION", "DATA FILE", "SIZE"});
  }
  for (uint32_t i = 0; i < toc->length; ++i) {
    const Properties *e = entry_at(toc.get(), i);
    const char *id = properties_get_string(e, SEGMENT_ID_KEY);
    const char *version = properties_get_string(e, SEGMENT_VERSION_KEY);
    const char *data = properties_get_string2(e, SEGMENT_DAT_FILE_KEY, nullptr);
    const int32_t size = data != nullptr ? properties_get_long(e, SEGMENT_SIZE_KEY) : 0;
    if (data != nullptr) ++found;
    if (!args.json) {
      if (data != nullptr) {
        rows.push_back({quote_key(id), quote_key(version), quote_key(data), std::to_string(size)});
      } else {
        rows.push_back({quote_key(id), quote_key(version), "missing", "-"});
      }
      continue;
    }
    Json j;
    j["id"] = text_to_json(id);
    j["version"] = text_to_json(version);
    j["found"] = data != nullptr;
    if (data != nullptr) {
      j["data_file"] = text_to_json(data);
      j["size"] = size;
    } else {
      j["data_file"] = nullptr;
      j["size"] = nullptr;
    }
    segments.push_back(std::move(j));
  }

  if (!missing_line.empty()) std::fprintf(stderr, "tolva: %s\n", missing_line.c_str());
  if (args.json) {
    Json out;
    out["depot"] = text_to_json(dir.c_str());
    out["toc"] = text_to_json(args.toc_file.c_str());
    out["complete"] = found == toc->length;
    out["segments"] = std::move(segments);
    std::printf("%s\n", out.dump(2).c_str());
  } else {
    if (toc->length > 0) print_table(rows);
    std::printf("%" PRIu32 " of %" PRIu32 " segment%s found in %s\n", found, toc->length,
                toc->length == 1 ? "" : "s", dir.c_str());
  }
  return found == toc->length ? kOk : kFailed;
}

}  // namespace

CLI::App *add_depot_find(CLI::App *depot) {
  auto *cmd = depot->add_subcommand(
      "find", "Show where the depot lookup finds each segment of a TOC file in DEPOT");
  cmd->add_option("DEPOT", find_args.dir, "The depot directory")->required();
  cmd->add_option("TOC-FILE", find_args.toc_file,
                  "A property file holding \"j_toc\" (a distribution's toc)")
      ->required();
  cmd->add_flag("--json", find_args.json, "Print JSON");
  return cmd;
}

int run_depot_find() { return depot_find(find_args); }

}  // namespace tolva_cli
