// libFuzzer target over the tune source compiler and the MIDI importer: the first byte picks
// which one reads the rest. Neither may crash, hang or read outside its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tunesrc/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rn::tunesrc::CompileOptions options;
  options.allow_includes = false;  // a fuzzed include could name any file, /dev/zero among them
  rn::tunesrc::Compiled compiled;
  rn::tunesrc::Diagnostic error;
  if (data[0] & 1) {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    rn::tunesrc::CompileText("fuzz.rtune", text, options, &compiled, &error);
    return 0;
  }
  static const std::string kPatches = "patch a\nend\npatch b\n  osc1.wave pulse\nend\nmidi 0 a\nmidi default b\n";
  if (!rn::tunesrc::CompileText("patches.rtune", kPatches, options, &compiled, &error)) __builtin_trap();
  rn::tune::Tune tune;
  std::string why;
  rn::tunesrc::ImportMidi(data + 1, size - 1, compiled, &tune, &why);
  return 0;
}
