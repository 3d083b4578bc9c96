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
        {{"patches", 'p', "SOURCE", "a tune source whose midi lines map MIDI programs, drum keys and controllers to patches, laid over the General MIDI bank (lib/gm.rtune)"},
         {"output", 'o', "BLOCK", "write the block into BLOCK (required)"}}},
       IncludeGroup()}};
  // Any option that is neither output nor patches is taken as an include directory and appended,
  // so -I may be given many times; the empty string returned accepts each value.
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
  // A non-negative result is the exit status of a run that stops here, such as one for --help or a
  // bad option; a negative one lets the import go on.
  if (parsed >= 0) return parsed;
  if (const int wrong = OneOperand("import", "SONG.mid", operands); wrong >= 0) return wrong;
  // The compile options are rebuilt from the collected include directories alone.
  options = SourceOptions(options.include_dirs);
  // The output is checked only after the operand, so a missing SONG.mid is reported first.
  if (output.empty()) return UsageError("import", "no output given: -o BLOCK");
  const std::string midi = operands[0];
  LoadedBlock file;
  const int code = LoadFile(midi, &file);
  if (code >= 0) return code;
  if (!patches.empty())
    if (const int refused = RefuseIrregularSource(patches); refused >= 0) return refused;
  tune::Tune tune;
  std::vector<std::string> inputs;
  // The tune is filled from the MIDI bytes and the patch source, and inputs receives the files
  // this step read.
  if (const int imported = ImportMidiFile(midi, file.bytes, patches, options, true, &tune, &inputs); imported >= 0)
    return imported;
  std::string error;
  std::vector<uint8_t> block;
  // The block is encoded in memory first, so nothing touches the output when encoding fails.
  if (!tune::WriteBlock(tune, &block, &error)) {
    Complain("cannot write " + output + ": " + error);
    return kExitUsage;
  }
  // The MIDI file and the patch source join the inputs, so the check below refuses an output path
  // that names any file this import read.
  inputs.push_back(midi);
  if (!patches.empty()) inputs.push_back(patches);
  if (const int refused = RefuseInputsAsOutputs("import", inputs, {output}); refused >= 0) return refused;
  if (!WriteWholeFile(output, block, &error)) {
    Complain(error);
    return kExitUsage;
  }
  return kExitFine;
}

}  // namespace rn::rntune
