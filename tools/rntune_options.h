// rntune: one command line parser for every subcommand (glibc's getopt_long), and the help text
// drawn from the same table, so that what --help lists is what the parser takes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace rn::rntune {

struct Option {
  const char* long_name;  // "output": --output=FILE, --output FILE
  char short_name;        // 'o': -oFILE, -o FILE; 0 for none
  const char* value;      // the value's name in the help ("FILE"), or nullptr for a switch
  const char* help;       // one line
};

struct OptionGroup {
  const char* title;  // "Output"
  std::vector<Option> options;
};

struct CommandLine {
  const char* name;      // "render"
  const char* operands;  // "FILE" as the usage line shows it
  const char* summary;   // a sentence or two under the usage line
  std::vector<OptionGroup> groups;
};

// Called once per option given, in order, with its long name and its value ("" for a switch).
// Returns "" to go on, or why the value is unusable (said as a usage error).
using TakeOption = std::function<std::string(const std::string& name, const std::string& value)>;

// Parses `args` (the words after the subcommand) against `line`: options and operands may come in
// any order, "--" ends the options, and --help (or -h) anywhere prints the help and nothing else.
// Returns -1 to go on with the operands in *operands; otherwise the exit code, after printing the
// help (0) or a usage error (2).
int ParseCommandLine(const CommandLine& line, const std::vector<std::string>& args,
                     const TakeOption& take, std::vector<std::string>* operands);

// Prints the help of one subcommand on stdout.
void PrintCommandHelp(const CommandLine& line);

// A usage error: "rntune CMD: WHY" and "Try 'rntune CMD --help' for more information." on stderr.
// Returns the exit code for it (2).
int UsageError(const char* command, const std::string& why);

// The option groups that several commands share.
OptionGroup IncludeGroup();  // -I DIR

// Returns -1 when there is exactly one operand, else the usage error's exit code.
int OneOperand(const char* command, const char* what, const std::vector<std::string>& operands);

// The command line of a command that takes one tune and the include folders (-I) only.
int ParseTuneCommand(const CommandLine& line, const std::vector<std::string>& args,
                     std::string* path, std::vector<std::string>* include_dirs);

}  // namespace rn::rntune
