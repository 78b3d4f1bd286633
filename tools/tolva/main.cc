// tolva: receive distributions, serve and make them, and inspect what an
// endpoint holds (status files, depots, property files) from the command
// line. Exit status: 0 done, 1 failed, 2 the command line was wrong.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "common.h"
#include "help.h"
#include "receive.h"
#include "gateway.h"
#include "values.h"

namespace tolva_cli {
namespace {

// The highest placeholder number of a catalogued text ("%2$d" counts 2).
int placeholder_count(std::string_view format) {
  // Only numbered placeholders count: "%2$d of %1$s" gives 2 whatever their order, while a plain
  // "%d" has no '$' after its digits and leaves the result at 0.
  int highest = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    // "%%" is a literal percent sign. Stepping over both characters keeps the second from being
    // read as the start of a placeholder, as it would be in "%%1$".
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    // j runs ahead over the digits while i stays put, so the outer loop goes on from the next
    // character. For "%12$s" n becomes 1, then 12, and the '$' test accepts it.
    size_t j = i + 1;
    int n = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') n = n * 10 + (format[j++] - '0');
    if (j < format.size() && format[j] == '$') highest = std::max(highest, n);
  }
  return highest;
}

}  // namespace

// tools/tolva/depot_find.cc
CLI::App *add_depot_find(CLI::App *depot);
int run_depot_find();
// tools/tolva/key.cc
CLI::App *add_key_new(CLI::App &app);
// Takes no arguments: by the time main calls it, the parser has stored NAME in the key_args of
// key.cc.
int run_key_new();

// Fills args.arguments into one catalogued text and prints it plainly or as JSON. A wrong number
// of arguments is only noted on stderr and still ends in kOk, whereas a number without a text
// throws Failure.
int explain(const ExplainArgs &args) {
  // The table is indexed without a bounds test here. The number relies on the message_number check
  // that main attaches to N, so another caller would have to check it first.
  const char *format = Tolva2Catalog[args.number];
  if (format == nullptr) throw Failure("message " + std::to_string(args.number) + " has no text");
  rt_StringList texts{};
  // Declared before anything is added, so the list goes to rt_free_generic on each way out, also
  // when a later line throws. It holds a reference, and so releases the list as it stands at the
  // end.
  struct Release {
    rt_StringList &seq;
    ~Release() { rt_free_generic(&seq, &rt_tc_StringList); }
  } release{texts};
  for (const auto &a : args.arguments) {
    // The element type of the list is a C string, so what is added is the pointer: its address and
    // its size, not those of the text it points to.
    char *copy = rt_strdup(a.c_str());
    rt_seq_add(&texts, &copy, sizeof copy);
  }
  RtText text(rt_format_message(format, &texts));
  // The code a message carries, spelled out (an errno, a codec error).
  const std::string reason = code_reason(args.number, args.arguments);
  // For a text with "%1$s" and "%2$d" and one argument the note reads "takes 2 arguments, 1
  // given". It goes to stderr, so the output on stdout stays usable, JSON included.
  const int wanted = placeholder_count(format);
  if (static_cast<size_t>(wanted) != args.arguments.size())
    std::fprintf(stderr, "tolva: note: message %d takes %d argument%s, %zu given\n", args.number,
                 wanted, wanted == 1 ? "" : "s", args.arguments.size());
  if (args.json) {
    // Json is an ordered type: the members are printed in the order they are added here, so moving
    // these lines changes the output.
    Json out;
    out["number"] = args.number;
    out["catalog"] = Tolva2Catalog[0];
    out["format"] = text_to_json(format);
    // Set before the loop so that a call without arguments prints "arguments": [] instead of
    // leaving the member out.
    out["arguments"] = Json::array();
    for (const auto &a : args.arguments) out["arguments"].push_back(text_to_json(a));
    out["text"] = text_to_json(text.get());
    if (!reason.empty()) out["reason"] = reason;
    std::printf("%s\n", json_text(out).c_str());
  } else {
    // As in the tool's error lines: the reason after the text.
    std::printf("%s%s\n", strip_newline(text.get()).c_str(),
                reason.empty() ? "" : (" (" + reason + ")").c_str());
  }
  return kOk;
}

}  // namespace tolva_cli

