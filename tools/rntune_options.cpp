// rntune: the subcommands' command lines through getopt_long, and their help from the same table.
#include "rntune_options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "rntune.h"

namespace rn::rntune {
namespace {

// getopt_long's value for an option without a short name: past every character.
constexpr int kLongOnly = 256;

// "-o, --output=FILE" as the help's left column shows it.
std::string Spelling(const Option& o) {
  // Four spaces take the width of "-x, ", so long-only options line up with the rest.
  std::string text = o.short_name != 0 ? std::string("-") + o.short_name + ", " : "    ";
  text += std::string("--") + o.long_name;
  if (o.value != nullptr) text += std::string("=") + o.value;
  return text;
}

// Only words before "--" count, so a "--help" after it stays an operand.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

// Always returns kExitUsage, so callers can return its result directly.
int UsageError(const char* command, const std::string& why) {
  std::fprintf(stderr, "rntune %s: %s\nTry 'rntune %s --help' for more information.\n", command,
               why.c_str(), command);
  return kExitUsage;
}

// The left column is padded to the widest spelling, the help line included, so every help text
// starts in one column.
void PrintCommandHelp(const CommandLine& line) {
  std::string text = std::string("Usage: rntune ") + line.name;
  if (!line.groups.empty()) text += " [OPTION]...";
  // An empty operands string means the command takes none.
  if (*line.operands != 0) text += std::string(" ") + line.operands;
  text += "\n" + std::string(line.summary) + "\n";
  size_t width = 0;
  for (const OptionGroup& g : line.groups)
    for (const Option& o : g.options) width = std::max(width, Spelling(o).size());
  for (const OptionGroup& g : line.groups) {
    text += "\n" + std::string(g.title) + ":\n";
    for (const Option& o : g.options) {
      std::string left = Spelling(o);
      left.resize(width, ' ');
      text += "  " + left + "  " + o.help + "\n";
    }
  }
  std::string help = "-h, --help";
  help.resize(std::max(width, help.size()), ' ');
  text += "\n  " + help + "  print this help and exit\n";
  text +=
      "\nExit status: 0 success, 1 the tune breaks a rule or a check fails, 2 a usage or file "
      "error.\n";
  std::fputs(text.c_str(), stdout);
}

// Returns -1 when the caller should go on with the operands; otherwise the exit code to return:
// kExitFine after help, kExitUsage for any error, including one that `take` reports.
int ParseCommandLine(const CommandLine& line, const std::vector<std::string>& args,
                     const TakeOption& take, std::vector<std::string>* operands) {
  if (AsksForHelp(args)) {
    PrintCommandHelp(line);
    return kExitFine;
  }
  std::vector<const Option*> table;
  std::vector<option> longs;
  // ':' first: a missing value is told apart from an unknown option. Operands may stand anywhere
  // among the options (getopt moves them to the end).
  std::string shorts = ":";
  for (const OptionGroup& g : line.groups)
    for (const Option& o : g.options) {
      // A long-only option gets 256 plus its index in `table`, so its id maps back to it below.
      const int id = o.short_name != 0 ? o.short_name : kLongOnly + int(table.size());
      longs.push_back(
          {o.long_name, o.value != nullptr ? required_argument : no_argument, nullptr, id});
      if (o.short_name != 0)
        shorts += std::string(1, o.short_name) + (o.value != nullptr ? ":" : "");
      table.push_back(&o);
    }
  // getopt_long needs an all-zero entry to end the table.
  longs.push_back({nullptr, 0, nullptr, 0});

  std::string command = std::string("rntune ") + line.name;
  // The words are copied so their data() gives the writable char* that getopt wants without
  // touching `args`; `words` and `command` must outlive the loop.
  std::vector<char*> argv = {command.data()};
  std::vector<std::string> words = args;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = int(argv.size()) - 1;

  // opterr 0 silences getopt's own messages; optind 0 makes glibc reinitialise, so a second parse
  // starts afresh.
  opterr = 0;
  optind = 0;  // glibc: start afresh
  operands->clear();
  for (;;) {
    // Before the first call optind is 0, but the first word to read is at index 1.
    const int before = optind == 0 ? 1 : optind;
    const int id = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
    if (id == -1) break;
    // The word that getopt has just read, as the user wrote it.
    const std::string word = before < argc ? argv[size_t(before)] : "";
    if (id == '?') {
      // A nonzero optopt below 256 is an unknown short option; anything else is an unknown or
      // ambiguous long one.
      if (optopt != 0 && optopt < kLongOnly)
        return UsageError(line.name, std::string("unknown option -") + char(optopt));
      const std::string spelled = argv[size_t(optind - 1)];
      const std::string name = spelled.substr(0, spelled.find('='));
      // getopt_long takes a prefix of one long name; of several, it takes none.
      std::string matches;
      for (const Option* o : table)
        if (name.size() > 2 && std::string("--").append(o->long_name).rfind(name, 0) == 0)
          matches += std::string(matches.empty() ? "" : ", ") + "--" + o->long_name;
      // A comma means more than one long name starts with what was typed.
      if (matches.find(',') != std::string::npos)
        return UsageError(line.name, "ambiguous option " + name + " (" + matches + ")");
      return UsageError(line.name, "unknown option " + name);
    }
    if (id == ':') {
      std::string name = optopt != 0 && optopt < kLongOnly ? std::string("-") + char(optopt)
                                                           : std::string(argv[size_t(optind - 1)]);
      return UsageError(line.name, name + " needs a value");
    }
    const Option* o = nullptr;
    for (size_t k = 0; k < table.size(); ++k)
      if ((table[k]->short_name != 0 && table[k]->short_name == id) ||
          (table[k]->short_name == 0 && id == kLongOnly + int(k)))
        o = table[k];
    // Reached only when getopt returns an id that no entry of the table holds.
    if (o == nullptr) return UsageError(line.name, "unknown option " + word);
    const std::string why =
        take(o->long_name, o->value != nullptr && optarg != nullptr ? optarg : "");
    if (!why.empty()) return UsageError(line.name, why);
  }
  // getopt has moved the operands to the end, and optind points at the first of them.
  for (int i = optind; i < argc; ++i) operands->push_back(argv[size_t(i)]);
  return -1;
}

OptionGroup IncludeGroup() {
  return {"Sources",
          {{"include", 'I', "DIR", "look for included files in DIR too (may be given again)"}}};
}

// Returns -1 when exactly one operand is given, else the usage error's exit code.
int OneOperand(const char* command, const char* what, const std::vector<std::string>& operands) {
  if (operands.empty()) return UsageError(command, std::string("no ") + what + " given");
  if (operands.size() > 1)
    return UsageError(command, std::string("one ") + what + " only, not '" + operands[1] + "' too");
  return -1;
}

int ParseTuneCommand(const CommandLine& line, const std::vector<std::string>& args,
                     std::string* path, std::vector<std::string>* include_dirs) {
  std::vector<std::string> operands;
  const int code = ParseCommandLine(
      line, args,
      [&](const std::string&, const std::string& value) {
        // The long name is ignored, since -I is the only option a tune command's line is expected
        // to hold.
        include_dirs->push_back(value);  // -I, the only option
        return std::string();
      },
      &operands);
  if (code >= 0) return code;
  if (const int wrong = OneOperand(line.name, "FILE", operands); wrong >= 0) return wrong;
  *path = operands[0];
  return -1;
}

}  // namespace rn::rntune
