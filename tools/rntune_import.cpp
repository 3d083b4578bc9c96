// rntune import: a Standard MIDI File and a patch file to a tune block.
#include <cstdio>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_output.h"
#include "rntune_source.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::rntune {

int RunImport(const std::vector<std::string>& args) {
  std::string midi, patches, output;
  tunesrc::CompileOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) output = args[++i];
    else if (args[i] == "--patches" && i + 1 < args.size()) patches = args[++i];
    else if (args[i] == "-I" && i + 1 < args.size()) options.include_dirs.push_back(args[++i]);
    else if (!args[i].empty() && args[i][0] != '-' && midi.empty()) midi = args[i];
    else midi.clear(), i = args.size();
  }
  if (midi.empty() || patches.empty() || output.empty()) {
    Complain("import takes SONG.mid --patches FILE -o BLOCK [-I DIR]...");
    return kExitUsage;
  }
  LoadedBlock file;
  const int code = LoadFile("import", {midi}, &file);
  if (code >= 0) return code;
  if (const int refused = RefuseIrregularSource(patches); refused >= 0) return refused;
  tunesrc::Compiled mapped;
  tunesrc::Diagnostic diagnostic;
  if (!tunesrc::CompileFile(patches, options, &mapped, &diagnostic)) {
    std::fprintf(stderr, "%s\n", diagnostic.Format().c_str());
    return kExitUsage;
  }
  tune::Tune tune;
  std::string error;
  if (!tunesrc::ImportMidi(file.bytes.data(), file.bytes.size(), mapped, &tune, &error)) {
    Complain(midi + ": " + error);
    return kExitBroken;
  }
  std::vector<uint8_t> block;
  if (!tune::WriteBlock(tune, &block, &error)) {
    Complain("cannot write " + output + ": " + error);
    return kExitUsage;
  }
  std::vector<std::string> inputs = std::move(mapped.files);
  inputs.push_back(midi);
  inputs.push_back(patches);
  if (const int refused = RefuseInputsAsOutputs("import", inputs, {output}); refused >= 0) return refused;
  if (!WriteWholeFile(output, block, &error)) {
    Complain(error);
    return kExitUsage;
  }
  return kExitFine;
}

}  // namespace rn::rntune
