// libFuzzer target over the tune source compiler and the MIDI importer: the first byte picks
// which one reads the rest (odd: a source, even: a MIDI file; the seeds start with 's' and 'd').
// Neither may crash, hang or read outside its input, and a length the source gives in ticks is
// stored as given or refused, never wrapped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tunesrc/lexer.h"
#include "tunesrc/notation.h"
#include "tunesrc/source.h"

namespace {

// The ticks of the source's last top-level `length` line, read with the division and time
// signature in force where it stands; nothing when there is none or it does not read.
std::optional<int64_t> StatedLength(const std::string& text) {
  std::vector<rn::tunesrc::Line> lines;
  std::string why;
  int line = 0, column = 0;
  if (!rn::tunesrc::Lex(text, &lines, &why, &line, &column)) return std::nullopt;
  int64_t division = 96, numerator = 4, denominator = 4;
  std::optional<int64_t> length;
  bool in_block = false;
  for (const rn::tunesrc::Line& l : lines) {
    const rn::tunesrc::Token& head = l.tokens[0];
    if (head.quoted) continue;
    if (in_block) {
      in_block = head.text != "end";
      continue;
    }
    if (head.text == "patch" || head.text == "pattern" || head.text == "section" || head.text == "song" ||
        head.text == "globals") {
      in_block = true;
      continue;
    }
    if (l.tokens.size() != 2) continue;
    const std::string& arg = l.tokens[1].text;
    if (head.text == "division") {
      division = std::strtoll(arg.c_str(), nullptr, 10);
    } else if (head.text == "time" && arg.find('/') != std::string::npos) {
      numerator = std::strtoll(arg.c_str(), nullptr, 10);
      denominator = std::strtoll(arg.c_str() + arg.find('/') + 1, nullptr, 10);
    } else if (head.text == "length" && division > 0 && denominator > 0) {
      int64_t ticks = 0;
      bool tie = false;
      if (rn::tunesrc::ParseDuration(arg, division, division * 4 * numerator / denominator, &ticks, &tie, &why) ==
          rn::tunesrc::DurationStatus::kDuration)
        length = ticks;
    }
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rn::tunesrc::CompileOptions options;
  options.allow_includes = false;  // a fuzzed include could name any file, /dev/zero among them
  options.max_steps = 250000;      // refused sooner: the six tunes take under 100,000
  rn::tunesrc::Compiled compiled;
  rn::tunesrc::Diagnostic error;
  if (data[0] & 1) {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!rn::tunesrc::CompileText("fuzz.rtune", text, options, &compiled, &error)) return 0;
    if (const std::optional<int64_t> length = StatedLength(text))
      if (!compiled.tune.length_ticks || int64_t(*compiled.tune.length_ticks) != *length) __builtin_trap();
    return 0;
  }
  static const std::string kPatches = "patch a\nend\npatch b\n  osc1.wave pulse\nend\nmidi 0 a\nmidi default b\n";
  if (!rn::tunesrc::CompileText("patches.rtune", kPatches, options, &compiled, &error)) __builtin_trap();
  rn::tune::Tune tune;
  std::string why;
  rn::tunesrc::ImportMidi(data + 1, size - 1, compiled, &tune, &why);
  return 0;
}
