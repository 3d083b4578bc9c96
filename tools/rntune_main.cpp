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

// One row per subcommand; a new subcommand is one more file and one more row.
constexpr Command kCommands[] = {
    {"info", "FILE", "print the figures of one tune block", RunInfo},
    {"check", "FILE", "print every validity rule the block breaks", RunCheck},
    {"dump", "FILE", "print one line per moment: its sample frame and its MIDI stream in hex",
     RunDump},
    {"render",
     "FILE [-o OUT.wav] [--seconds N | --to T] [--from T] [--solo CH,..] [--mute CH,..] "
     "[--stems DIR] [--stats] [--check [--length T]] [--png FILE] [--force] [-I DIR]",
     "play a block or a .rtune source into a 16-bit WAV file, to its end unless --seconds or --to "
     "(T: seconds or m:ss) ends it; --from/--to write a section, --solo/--mute pick channels 1-16, "
     "--stems writes a float WAV per channel and one for the effects, --stats prints the figures, "
     "--check tests them against a finished tune's targets (exit 1 when one fails), --png draws a "
     "spectrogram, --force plays a block that breaks a rule (docs/tune-source.md)",
     RunRender},
    {"stats", "WAV [--check [--length T]] [--png FILE]",
     "the figures of --stats, the targets of --check and the picture of --png, for a 44.1 kHz "
     "stereo WAV file (the heard length counts no events)",
     RunStats},
    {"mix", "FILE [--from T] [--to T] [--check] [-I DIR] | --across FILE... [-I DIR]",
     "show a mix: octave balance against a corridor, sub, each channel at its hits, the singer against the "
     "band, left/right and sections (docs/mixing.md); --check exits 1 when a target fails; --across lists "
     "the chord progressions and drum bars that tunes share",
     RunMix},
    {"watch", "SOURCE [--from BAR] [-I DIR]",
     "build the source and play it through the audio device from bar BAR; every saved change to "
     "the source or a file it includes plays again at once; Ctrl+C ends it",
     RunWatch},
    {"build", "SOURCE -o BLOCK [-I DIR]...",
     "compile a tune source (docs/tune-source.md) into a checked block", RunBuild},
    {"source", "FILE [-o SOURCE]", "print (or write into SOURCE) a tune source that compiles back to the block",
     RunSource},
    {"import", "SONG.mid --patches FILE -o BLOCK [-I DIR]...",
     "turn a Standard MIDI File into a tune block, with patches from a source's midi lines", RunImport},
    {"params", "", "list the patch and global parameter names of tune sources", RunParams},
};

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: rntune COMMAND [ARGS]\n       rntune --help | --version\n\ncommands:\n");
  for (const Command& c : kCommands) {
    std::fprintf(out, "  %-6s %-6s %s\n", c.name, c.arguments, c.summary);
  }
  std::fprintf(out,
               "\nexit status: 0 fine, 1 the file breaks a rule of the format (or a --check target fails), "
               "2 unusable arguments or unreadable file\n");
}

int Main(int argc, char** argv) {
  // Past the file size limit (ulimit -f) a write fails with EFBIG instead of the signal ending the
  // program: the output's temporary is removed and the reason said, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) {
    PrintUsage(stderr);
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
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      std::printf("usage: rntune %s %s\n%s\n", c.name, c.arguments, c.summary);
      return kExitFine;
    }
    return c.run(args);
  }
  Complain("unknown command '" + name + "'");
  PrintUsage(stderr);
  return kExitUsage;
}

}  // namespace
}  // namespace rn::rntune

int main(int argc, char** argv) {
  return rn::rntune::Main(argc, argv);
}
