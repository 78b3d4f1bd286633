// tolva help: the help of any command, and the manual pages and the bash
// completion, written from the same command-line definitions as --help.
#include "help.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli.h"
#include "common.h"

namespace tolva_cli {
namespace {

// The commands below app that people see, in the order they were added.
std::vector<const CLI::App *> visible_subcommands(const CLI::App &app) {
  // The filter matters: without one, CLI11 returns just the subcommands parsed on this run. An
  // empty group is how CLI11 marks a command as hidden.
  std::vector<const CLI::App *> out;
  for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
    if (!sub->get_group().empty()) out.push_back(sub);
  return out;
}

// Splits the options into two separate lists. One with both a positional name and flags lands in
// the positional list only, so it is not documented twice.
std::vector<const CLI::Option *> visible_options(const CLI::App &app, bool positional) {
  return app.get_options([positional](const CLI::Option *o) {
    return !o->get_group().empty() && o->get_positional() == positional &&
           (positional || o->nonpositional());
  });
}

// Every command's path below the root, the root first: {"tolva"},
// {"tolva", "depot"}, {"tolva", "depot", "add"} ...
void walk(const CLI::App &app, std::vector<std::string> path,
          std::vector<std::pair<std::vector<std::string>, const CLI::App *>> &out) {
  // path is a copy, so the name pushed here reaches the commands below but not the siblings. The
  // pointers put in out belong to the CLI tree, which must outlive the list.
  path.push_back(app.get_name());
  out.emplace_back(path, &app);
  for (const CLI::App *sub : visible_subcommands(app)) walk(*sub, path, out);
}

std::string joined(const std::vector<std::string> &words, const char *between) {
  std::string out;
  for (const auto &w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

// Text for roff: backslashes doubled, minus signs and leading dots escaped.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is written as \e, which roff prints as its escape character. Testing one input
    // character at a time keeps the backslashes added here from being escaped again.
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // A line that starts with a dot or an apostrophe is a request to roff. The zero-width \& in
  // front makes it text: ".json" becomes "\&.json".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// The value an option takes, as its help names it ("TEXT", "INT"), without
// the check that follows (":INT in [1 - 9]"); empty for a flag.
std::string value_name(const CLI::Option *o) {
  // A type without a colon is kept whole, since find then gives npos and substr takes everything.
  const std::string type = o->get_type_name();
  return type.substr(0, type.find(':'));
}

// Short names come first, each with its dashes put back: "o" and "out" give "-o, --out".
std::string option_names(const CLI::Option *o) {
  std::string names;
  for (const auto &s : o->get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const auto &l : o->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  return names;
}

// Builds the words after the command name. An optional positional FILE that takes many values, on
// a command with options, gives "[OPTIONS] [FILE...]".
std::string synopsis(const CLI::App &app) {
  std::string out;
  if (!visible_options(app, false).empty()) out += "[OPTIONS]";
  for (const CLI::Option *p : visible_options(app, true)) {
    std::string name = p->get_name(true);
    if (p->get_items_expected_max() > 1) name += "...";
    out += (out.empty() ? "" : " ") + (p->get_required() ? name : "[" + name + "]");
  }
  if (!visible_subcommands(app).empty()) out += (out.empty() ? "" : " ") + std::string("COMMAND");
  return out;
}

}  // namespace

// Each section is written only if it has entries, apart from the fixed ones. The title joins path
// with hyphens, as help_command does for the file name, so the references between pages match the
// files written.
std::string man_page(const CLI::App &app, const std::vector<std::string> &path) {
  const std::string title = joined(path, "-");
  std::string upper = title;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out;
  out += ".TH " + roff(upper) + " 1 \"\" \"" + roff(version_text()) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + roff(title) + " \\- " + roff(app.get_description()) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(joined(path, " ")) + "\n" + roff(synopsis(app)) + "\n";
  out += ".SH DESCRIPTION\n" + roff(app.get_description()) + ".\n";
  if (const auto positionals = visible_options(app, true); !positionals.empty()) {
    out += ".SH ARGUMENTS\n";
    for (const CLI::Option *p : positionals)
      out += ".TP\n.I " + roff(p->get_name(true)) + "\n" + roff(p->get_description()) + "\n";
  }
  if (const auto options = visible_options(app, false); !options.empty()) {
    out += ".SH OPTIONS\n";
    for (const CLI::Option *o : options) {
      out += ".TP\n.B " + roff(option_names(o)) + "\n";
      // The entry's line already ends in a newline, so the value goes in one place before it and
      // stays on the same line as the names. Flags have no value name and skip this.
      if (const std::string value = value_name(o); !value.empty())
        out.insert(out.size() - 1, " \" \" \\fI" + roff(value) + "\\fR");
      out += roff(o->get_description());
      if (!o->get_default_str().empty()) out += " (default: " + roff(o->get_default_str()) + ")";
      out += "\n";
    }
  }
  if (const auto subs = visible_subcommands(app); !subs.empty()) {
    out += ".SH COMMANDS\n";
    for (const CLI::App *s : subs) {
      auto sub_path = path;
      sub_path.push_back(s->get_name());
      out += ".TP\n.B " + roff(s->get_name()) + "\n" + roff(s->get_description()) +
             "; see \\fB" + roff(joined(sub_path, "-")) + "\\fR(1).\n";
    }
  }
  out += ".SH SEE ALSO\n";
  // The root's path has one word and so no parent page to point to.
  if (path.size() > 1) {
    auto parent = path;
    parent.pop_back();
    // .BR sets its arguments in bold and roman by turns with no space between, which gives
    // "tolva-depot(1)" with only the name bold.
    out += ".BR " + roff(joined(parent, "-")) + " (1)\n.PP\n";
  }
  out += "The tool is described in tools.md of the Tolva documentation "
         "(share/doc/tolva/docs/tools.md where it is installed).\n";
  return out;
}

// Flattens the command tree into two shell case lists: one recognizes command paths as the line is
// read, the other maps the path found to the words to offer.
std::string bash_completion(const CLI::App &root) {
  std::vector<std::pair<std::vector<std::string>, const CLI::App *>> all;
  walk(root, {}, all);
  std::string known, cases;
  for (const auto &[path, app] : all) {
    // The root's own name is dropped because the script starts reading at word 1. The root's key
    // is therefore empty, which is also the script's path before any command is seen; it stays out
    // of the known list but gets its own case.
    const std::vector<std::string> below(path.begin() + 1, path.end());
    const std::string key = joined(below, " ");
    if (!key.empty()) known += (known.empty() ? "" : "|") + std::string("\"") + key + "\"";
    std::string words;
    for (const CLI::App *s : visible_subcommands(*app)) words += " " + s->get_name();
    for (const CLI::Option *o : visible_options(*app, false)) {
      for (const auto &l : o->get_lnames()) words += " --" + l;
      for (const auto &s : o->get_snames()) words += " -" + s;
    }
    cases += "    \"" + key + "\") words=\"" + words.substr(1) + "\" ;;\n";
  }
  std::string out = "# bash completion for tolva (made by 'tolva help --completion')\n";
  out += "_tolva() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" words i\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    case \"${path:+$path }${COMP_WORDS[i]}\" in\n";
  // The path grows only when the longer path is a known command; other words leave it as it was.
  // For "tolva depot --x add", path becomes "depot", stays so at "--x", then becomes "depot add".
  out += "      " + known + ") path=\"${path:+$path }${COMP_WORDS[i]}\" ;;\n";
  out += "    esac\n  done\n";
  out += "  case \"$path\" in\n" + cases + "  esac\n";
  out += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  // File names are added to the command's words unless the current word starts with a dash, as an
  // argument may be a path.
  out += "  if [[ $cur != -* ]]; then COMPREPLY+=($(compgen -f -- \"$cur\")); fi\n";
  out += "}\ncomplete -o filenames -F _tolva tolva\n";
  return out;
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also sees a write that fails only at that point;
  // left to the destructor, that failure would be lost.
  out.close();
  if (!out) throw Failure("cannot write " + quote(path) + ": " + std::strerror(errno));
}

// Files are written first, and both kinds may be asked for in one run. After that, the completion
// script takes precedence over any words given, and the words choose the command whose page or
// help is printed.
int help_command(const CLI::App &root, const HelpArgs &args) {
  if (!args.completion_file.empty()) write_text(args.completion_file, bash_completion(root));
  if (!args.man_dir.empty()) {
    std::vector<std::pair<std::vector<std::string>, const CLI::App *>> all;
    walk(root, {}, all);
    for (const auto &[path, app] : all)
      write_text(args.man_dir + "/" + joined(path, "-") + ".1", man_page(*app, path));
  }
  // A run that wrote files prints nothing to stdout and ignores the remaining arguments.
  if (!args.completion_file.empty() || !args.man_dir.empty()) return kOk;
  if (args.completion) {
    std::fputs(bash_completion(root).c_str(), stdout);
    return kOk;
  }
  // The command the words name, word by word.
  const CLI::App *at = &root;
  std::vector<std::string> path = {root.get_name()};
  // Each word is looked up only among the children of the command found so far, so order counts.
  // With no words, at stays on the root and its own help is shown.
  for (const std::string &w : args.words) {
    const CLI::App *next = nullptr;
    for (const CLI::App *s : visible_subcommands(*at))
      if (s->get_name() == w) next = s;
    // A hidden command ends up here too, because the search goes through visible_subcommands. path
    // holds just the words matched so far, so the message names the command where the search
    // stopped.
    if (next == nullptr)
      throw UsageError(joined(path, " ") + " has no command " + quote(w));
    at = next;
    path.push_back(w);
  }
  if (args.man) {
    std::fputs(man_page(*at, path).c_str(), stdout);
    return kOk;
  }
  // Through the formatter: App::help would show the command being run (this
  // one) instead.
  std::fputs(at->get_formatter()->make_help(at, joined(path, " "), CLI::AppFormatMode::Normal).c_str(),
             stdout);
  return kOk;
}

}  // namespace tolva_cli
