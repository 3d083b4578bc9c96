// rntune check: prints every finding of the checker, one a line.
#include <cstdio>

#include "rntune.h"
#include "tune/checker.h"
#include "tune/events.h"
#include "tunesrc/source.h"

namespace rn::rntune {

int RunCheck(const std::vector<std::string>& args) {
  LoadedBlock loaded;
  const int code = LoadFile("check", args, &loaded);
  if (code >= 0) return code;
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  for (const tune::Finding& f : findings) {
    std::printf("%s: %s\n", loaded.path.c_str(), tune::FormatFinding(f).c_str());
  }
  // Warnings on stderr, not breaches: a played patch with a bipolar slot at 0.
  tune::Block block;
  tune::Tune decoded;
  std::string error;
  if (tune::ReadBlock(loaded.bytes.data(), loaded.bytes.size(), &block, &error) &&
      tune::DecodeBlock(block, &decoded, &error))
    for (const std::string& w : tunesrc::PatchWarnings(decoded))
      Complain(loaded.path + ": warning: " + w);
  if (findings.empty()) return kExitFine;
  std::fprintf(stderr, "rntune: %s: %zu finding%s\n", loaded.path.c_str(), findings.size(),
               findings.size() == 1 ? "" : "s");
  return kExitBroken;
}

}  // namespace rn::rntune
