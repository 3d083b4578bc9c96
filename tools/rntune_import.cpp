// rntune import: a Standard MIDI File and a patch file to a tune block.
#include <cstdio>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_options.h"
#include "rntune_output.h"
#include "rntune_source.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::rntune {

int RunImport(const std::vector<std::string>& args) {
  const CommandLine line = {
      "import", "SONG.mid",
      "Turn a Standard MIDI File into a tune block, with patches from a source's midi lines.",
      {{"Input and output",
        {{"patches", 'p', "SOURCE", "the tune source whose midi lines map MIDI programs to patches (required)"},
         {"output", 'o', "BLOCK", "write the block into BLOCK (required)"}}},
       IncludeGroup()}};
  std::string patches, output;
  tunesrc::CompileOptions options;
  std::vector<std::string> operands;
  const int parsed = ParseCommandLine(
      line, args,
      [&](const std::string& name, const std::string& value) {
        (name == "output" ? output : name == "patches" ? patches : options.include_dirs.emplace_back()) = value;
        return std::string();
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (const int wrong = OneOperand("import", "SONG.mid", operands); wrong >= 0) return wrong;
  if (patches.empty()) return UsageError("import", "no patches given: --patches SOURCE");
  if (output.empty()) return UsageError("import", "no output given: -o BLOCK");
  const std::string midi = operands[0];
  LoadedBlock file;
  const int code = LoadFile(midi, &file);
  if (code >= 0) return code;
  if (const int refused = RefuseIrregularSource(patches); refused >= 0) return refused;
  tunesrc::Compiled mapped;
  tunesrc::Diagnostic diagnostic;
  if (!tunesrc::CompileFile(patches, options, &mapped, &diagnostic)) {
    // As for the main source of build: the tune's error is 1, a file that cannot be read 2.
    std::fprintf(stderr, "%s\n", diagnostic.Format().c_str());
    return diagnostic.unreadable ? kExitUsage : kExitBroken;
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
