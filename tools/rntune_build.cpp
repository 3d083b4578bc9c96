// rntune build, source and params: compiling tune sources, writing a source for a block, and the
// parameter names a source may use.
#include <cstdio>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_output.h"
#include "rntune_source.h"
#include "synth/param_table.h"
#include "tune/events.h"
#include "tunesrc/source.h"

namespace rn::rntune {

int RunBuild(const std::vector<std::string>& args) {
  std::string source, output;
  tunesrc::CompileOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i] == "-I" && i + 1 < args.size()) {
      options.include_dirs.push_back(args[++i]);
    } else if (!args[i].empty() && args[i][0] != '-' && source.empty()) {
      source = args[i];
    } else {
      Complain("build takes SOURCE -o BLOCK [-I DIR]... (see rntune --help)");
      return kExitUsage;
    }
  }
  if (source.empty() || output.empty()) {
    Complain("build takes SOURCE -o BLOCK [-I DIR]...");
    return kExitUsage;
  }
  if (const int code = RefuseIrregularSource(source); code >= 0) return code;
  tunesrc::Compiled compiled;
  tunesrc::Diagnostic error;
  if (!tunesrc::CompileFile(source, options, &compiled, &error)) {
    std::fprintf(stderr, "%s\n", error.Format().c_str());
    return error.unreadable ? kExitUsage : kExitBroken;
  }
  for (const tunesrc::Diagnostic& w : compiled.warnings) std::fprintf(stderr, "%s: warning: %s\n",
                                                                     w.file.c_str(), w.message.c_str());
  compiled.files.push_back(source);
  if (const int code = RefuseInputsAsOutputs("build", compiled.files, {output}); code >= 0) return code;
  std::string why;
  if (!WriteWholeFile(output, compiled.block, &why)) {
    Complain(why);
    return kExitUsage;
  }
  return kExitFine;
}

int RunSource(const std::vector<std::string>& args) {
  std::vector<std::string> input;
  std::string output;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) output = args[++i];
    else input.push_back(args[i]);
  }
  LoadedBlock loaded;
  const int code = LoadBlock("source", input, &loaded);
  if (code >= 0) return code;
  tune::Tune tune;
  std::string error;
  if (!tune::DecodeBlock(loaded.block, &tune, &error)) {
    Complain(loaded.path + ": " + error);
    return kExitBroken;
  }
  const std::string text = tunesrc::DecompileTune(tune, "Written by rntune source from " + loaded.path);
  if (output.empty()) {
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
  if (!args.empty()) {
    Complain("params takes no arguments");
    return kExitUsage;
  }
  auto list = [](const char* title, const synth::ParamInfo* table) {
    std::printf("%s\n", title);
    for (const synth::ParamInfo* p = table; p->name != nullptr; ++p) {
      std::string unit = synth::UnitSuffix(p->unit);
      if (p->curve != nullptr) {
        char range[96];
        const int lo = p->off_byte == 0 ? 1 : 0, hi = p->off_byte == 127 ? 126 : 127;
        std::snprintf(range, sizeof range, "%g .. %g %s", double(p->curve(float(lo))), double(p->curve(float(hi))),
                      unit.c_str());
        unit = range;
      }
      if (p->choices != nullptr) unit += std::string(unit.empty() ? "" : "; ") + p->choices;
      if (p->off_byte >= 0) unit += "; off";
      if (p->sync_slot >= 0) unit += "; or a note value";
      std::printf("  %-20s %3d  %-36s %s\n", p->name, p->slot, unit.c_str(), p->help);
    }
  };
  list("patch parameters (slot)", synth::PatchParams());
  list("global parameters (byte)", synth::GlobalParams());
  return kExitFine;
}

}  // namespace rn::rntune
