// rntune dump: one line per moment, its absolute sample frame and its stream in hex.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "rntune.h"
#include "rntune_options.h"
#include "tune/sequencer.h"

namespace rn::rntune {

// The line form is fixed, other tools compare against it: "<frame> <hex> <hex> ... fd".
int RunDump(const std::vector<std::string>& args) {
  const CommandLine command_line = {
      "dump", "FILE",
      "Print one line per moment of a tune: its sample frame and its MIDI stream in hex\n"
      "(\"<frame> <hex> ... fd\"). A tune source (.rtune) is compiled in memory first.",
      {IncludeGroup()}};
  std::string path;
  std::vector<std::string> include_dirs;
  if (const int code = ParseTuneCommand(command_line, args, &path, &include_dirs); code >= 0) return code;
  LoadedBlock loaded;
  if (const int code = LoadTune(path, include_dirs, &loaded); code >= 0) return code;
  auto sequencer = std::make_unique<tune::Sequencer>();
  sequencer->Start(loaded.block);
  tune::Moment m;
  std::string line;
  while (sequencer->Next(&m)) {
    line = std::to_string(m.frame);
    for (uint32_t i = 0; i < m.size; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", m.bytes[i]);
      line += hex;
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
  }
  if (std::fflush(stdout) != 0) {
    Complain("cannot write the dump");
    return kExitUsage;
  }
  return ExitCodeAfterCheck(loaded);
}

}  // namespace rn::rntune
