// rntune check: prints every finding of the checker, one a line.
#include <cstdio>

#include "rntune.h"
#include "rntune_options.h"
#include "tune/checker.h"
#include "tune/events.h"
#include "tunesrc/source.h"

namespace rn::rntune {

int RunCheck(const std::vector<std::string>& args) {
  const CommandLine line = {
      "check", "FILE",
      "Print every validity rule that a tune block breaks, one a line; a tune source (.rtune) is compiled\n"
      "in memory first, and its errors are given at their file:line:column.",
      {IncludeGroup()}};
  std::string path;
  std::vector<std::string> include_dirs;
  if (const int code = ParseTuneCommand(line, args, &path, &include_dirs); code >= 0) return code;
  LoadedBlock loaded;
  if (const int code = LoadTune(path, include_dirs, &loaded, /*read_block=*/false); code >= 0) return code;
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  // Where a finding names a tick, it says the bar and beat too.
  tune::Block block;
  tune::Tune decoded;
  std::string error;
  const bool decodes = tune::ReadBlock(loaded.bytes.data(), loaded.bytes.size(), &block, &error) &&
                       tune::DecodeBlock(block, &decoded, &error);
  for (const tune::Finding& f : findings) {
    std::string text = tune::FormatFinding(f);
    if (decodes) text = WithMusicalTimes(decoded, text);
    std::printf("%s: %s\n", loaded.path.c_str(), text.c_str());
  }
  // Warnings on stderr, not breaches: a played patch with a bipolar slot at 0.
  if (decodes)
    for (const std::string& w : tunesrc::PatchWarnings(decoded)) Complain(loaded.path + ": warning: " + w);
  if (findings.empty()) return kExitFine;
  std::fprintf(stderr, "rntune: %s: %zu finding%s\n", loaded.path.c_str(), findings.size(),
               findings.size() == 1 ? "" : "s");
  return kExitBroken;
}

}  // namespace rn::rntune
