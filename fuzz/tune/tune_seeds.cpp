// Writes the fuzz seed corpus: small blocks from the writer that reach every part of the format,
// and the real tunes' blocks.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "seeds.h"
#include "tune/events.h"
#include "tune/writer.h"

namespace rn::tune {
namespace {

// Two patches, the second with one modulation, and on channel 0 one note with its velocity-0
// release 96 ticks later.
Tune Base() {
  Tune t;
  t.patches.resize(2);
  t.patches[1].modulations = {{1, 2, 3}};
  t.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
  return t;
}

// main writes each Tune with WriteBlock in this order and names it by its index, so any seed the
// writer refuses stops the whole corpus.
std::vector<Tune> Seeds() {
  std::vector<Tune> seeds;
  seeds.push_back(Tune{});
  seeds.push_back(Base());

  Tune t = Base();
  t.globals = {{0, 413793}, {96, 250000, 3, 4, 8}, {96, 600000}};
  // c steps by 3 below 16, which fills channels 0, 3, 6, 9, 12 and 15. Each gets notes that share
  // ticks, programs, pitch bends and the first seven controller lists.
  for (int c = 0; c < 16; c += 3) {
    ChannelEvents& ch = t.channels[c];
    ch.notes = {{0, 60, 100}, {0, 64, 90}, {48, 60, 0}, {48, 64, 0}, {200, 72, 1}};
    ch.programs = {{0, 1}, {0, 0}, {100, 1}};
    ch.pitch_bends = {{1, 0, 64}, {200, 127, 0}};
    for (int k = 0; k < 7; ++k) ch.controllers[k] = {{static_cast<uint32_t>(k), 10}, {150, 5}};
  }
  seeds.push_back(t);

  t = Base();
  // The empty third text makes sure an empty entry is laid out.
  t.texts = {"h @ l oU", "w 3: l d", ""};
  t.channels[15].notes = {{0, 60, 1}, {10, 60, 0}};
  t.channels[15].controllers[3] = {{0, 0}, {5, 2}, {6, 63}};
  t.layout.speech_size = 855;
  t.layout.trailing = {0, 0, 0};
  seeds.push_back(t);

  t = Base();
  t.layout.omit_speech_size = true;
  t.layout.trailing = {1, 2, 3};
  seeds.push_back(t);

  t = Base();
  t.layout.speech_size = 8192;
  seeds.push_back(t);

  t = Base();
  t.layout.empty_speech_block = true;
  seeds.push_back(t);

  t = Base();  // odd but readable patch map: records in reverse order
  // The patches are cleared so that the raw map alone describes the records.
  t.patches.clear();
  std::vector<uint8_t> map = {97, 0, 0, 0, 8, 0, 0, 0};
  map.resize(8 + 86 + 3 + 86, 0);
  map[8 + 85] = 1;
  t.layout.patch_map = map;
  seeds.push_back(t);

  t = Base();  // rule breakers: tick division 0, tempo past its bound, value 200, 300 notes
  // These values break the checker's rules, yet WriteBlock must still lay them out, or main fails.
  t.tick_division = 0;
  t.globals = {{0, 0xFFFFFFFF, 4, 0, 8}};
  t.channels[1].notes.assign(300, NoteEvent{5, 200, 200});
  t.channels[1].programs = {{0, 9}};
  t.global_params.resize(3);
  seeds.push_back(t);

  t = Base();  // ticks up to the end marker
  t.tick_division = 1;
  // With a division of 1, the loop adds 257 notes whose ticks lie exactly kMaxDelta apart, so
  // every gap is the largest a delta may hold. A last note at kNoTick follows.
  for (uint32_t i = 0; i <= 256; ++i) t.channels[2].notes.push_back({i * kMaxDelta, 1, 1});
  t.channels[2].notes.push_back({kNoTick, 1, 1});
  seeds.push_back(t);
  return seeds;
}

}  // namespace
}  // namespace rn::tune

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: fuzz_tune_seeds DIR [TUNES_DIR]\n");
    return 2;
  }
  const auto tunes = rn::tune::Seeds();
  std::vector<rn::fuzz::Seed> seeds;
  std::string error;
  for (size_t i = 0; i < tunes.size(); ++i) {
    std::vector<uint8_t> bytes;
    if (!rn::tune::WriteBlock(tunes[i], &bytes, &error)) {
      std::fprintf(stderr, "fuzz_tune_seeds: seed %zu: %s\n", i, error.c_str());
      return 1;
    }
    seeds.push_back({"seed-" + std::to_string(i) + ".tune", bytes});
  }
  // The real blocks join the same list unprefixed, since this target has no selector byte.
  if (argc == 3 && !rn::fuzz::BlockSeeds(argv[2], &seeds, &error)) {
    std::fprintf(stderr, "fuzz_tune_seeds: %s\n", error.c_str());
    return 1;
  }
  if (!rn::fuzz::WriteSeeds(argv[1], seeds, "", &error)) {
    std::fprintf(stderr, "fuzz_tune_seeds: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