namespace tolva_cli {
namespace {

// The hint every argument error ends with.
int usage(const std::string &command, const std::string &text) {
  // The status is returned, not passed to exit, so main can write "return usage(...)" and its
  // locals are still destroyed.
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", command.c_str(),
               text.c_str(), command.c_str());
  return kUsage;
}

// The command the parser got to: "tolva depot add".
std::string chosen_command(const CLI::App &app) {
  // Begins with the name given to the root in main, "tolva", which is also the whole result when
  // no command was recognised.
  std::string command = app.get_name();
  for (const CLI::App *at = &app;;) {
    // Without a filter, get_subcommands() gives the subcommands met on this command line, not
    // those that exist. For "tolva depot add" the walk goes from the root to depot, then add, and
    // stops there because nothing follows.
    const auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    command += " " + at->get_name();
  }
  return command;
}

// A descriptor the process has open: progress written to a closed one
// would be lost without a word.
CLI::Validator open_descriptor() {
  // A CLI11 validator accepts by returning an empty string. Anything else is the error text, which
  // reaches the user through the ParseError handler in main.
  return CLI::Validator(
      [](std::string &text) -> std::string {
        int fd = -1;
        try {
          // Throws for a text without a leading number ("abc") as well as for one beyond int
          // ("99999999999"); the handler below answers both in the same way.
          fd = std::stoi(text);
        } catch (const std::exception &) {
          return quote(text) + " is not a descriptor number";
        }
        // F_GETFD changes nothing and fails on a closed descriptor, so "--progress-fd 3" without a
        // "3>file" in the shell is refused before any work begins.
        if (fd < 0 || ::fcntl(fd, F_GETFD) == -1)
          return "descriptor " + text + " is not open";
        return {};
      },
      "FD");
}

// A distribution id that can name a status file.
CLI::Validator distribution_id() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        // The id is judged by the same function that makes the file name, so no second set of
        // rules is kept here. Only whether a name came back matters; the name itself is dropped.
        Pathname name(distid_get_filename(text.c_str()));
        if (name) return {};
        return quote(text) +
               " cannot be a distribution id: it names the receiver's status file, so it must "
               "not be empty, \".\" or \"..\", nor hold \"/\", \"\\\" or a control character";
      },
      "ID");
}

// --work-dir, wherever a command reads the work directory.
void add_work_dir(CLI::App *app, std::string &work_dir) {
  // The option keeps a reference to work_dir, which must therefore outlive the parse. main passes
  // one string for the root and for several commands, so "--work-dir" works before or after the
  // command's name.
  app->add_option("--work-dir", work_dir,
                  "The work directory (default: $ZEL_WORK_DIR, else the temporary directory)");
}

}  // namespace
}  // namespace tolva_cli

