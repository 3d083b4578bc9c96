// rntune build, source and params: compiling tune sources, writing a source for a block, and the
// parameter names a source may use.
#include <cstdio>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_options.h"
#include "rntune_output.h"
#include "rntune_source.h"
#include "synth/param_table.h"
#include "tune/events.h"
#include "tunesrc/source.h"

namespace rn::rntune {

namespace {

// Each command gets its own help text for the same --output/-o FILE option.
OptionGroup OutputGroup(const char* help) { return {"Output", {{"output", 'o', "FILE", help}}}; }

}  // namespace

int RunBuild(const std::vector<std::string>& args) {
  const CommandLine line = {"build", "SOURCE",
                            "Compile a tune source (docs/tune-source.md) into a checked tune block.",
                            {OutputGroup("write the block into FILE (required)"), IncludeGroup()}};
  std::string output;
  tunesrc::CompileOptions options;
  std::vector<std::string> operands;
  // A result of 0 or more is the exit code to stop with; a negative result means go on. The
  // callback lets a repeated -o overwrite the earlier one, and treats every other option as one
  // more include directory.
  const int code = ParseCommandLine(
      line, args,
      [&](const std::string& name, const std::string& value) {
        (name == "output" ? output : options.include_dirs.emplace_back()) = value;
        return std::string();
      },
      &operands);
  if (code >= 0) return code;
  if (const int wrong = OneOperand("build", "SOURCE", operands); wrong >= 0) return wrong;
  // The options are rebuilt from the include directories gathered above, so SourceOptions can add
  // the library directories after the user's own.
  options = SourceOptions(options.include_dirs);
  // The check comes after parsing, so -o may appear anywhere on the line.
  if (output.empty()) return UsageError("build", "no output given: -o BLOCK");
  const std::string& source = operands[0];
  if (const int refused = RefuseIrregularSource(source); refused >= 0) return refused;
  tunesrc::Compiled compiled;
  tunesrc::Diagnostic error;
  if (!tunesrc::CompileFile(source, options, &compiled, &error)) {
    std::fprintf(stderr, "%s\n", error.Format().c_str());
    // A file that cannot be read is a usage error; a source that does not compile counts as a
    // broken tune.
    return error.unreadable ? kExitUsage : kExitBroken;
  }
  for (const tunesrc::Diagnostic& w : compiled.warnings) std::fprintf(stderr, "%s: warning: %s\n",
                                                                     w.file.c_str(), w.message.c_str());
  // The source joins the files it included, so the block can overwrite none of them.
  compiled.files.push_back(source);
  if (const int refused = RefuseInputsAsOutputs("build", compiled.files, {output}); refused >= 0) return refused;
  std::string why;
  if (!WriteWholeFile(output, compiled.block, &why)) {
    Complain(why);
    return kExitUsage;
  }
  return kExitFine;
}

int RunSource(const std::vector<std::string>& args) {
  const CommandLine line = {
      "source", "FILE",
      "Print (or write into FILE) a tune source that compiles back to the tune: a block, or a source\n"
      "compiled in memory.",
      {OutputGroup("write the source into FILE instead of standard output"), IncludeGroup()}};
  std::string output;
  std::vector<std::string> include_dirs, operands;
  const int parsed = ParseCommandLine(
      line, args,
      [&](const std::string& name, const std::string& value) {
        (name == "output" ? output : include_dirs.emplace_back()) = value;
        return std::string();
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (const int wrong = OneOperand("source", "FILE", operands); wrong >= 0) return wrong;
  LoadedBlock loaded;
  // LoadTune takes a block, a source or a MIDI file; a code of 0 or more means it has already
  // complained.
  if (const int code = LoadTune(operands[0], include_dirs, &loaded); code >= 0) return code;
  tune::Tune tune;
  std::string error;
  // A block that reads can still fail to decode into a tune, and that counts as broken.
  if (!tune::DecodeBlock(loaded.block, &tune, &error)) {
    Complain(loaded.path + ": " + error);
    return kExitBroken;
  }
  const std::string text = tunesrc::DecompileTune(tune, "Written by rntune source from " + loaded.path);
  // With no -o or with "-", the text goes to standard output, and a failed flush gives the usage
  // exit code.
  if (output.empty() || output == "-") {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitFine : kExitUsage;
  }
  if (const int refused = RefuseInputsAsOutputs("source", loaded.files, {output}); refused >= 0) return refused;
  if (!WriteWholeFile(output, text.data(), text.size(), &error)) {
    Complain(error);
    return kExitUsage;
  }
  return kExitFine;
}

int RunParams(const std::vector<std::string>& args) {
  const CommandLine line = {"params", "", "List the patch and global parameter names of tune sources.", {}};
  std::vector<std::string> operands;
  // The command has no options, so the callback refuses nothing.
  if (const int code = ParseCommandLine(line, args, [](const std::string&, const std::string&) { return std::string(); },
                                        &operands);
      code >= 0)
    return code;
  if (!operands.empty()) return UsageError("params", "takes no FILE, not '" + operands[0] + "'");
  // Each table is printed until the entry whose name is null.
  auto list = [](const char* title, const synth::ParamInfo* table) {
    std::printf("%s\n", title);
    for (const synth::ParamInfo* p = table; p->name != nullptr; ++p) {
      std::string unit = synth::UnitSuffix(p->unit);
      if (p->curve != nullptr) {
        char range[96];
        // When off_byte is 0 or 127, that byte means off, so the range is taken from its neighbour
        // instead; for example, off_byte 0 gives curve(1) .. curve(127).
        const int lo = p->off_byte == 0 ? 1 : 0, hi = p->off_byte == 127 ? 126 : 127;
        std::snprintf(range, sizeof range, "%g .. %g %s", double(p->curve(float(lo))), double(p->curve(float(hi))),
                      unit.c_str());
        unit = range;
      }
      // The choices follow the unit, after "; " only if a unit was printed.
      if (p->choices != nullptr) unit += std::string(unit.empty() ? "" : "; ") + p->choices;
      if (p->off_byte >= 0) unit += "; off";
      if (p->sync_slot >= 0) unit += "; or a note value";
      // The columns are the name (padded to 20), the slot (width 3), the unit or range (padded to
      // 36), and the help text.
      std::printf("  %-20s %3d  %-36s %s\n", p->name, p->slot, unit.c_str(), p->help);
    }
  };
  list("patch parameters (slot)", synth::PatchParams());
  list("global parameters (byte)", synth::GlobalParams());
  return kExitFine;
}

}  // namespace rn::rntune
