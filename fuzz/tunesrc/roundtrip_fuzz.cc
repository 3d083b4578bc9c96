// libFuzzer target over the source writer. A source that compiles (includes off) is written back
// by DecompileTune, and what it writes must compile to the same block bytes. A Standard MIDI File
// (an input that starts "MThd") is imported through a small bank that has a drum kit, and the
// source written for the import must build the imported block byte for byte. An input that reads
// as a block is written as `rntune source` writes it: that may say what no source can (the
// compiler then refuses it), but it must neither crash nor hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tune/block.h"
#include "tune/events.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& written) {
  std::fprintf(stderr, "source writer: %s\n--- the written source:\n%s---\n", what.c_str(), written.c_str());
  __builtin_trap();
}

// Patches that differ, programs mapped one by one and by default, drum keys (two drums on one
// patch, one at a level), and a controller mapped on with its initial value.
const rn::tunesrc::Compiled& Bank() {
  static const rn::tunesrc::Compiled bank = [] {
    static const char kBank[] =
        "patch a\nend\npatch b\n  osc1.wave pulse\n  bend.range 12\nend\npatch c\n  polyphony 1\nend\n"
        "patch kick\nend\npatch hat\n  env1.decay 50ms\nend\n"
        "midi 0 a\nmidi 5 c\nmidi default b\n"
        "midi drum 36 kick G1\nmidi drum 42 hat\nmidi drum 46 hat D4 80%\n"
        "midi controller 93 delay 0\n";
    rn::tunesrc::Compiled c;
    rn::tunesrc::Diagnostic error;
    rn::tunesrc::CompileOptions options;
    options.allow_includes = false;
    if (!rn::tunesrc::CompileText("bank.rtune", kBank, options, &c, &error)) Fail("the bank: " + error.Format(), kBank);
    return c;
  }();
  return bank;
}

// A time signature a MIDI file may hold but no source can say: more than 32 beats, or a bar of
// no whole number of ticks at the division the import chose.
bool UnsayableTime(const rn::tune::Tune& tune) {
  for (const rn::tune::GlobalEvent& g : tune.globals)
    if (g.numerator > 32 || int64_t(tune.tick_division) * 4 * g.numerator % g.denominator != 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rn::tunesrc::CompileOptions options;
  options.allow_includes = false;
  rn::tunesrc::Diagnostic error;
  rn::tune::Block block;
  std::string why;
  if (size >= 4 && std::memcmp(data, "MThd", 4) == 0) {
    rn::tune::Tune imported;
    if (!rn::tunesrc::ImportMidi(data, size, Bank(), &imported, &why) || UnsayableTime(imported)) return 0;
    std::vector<uint8_t> expected;
    if (!rn::tune::WriteBlock(imported, &expected, &why)) Fail("the import cannot be laid out: " + why, "");
    const std::string written = rn::tunesrc::DecompileTune(imported, "fuzz");
    rn::tunesrc::Compiled again;
    if (!rn::tunesrc::CompileText("written.rtune", written, options, &again, &error))
      Fail("the source written for an import does not build: " + error.Format(), written);
    if (again.block != expected) Fail("the source written for an import builds another block", written);
    return 0;
  }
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
