// rntune: inspects tune blocks; dispatches to the subcommand named by the first argument.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_mix.h"
#include "rntune_source.h"
#include "rntune_stats.h"

namespace rn::rntune {
namespace {

// One row per subcommand; a new subcommand is one more file and one more row. Each command's
// options and their help live with the command (rntune CMD --help).
constexpr Command kCommands[] = {
    {"build", "SOURCE -o BLOCK", "compile a tune source into a checked block", RunBuild},
    {"check", "FILE", "print every validity rule a tune breaks", RunCheck},
    {"info", "FILE", "print the figures of a tune", RunInfo},
    {"dump", "FILE", "print one line per moment: its sample frame and its MIDI stream in hex", RunDump},
    {"render", "FILE -o OUT", "play a tune into an audio file (WAV, FLAC, Ogg ...), stems, figures", RunRender},
    {"stats", "AUDIO", "the figures, targets and spectrogram of an audio file", RunStats},
    {"mix", "FILE", "show a mix against its targets; --across compares tunes", RunMix},
    {"watch", "SOURCE", "play a source through the audio device, again at every saved change", RunWatch},
    {"source", "FILE", "write a tune source that compiles back to the tune", RunSource},
    {"import", "SONG.mid", "turn a Standard MIDI File into a tune block", RunImport},
    {"params", "", "list the patch and global parameter names", RunParams},
};

void PrintUsage(FILE* out) {
  std::fprintf(out, "Usage: rntune COMMAND [OPTION]... [FILE]...\n       rntune --help | --version\n\n"
                    "Commands (FILE: a tune block, or a tune source: a name ending in .rtune, or any text):\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-7s %-16s %s\n", c.name, c.arguments, c.summary);
  std::fprintf(out,
               "\n'rntune COMMAND --help' lists the options of a command.\n"
               "\nExit status (every command):\n"
               "  0  success\n"
               "  1  the tune breaks a rule (a source error, in the main file or one it includes or\n"
               "     takes patches from), or a --check target fails\n"
               "  2  a usage error, or a file that cannot be read or written\n");
}

int Main(int argc, char** argv) {
  // Past the file size limit (ulimit -f) a write fails with EFBIG instead of the signal ending the
  // program: the output's temporary is removed and the reason said, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "rntune: no command given\nTry 'rntune --help' for more information.\n");
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return kExitFine;
  }
  if (name == "--version") {
    std::printf("rntune %s\n", RAVELNOTE_VERSION);
    return kExitFine;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : kCommands)
    if (name == c.name) return c.run(args);
  std::fprintf(stderr, "rntune: unknown command '%s'\nTry 'rntune --help' for more information.\n", name.c_str());
  return kExitUsage;
}

}  // namespace
}  // namespace rn::rntune

int main(int argc, char** argv) {
  return rn::rntune::Main(argc, argv);
}