int main(int argc, char **argv) {
  using namespace tolva_cli;
  CLI::App app{"Receive distributions, serve and make them, and look into what an endpoint "
               "holds: status files, depots and property files",
               "tolva"};
  app.require_subcommand(1);
  // This flag belongs to the root. The "dist new" and "depot add" commands have a "--version" of
  // their own that takes a value, so after those words the same spelling means something else.
  app.set_version_flag("--version", version_text(), "Print the version and exit");
  app.footer(docs_footer() + "\n");
  // Stays empty unless some --work-dir was given; that is how the code after the parse knows
  // whether to touch the environment.
  std::string work_dir;
  add_work_dir(&app, work_dir);

  // ---- the main jobs: receive, serve, make ----

  ReceiveArgs receive_args;
  auto *receive_cmd = app.add_subcommand(
      "receive", "Fetch a distribution into TARGET, resuming and verifying every segment");
  // Checked by the command itself, with everything else it lacks.
  receive_cmd->add_option("TARGET", receive_args.target,
                          "The directory the segments go to (required)");
  receive_cmd->add_option("--toc", receive_args.toc,
                          "The distribution's toc file (default: the gateway's)");
  receive_cmd->add_option("--id", receive_args.id,
                          "The distribution id (default: the toc file's, or the gateway's)");
  auto *src_socket = receive_cmd->add_option("--socket", receive_args.socket,
                                             "Receive from the gateway listening on this socket");
  auto *src_depot = receive_cmd->add_option("--depot", receive_args.depot,
                                            "Read the segments from this depot directory");
  auto *src_remote = receive_cmd->add_flag(
      "--remote", receive_args.remote, "Read from the depots listed in $PXO_DATDIR/remote.dir");
  auto *src_remote_cd = receive_cmd->add_flag("--remote-cdrom", receive_args.remote_cdrom,
                                              "As --remote, then the CD-ROM roots");
  auto *src_cdrom =
      receive_cmd->add_flag("--cdrom", receive_args.cdrom, "Read from the CD-ROM roots");
  auto *src_files = receive_cmd->add_option("--files", receive_args.files,
                                            "Read these files, one per segment (by base name)");
  auto *src_url = receive_cmd->add_option(
      "--url", receive_args.url, "Fetch over HTTP(S) from this distribution directory's URL");
  // Each pair of sources excludes the other, apart from --url with --depot. So "--socket S
  // --cdrom" is refused by the parser, while "--url U --depot D" passes. A new source option has
  // to join this list, or it could be combined with all the others.
  const std::vector<CLI::Option *> sources = {src_socket, src_depot, src_remote,
                                              src_remote_cd, src_cdrom, src_files, src_url};
  // A depot goes with a URL: what the depot holds comes from there, the rest
  // over HTTP.
  for (auto *a : sources)
    for (auto *b : sources)
      if (a != b && !(a == src_url && b == src_depot) && !(a == src_depot && b == src_url))
        a->excludes(b);
  receive_cmd->add_option("--connections", receive_args.connections,
                          "Files fetched at once over HTTP (default 4)")
      ->check(CLI::Range(1, 64));
  receive_cmd->add_option("--stall-timeout", receive_args.stall_timeout,
                          "Give up and retry an HTTP transfer slower than 1024 bytes per second "
                          "for this many seconds (default 30)")
      ->check(CLI::Range(1, 3600));
  // The check only tests the text and cannot change it: the lambda takes it by const reference,
  // and what is stored is what was typed.
  receive_cmd->add_option("--limit-rate", receive_args.limit_rate,
                          "At most this many bytes per second over HTTP (suffix k or M)")
      ->check([](const std::string &text) {
        return parse_rate(text) ? std::string() : "not a rate: BYTES, BYTESk or BYTESM";
      });
  receive_cmd->add_option("--datdir", receive_args.datdir, "Set PXO_DATDIR (for --remote)");
  receive_cmd->add_option("--cdrom-roots", receive_args.cdrom_roots,
                          "Set TOLVA_CDROM_ROOTS: the CD-ROM roots, ':'-separated");
  receive_cmd->add_option("--trust", receive_args.trust,
                          "Trust the public key in FILE (NAME.pub; repeatable): only distributions "
                          "signed by a trusted key are received");
  receive_cmd->add_option("--trust-dir", receive_args.trust_dir,
                          "Trust every *.pub file of this directory (default: WORK_DIR/trust, when "
                          "it exists)");
  receive_cmd->add_flag("--allow-unsigned", receive_args.allow_unsigned,
                        "Receive a distribution that has no signature although keys are trusted");
  receive_cmd->add_option("--progress-fd", receive_args.progress_fd,
                          "Write machine-readable progress lines to descriptor N (open)")
      ->check(open_descriptor());
  receive_cmd->add_flag("-q,--quiet", receive_args.quiet, "No progress display, no result line");
  add_work_dir(receive_cmd, work_dir);

  auto *gateway = app.add_subcommand("gateway", "A gateway peer for endpoint methods on this machine");
  // Exactly one subcommand must follow, so a bare "tolva gateway" is a parse error. The groups
  // dist, key, depot and props do the same; status does not.
  gateway->require_subcommand(1);
  GatewayArgs gw;
  auto *gateway_serve_cmd = gateway->add_subcommand(
      "serve", "Serve a distribution directory to a method it starts (-- PROGRAM ARGS) or to "
               "methods that connect to --socket");
  gateway_serve_cmd->add_option("DIST", gw.dist, "The distribution directory (tolva dist new)")
      ->required();
  // Positionals are filled in the order they are added, so DIST takes the first word and PROGRAM
  // what follows. The "--" stops option parsing: in "serve D -- prog -x" the "-x" goes to the
  // program instead of being refused as unknown.
  gateway_serve_cmd->add_option("PROGRAM", gw.program,
                                "After --: the endpoint method to start, with its arguments");
  gateway_serve_cmd->add_option("--socket", gw.socket, "Listen on this UNIX socket path");
  // capture_default_str copies the field's present value into the help, so the default is kept in
  // GatewayArgs alone and has to be set before this line runs.
  gateway_serve_cmd->add_option("--block-size", gw.block_size,
                                "Bytes per data block sent and announced for write-back")
      ->capture_default_str();
  gateway_serve_cmd->add_option("--store", gw.store, "Keep written-back data in this directory");
  gateway_serve_cmd->add_flag("--trace", gw.trace, "One line per message on stderr");
  gateway_serve_cmd->add_option("--report", gw.report, "Write the session reports as JSON");
  gateway_serve_cmd->add_option("--max-sessions", gw.max_sessions,
                                "Listening: stop after this many sessions");
  gateway_serve_cmd->add_option("--idle-timeout-ms", gw.idle_timeout_ms,
                                "End a session whose method stays silent this long (0: never)");
  gateway_serve_cmd->add_option("--fail-after-blocks", gw.fail_after_blocks,
                                "Send an error status (5) instead of the next block after N blocks");
  gateway_serve_cmd->add_option("--drop-after-bytes", gw.drop_after_bytes,
                                "Drop the connection after N data bytes of a session");
  gateway_serve_cmd->add_option("--slow-ms", gw.slow_ms, "Wait this long before each block and reply");
  gateway_serve_cmd->add_option("--reject-begin", gw.reject_begin,
                                "Reply -CODE to the announcement of a write-back");
  gateway_serve_cmd->add_option("--reject-block", gw.reject_block,
                                "N:CODE: reply -CODE to the Nth data block of each write-back");
  // Adds further options to the same command and the same gw. A name already used above cannot be
  // used again there: CLI11 throws on a duplicate, and registration runs outside the try blocks
  // below.
  add_gateway_serve_options(gateway_serve_cmd, gw);

  auto *dist = app.add_subcommand("dist", "Make distribution directories for tolva gateway");
  dist->require_subcommand(1);
  DistNewArgs dist_args;
  auto *dist_new_cmd = dist->add_subcommand(
      "new", "Make a distribution directory: a toc with SHA-256 checksums and the data files");
  // DIR has to be added before FILE, since positionals are filled in that order: "dist new out a
  // b" makes "out" from the files "a" and "b".
  dist_new_cmd->add_option("DIR", dist_args.dir, "The directory to make")->required();
  dist_new_cmd->add_option("--id", dist_args.id, "The distribution id")
      ->required()
      ->check(distribution_id());
  dist_new_cmd
      ->add_option("FILE", dist_args.files,
                   "The segments' data, in order: files, and directories taken recursively")
      ->required();
  dist_new_cmd->add_option("--depot", dist_args.depot,
                           "Also make the segments a depot in this directory (linked, not copied)");
  dist_new_cmd->add_flag("-f,--force", dist_args.force, "Replace an existing distribution DIR");
  // The bounds are both int64_t because Range needs one type for the two. 2147483647 is accepted,
  // 2147483648 is not, and neither is 0.
  dist_new_cmd
      ->add_option("--max-segment-bytes", dist_args.max_segment_bytes,
                   "Split larger files into parts of this size")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}));
  // Kept for the needs() calls below: a version or an expiry without --sign is a parse error
  // instead of being ignored.
  auto *sign_opt = dist_new_cmd->add_option("--sign", dist_args.sign,
                                            "Sign the toc with this key (NAME.key): toc.sig");
  // As in depot add, "--version" (the first name) is still read here.
  dist_new_cmd->add_option("--sign-version,--version", dist_args.version,
                           "The signed version (default: one above the last signed)")
      ->check(CLI::PositiveNumber)
      ->needs(sign_opt);
  // No check is attached, so the text reaches dist_new as typed and has to be judged there.
  dist_new_cmd->add_option("--expires", dist_args.expires,
                           "The signature's expiry: 30d, 12h, 90m, 3600s or a UTC date (default 30d)")
      ->needs(sign_opt);
  auto *key_new_cmd = add_key_new(app);

  // ---- looking into an endpoint ----

  StatusArgs status_args;
  // Has no require_subcommand, unlike the other groups: a bare "tolva status" is a command in
  // itself and lists the files.
  auto *status = app.add_subcommand(
      "status", "List the distributions' status files (default directory: <work dir>/mstat)");
  const char *dir_help = "The status directory, or a work directory holding one (mstat)";
  status->add_option("DIR", status_args.dir, dir_help);
  status->add_option("-d,--dir", status_args.dir, dir_help);
  status->add_flag("--json", status_args.json, "Print JSON");
  add_work_dir(status, work_dir);
  // Shares status_args with its parent, so "status -d X show ID" and "status show -d X ID" set the
  // same field. The only positional here is ID, so the directory can be given to show by option
  // alone.
  auto *status_show_cmd = status->add_subcommand("show", "Show the status file(s) of one distribution");
  status_show_cmd->add_option("ID", status_args.id, "The distribution id")->required();
  status_show_cmd->add_option("-d,--dir", status_args.dir, dir_help);
  status_show_cmd->add_flag("--json", status_args.json, "Print JSON");
  add_work_dir(status_show_cmd, work_dir);
  auto *status_clean_cmd = status->add_subcommand(
      "clean", "Remove the status files of finished receives and the open ones they replaced");
  status_clean_cmd->add_option("DIR", status_args.dir, dir_help);
  status_clean_cmd->add_option("-d,--dir", status_args.dir, dir_help);
  status_clean_cmd->add_flag("-n,--dry-run", status_args.dry_run,
                             "Only print what would be removed");
  add_work_dir(status_clean_cmd, work_dir);

  auto *depot = app.add_subcommand("depot", "Keep segments in a depot directory");
  depot->require_subcommand(1);
  DepotAddArgs add_args;
  auto *depot_add_cmd = depot->add_subcommand(
      "add", "Store FILE as a segment: the data file and its depot file NAME.toc");
  depot_add_cmd->add_option("DIR", add_args.dir, "The depot directory")->required();
  depot_add_cmd->add_option("FILE", add_args.file, "The segment's data")->required();
  depot_add_cmd->add_option("--id", add_args.id, "The segment id")->required();
  // "--version" is the old spelling, still read here.
  depot_add_cmd->add_option("--dist-version,--version", add_args.version, "The segment version")
      ->required();
  depot_add_cmd->add_flag("-f,--force", add_args.force,
                          "Replace a different data or depot file, allow a second copy of a segment");
  depot_add_cmd->add_flag("--json", add_args.json, "Print JSON");
  DepotListArgs list_args;
  auto *depot_list_cmd =
      depot->add_subcommand("list", "List the segments a depot holds and whether their data is there");
  depot_list_cmd->add_option("DIR", list_args.dir, "The depot directory")->required();
  depot_list_cmd->add_flag("--json", list_args.json, "Print JSON");
  auto *depot_find_cmd = add_depot_find(depot);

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
  // Two flags for three cases: with neither given both fields stay false, and the input's "layout"
  // gets its say. The exclusion below rules out the fourth, both at once.
  auto *with = props_new_cmd->add_flag("--with-length", new_args.with_length,
                                       "Write a length field first (default: as the input's "
                                       "\"layout\" says, else without)");
  auto *without = props_new_cmd->add_flag("--without-length", new_args.without_length,
                                          "Write no length field");
  with->excludes(without);

  ExplainArgs explain_args;
  auto *explain_cmd =
      app.add_subcommand("explain", "Print catalogued message N with its arguments filled in");
  explain_cmd->add_option("N", explain_args.number, "The message number")
      ->required()
      ->check(message_number(TOLVA_CATALOG_SIZE - 1));
  explain_cmd->add_option("ARG", explain_args.arguments, "The arguments, in number order");
  explain_cmd->add_flag("--json", explain_args.json, "Print JSON");

  HelpArgs help_args;
  auto *help_cmd = app.add_subcommand("help", "Print the help of a command: tolva help depot add");
  help_cmd->add_option("COMMAND", help_args.words, "The command's words");
  help_cmd->add_flag("--man", help_args.man, "Print its manual page (roff)");
  help_cmd->add_flag("--completion", help_args.completion, "Print the bash completion script");
  // For the build, which installs what these write.
  help_cmd->add_option("--man-dir", help_args.man_dir)->group("");
  help_cmd->add_option("--completion-file", help_args.completion_file)->group("");

  try {
    // Fills the argument structs declared above through the references the options hold; no
    // command runs yet.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version arrive as exceptions too, with exit code 0. app.exit prints what they
    // ask for, and they must be let through before the code below treats the rest as errors.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // Asked first because it can name the command in which the word stood; the general message
    // below is used when it finds none.
    if (const auto unknown = unknown_word(app, argc, argv)) {
      // Only the first character decides the wording: "--jsn" is reported as an unknown option,
      // "depto" as an unknown command. The empty test guards the access to word[0].
      const bool option = !unknown->word.empty() && unknown->word[0] == '-';
      return usage(unknown->command,
                   std::string("unknown ") + (option ? "option " : "command ") + quote(unknown->word));
    }
    // Name the command that was being read, so the hint leads to its help.
    return usage(chosen_command(app), e.what());
  }
  // What the parser cannot see: a gateway needs somewhere to serve.
  if (*gateway_serve_cmd && gw.program.empty() && gw.socket.empty())
    return usage(chosen_command(app),
                 "give --socket PATH to wait for methods, or -- PROGRAM ARGS to start one");
  // The commands are not handed work_dir, so the environment carries it. It has to be set before
  // tolva_init and the dispatch, and the 1 lets the option win over an inherited value.
  if (!work_dir.empty()) ::setenv("ZEL_WORK_DIR", work_dir.c_str(), 1);

  try {
    // Inside the try, so that an exception from it becomes an error line and kFailed like one from
    // a command.
    tolva_init();
    if (*receive_cmd) return receive(receive_args);
    if (*gateway_serve_cmd) return gateway_serve(gw);
    if (*dist_new_cmd) return dist_new(dist_args);
    if (*key_new_cmd) return run_key_new();
    // A parsed subcommand marks its parent as parsed too. Both status subcommands must be tested
    // before status itself, or "status show ID" would end in status_list.
    if (*status_show_cmd) return status_show(status_args);
    if (*status_clean_cmd) return status_clean(status_args);
    if (*status) return status_list(status_args);
    if (*depot_add_cmd) return depot_add(add_args);
    if (*depot_list_cmd) return depot_list(list_args);
    if (*depot_find_cmd) return run_depot_find();
    if (*props_show_cmd) return props_show(show_args);
    if (*props_new_cmd) return props_new(new_args);
    if (*explain_cmd) return explain(explain_args);
    if (*help_cmd) return help_command(app, help_args);
  } catch (const UsageError &e) {
    // Handlers are tried in order, so the particular types have to stay above std::exception. This
    // one gives kUsage and the help hint, the two below kFailed.
    return usage(chosen_command(app), e.what());
  } catch (const zel::Exception &e) {
    std::fprintf(stderr, "tolva: %s\n", printable(error_line(e)).c_str());
    return kFailed;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tolva: %s\n", e.what());
    return kFailed;
  }
  // Reached only when no test above matched, as when a command was added to the parser but not to
  // the dispatch. An empty command line does not get here, since require_subcommand makes it a
  // parse error.
  std::fprintf(stderr, "tolva: no command given\n");
  return kUsage;
}
