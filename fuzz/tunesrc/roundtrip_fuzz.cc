// libFuzzer target over the source writer. A source that compiles (includes off) is written back
// by DecompileTune, and what it writes must compile to the same block bytes. An input that reads
// as a block is written as `rntune source` writes it: that may say what no source can (the
// compiler then refuses it), but it must neither crash nor hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tune/block.h"
#include "tune/events.h"
#include "tunesrc/source.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& written) {
  std::fprintf(stderr, "source writer: %s\n--- the written source:\n%s---\n", what.c_str(), written.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rn::tunesrc::CompileOptions options;
  options.allow_includes = false;
  rn::tunesrc::Diagnostic error;
  rn::tune::Block block;
  std::string why;
  if (rn::tune::ReadBlock(data, size, &block, &why)) {
    rn::tune::Tune tune;
    if (!rn::tune::DecodeBlock(block, &tune, &why)) return 0;
    rn::tunesrc::Compiled compiled;
    rn::tunesrc::CompileText("written.rtune", rn::tunesrc::DecompileTune(tune, "fuzz"), options, &compiled, &error);
    return 0;
  }
  // A small budget answers fast; the written source, which spells out every repeat, gets the
  // ordinary one.
  options.max_steps = 250000;
  const std::string text(reinterpret_cast<const char*>(data), size);
  rn::tunesrc::Compiled first;
  if (!rn::tunesrc::CompileText("fuzz.rtune", text, options, &first, &error)) return 0;
  const std::string written = rn::tunesrc::DecompileTune(first.tune, "fuzz");
  options.max_steps = rn::tunesrc::kMaxExpansionSteps;
  rn::tunesrc::Compiled second;
  if (!rn::tunesrc::CompileText("written.rtune", written, options, &second, &error))
    Fail("the written source does not build: " + error.Format(), written);
  if (second.block != first.block) Fail("the written source builds another block", written);
  return 0;
}
