// rntune check: prints every finding of the checker, one a line.
#include <cstdio>

#include "rntune.h"
#include "tune/checker.h"

namespace rn::rntune {

int RunCheck(const std::vector<std::string>& args) {
  LoadedBlock loaded;
  const int code = LoadFile("check", args, &loaded);
  if (code >= 0) return code;
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  for (const tune::Finding& f : findings) {
    std::printf("%s: %s\n", loaded.path.c_str(), tune::FormatFinding(f).c_str());
  }
  if (findings.empty()) return kExitFine;
  std::fprintf(stderr, "rntune: %s: %zu finding%s\n", loaded.path.c_str(), findings.size(),
               findings.size() == 1 ? "" : "s");
  return kExitBroken;
}

}  // namespace rn::rntune
