// libFuzzer target: arbitrary patches, global bytes, texts and MIDI streams, or whole blocks
// through the player; the output must stay finite and under the limiter's ceiling.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "synth/engine.h"
#include "synth/player.h"
#include "tune/block.h"

namespace {

using rn::synth::Engine;
using rn::synth::Limiter;

class FuzzSource : public rn::synth::TuneSource {
 public:
  std::vector<std::vector<uint8_t>> patches;
  std::vector<std::string> texts;
  const uint8_t* Patch(uint32_t program) const override {
    return program < patches.size() ? patches[program].data() : nullptr;
  }
  const char* Text(uint32_t index) const override {
    return index < texts.size() ? texts[index].c_str() : " ";
  }
};

void CheckOutput(const float* out, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(out[i]) || std::fabs(out[i]) > Limiter::kCeiling) __builtin_trap();
}

Engine& SharedEngine() {
  static Engine* engine = new Engine;  // built once: the fuzzer runs many inputs
  return *engine;
}

constexpr uint32_t kMostFrames = 8820;

void FuzzEngine(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto take = [&](size_t n) {
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  };
  if (size < 24) return;
  FuzzSource source;
  const uint8_t* globals = take(22);
  const int patch_count = 1 + data[pos++] % 3;
  for (int i = 0; i < patch_count; ++i) {
    if (pos + 86 > size) return;
    // Two statements: in one, the order of take() and `data + pos` is unspecified (g++ reads
    // `data + pos` first and made an empty record).
    const uint8_t* params = take(85);
    std::vector<uint8_t> rec(params, params + 85);
    const int mods = data[pos++] % 8;
    rec.push_back(static_cast<uint8_t>(mods));
    if (pos + 3 * static_cast<size_t>(mods) > size) return;
    const uint8_t* m = take(3 * static_cast<size_t>(mods));
    rec.insert(rec.end(), m, m + 3 * mods);
    source.patches.push_back(std::move(rec));
  }
  std::string text;
  while (pos < size && data[pos] != 0 && text.size() < 48)
    text.push_back(static_cast<char>(data[pos++]));
  ++pos;
  source.texts = {text, "hE-lo"};

  Engine& engine = SharedEngine();
  engine.Reset(&source, globals, 22);
  std::vector<float> out(2 * 512);
  // The rest is streams: each ends at 0xFD, and the byte after it says how long to render. At
  // most 0.2 s in all: dense voices take six times real time and more under the sanitizers, and an
  // input must stay well within the fuzzer's 5 s.
  uint32_t rendered = 0;
  while (pos < size && rendered < kMostFrames) {
    size_t end = pos;
    while (end < size && data[end] != 0xFD) ++end;
    engine.Midi(data + pos, static_cast<uint32_t>(end - pos));
    const uint32_t frames = end + 1 < size ? 1u + data[end + 1] * 2u : 512u;
    engine.Render(out.data(), frames);
    CheckOutput(out.data(), 2 * frames);
    rendered += frames;
    pos = end + 2;
  }
}

void FuzzBlock(const uint8_t* data, size_t size) {
  rn::tune::Block block;
  std::string error;
  if (!rn::tune::ReadBlock(data, size, &block, &error)) return;
  static rn::synth::Player* player = new rn::synth::Player;
  player->Load(block);
  player->Start();
  // Five renders of 0.05 s, 0.25 s in all (see kMostFrames).
  std::vector<float> out(2 * 2205);
  for (int i = 0; i < 5; ++i) {
    player->Render(out.data(), 2205);
    CheckOutput(out.data(), out.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses: engine fed directly, or a whole block through the player.
  if (data[0] & 1)
    FuzzBlock(data + 1, size - 1);
  else
    FuzzEngine(data + 1, size - 1);
  return 0;
}
