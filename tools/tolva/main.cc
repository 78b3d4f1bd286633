// tolva: property files, status files and depots of an endpoint, from the
// command line. Exit status: 0 done, 1 failed, 2 the command line was wrong.
#include <algorithm>
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "common.h"
#include "values.h"

namespace tolva_cli {
namespace {

// The highest placeholder number of a catalogued text ("%2$d" counts 2).
int placeholder_count(std::string_view format) {
  int highest = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    int n = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') n = n * 10 + (format[j++] - '0');
    if (j < format.size() && format[j] == '$') highest = std::max(highest, n);
  }
  return highest;
}

}  // namespace

int explain(const ExplainArgs &args) {
  const char *format = Tolva2Catalog[args.number];
  if (format == nullptr) throw Failure("message " + std::to_string(args.number) + " has no text");
  rt_StringList texts{};
  struct Release {
    rt_StringList &seq;
    ~Release() { rt_free_generic(&seq, &rt_tc_StringList); }
  } release{texts};
  for (const auto &a : args.arguments) {
    char *copy = rt_strdup(a.c_str());
    rt_seq_add(&texts, &copy, sizeof copy);
  }
  RtText text(rt_format_message(format, &texts));
  const int wanted = placeholder_count(format);
  if (static_cast<size_t>(wanted) != args.arguments.size())
    std::fprintf(stderr, "tolva: note: message %d takes %d argument%s, %zu given\n", args.number,
                 wanted, wanted == 1 ? "" : "s", args.arguments.size());
  if (args.json) {
    Json out;
    out["number"] = args.number;
    out["catalog"] = Tolva2Catalog[0];
    out["format"] = text_to_json(format);
    out["arguments"] = Json::array();
    for (const auto &a : args.arguments) out["arguments"].push_back(text_to_json(a));
    out["text"] = text_to_json(text.get());
    std::printf("%s\n", json_text(out).c_str());
  } else {
    std::printf("%s\n", strip_newline(text.get()).c_str());
  }
  return kOk;
}

}  // namespace tolva_cli

int main(int argc, char **argv) {
  using namespace tolva_cli;
  CLI::App app{"Property files, status files and depots of an endpoint.", "tolva"};
  app.require_subcommand(1);

  // props
  auto *props = app.add_subcommand("props", "Read and write property files");
  props->require_subcommand(1);
  PropsShowArgs show_args;
  auto *props_show_cmd = props->add_subcommand(
      "show", "Print the entries of a property file (with or without length, told apart)");
  props_show_cmd->add_option("FILE", show_args.file, "The property file")->required();
  props_show_cmd->add_flag("--json", show_args.json, "Print the JSON form (see docs/tools.md)");
  props_show_cmd->add_option("--max-bytes", show_args.max_bytes,
                             "Refuse files larger than this (default 64 MiB)");
  PropsNewArgs new_args;
  auto *props_new_cmd =
      props->add_subcommand("new", "Write a property file from the JSON form read on stdin");
  props_new_cmd->add_option("OUT", new_args.out, "The property file to write")->required();
  props_new_cmd->add_option("-i,--input", new_args.input, "Read the JSON from this file, not stdin");
  auto *with = props_new_cmd->add_flag("--with-length", new_args.with_length,
                                       "Write a length field first (default: as the input's "
                                       "\"layout\" says, else without)");
  auto *without = props_new_cmd->add_flag("--without-length", new_args.without_length,
                                          "Write no length field");
  with->excludes(without);

  // status
  StatusArgs status_args;
  auto *status = app.add_subcommand(
      "status", "List the status files of the distributions (default directory: <work dir>/mstat)");
  status->add_option("DIR", status_args.dir,
                     "The status directory, or a work directory holding one (mstat)");
  status->add_flag("--json", status_args.json, "Print JSON");
  auto *status_show_cmd = status->add_subcommand("show", "Show the status file(s) of one distribution");
  status_show_cmd->add_option("ID", status_args.id, "The distribution id")->required();
  status_show_cmd->add_option("-d,--dir", status_args.dir,
                              "The status directory, or a work directory holding one (mstat)");
  status_show_cmd->add_flag("--json", status_args.json, "Print JSON");

  // depot
  auto *depot = app.add_subcommand("depot", "Keep segments in a depot directory");
  depot->require_subcommand(1);
  DepotAddArgs add_args;
  auto *depot_add_cmd = depot->add_subcommand(
      "add", "Store FILE as a segment: the data file and its depot file NAME.toc");
  depot_add_cmd->add_option("DIR", add_args.dir, "The depot directory")->required();
  depot_add_cmd->add_option("FILE", add_args.file, "The segment's data")->required();
  depot_add_cmd->add_option("--id", add_args.id, "The segment id")->required();
  depot_add_cmd->add_option("--version", add_args.version, "The segment version")->required();
  depot_add_cmd->add_flag("-f,--force", add_args.force,
                          "Replace a different data or depot file, allow a second copy of a segment");
  depot_add_cmd->add_flag("--json", add_args.json, "Print JSON");
  DepotListArgs list_args;
  auto *depot_list_cmd =
      depot->add_subcommand("list", "List the segments a depot holds and whether their data is there");
  depot_list_cmd->add_option("DIR", list_args.dir, "The depot directory")->required();
  depot_list_cmd->add_flag("--json", list_args.json, "Print JSON");

  // explain
  ExplainArgs explain_args;
  auto *explain_cmd =
      app.add_subcommand("explain", "Print catalogued message N with its arguments filled in");
  explain_cmd->add_option("N", explain_args.number, "The message number")
      ->required()
      ->check(CLI::Range(1, TOLVA_CATALOG_SIZE - 1));
  explain_cmd->add_option("ARG", explain_args.arguments, "The arguments, in number order");
  explain_cmd->add_flag("--json", explain_args.json, "Print JSON");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // Name the command that was being read, so the hint leads to its help.
    std::string command = "tolva";
    for (const CLI::App *at = &app;;) {
      const auto chosen = at->get_subcommands();
      if (chosen.empty()) break;
      at = chosen.front();
      command += " " + at->get_name();
    }
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", command.c_str(),
                 e.what(), command.c_str());
    return kUsage;
  }

  try {
    tolva_init();
    if (*props_show_cmd) return props_show(show_args);
    if (*props_new_cmd) return props_new(new_args);
    if (*status_show_cmd) return status_show(status_args);
    if (*status) return status_list(status_args);
    if (*depot_add_cmd) return depot_add(add_args);
    if (*depot_list_cmd) return depot_list(list_args);
    if (*explain_cmd) return explain(explain_args);
  } catch (const zel::Exception &e) {
    std::fprintf(stderr, "tolva: %s\n", printable(error_line(e)).c_str());
    return kFailed;
  } catch (const Failure &e) {
    std::fprintf(stderr, "tolva: %s\n", e.what());
    return kFailed;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tolva: %s\n", e.what());
    return kFailed;
  }
  std::fprintf(stderr, "tolva: no command given\n");
  return kUsage;
}
