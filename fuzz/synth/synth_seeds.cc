// Writes the synth target's seed corpus from the real tunes: each block whole, for the player
// (first byte odd), and each tune's globals, first patches, first text and first notes fed to the
// engine directly (first byte even), in the layout synth_fuzz.cc reads.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "seeds.h"
#include "tune/block.h"
#include "tune/events.h"

namespace {

// Lays out one input for FuzzEngine from a decoded tune. The leading 0 is the selector byte: it is
// even, so LLVMFuzzerTestOneInput hands the rest to FuzzEngine. The global bytes follow, padded
// with zeros when the tune holds fewer.
std::vector<uint8_t> EngineSeed(const rn::tune::Tune& tune) {
  std::vector<uint8_t> out = {0};
  for (uint32_t i = 0; i < rn::tune::kGlobalParamCount; ++i)
    out.push_back(i < tune.global_params.size() ? tune.global_params[i] : 0);
  // FuzzEngine reads the patch count as 1 + byte % 3, so the count is clamped to 1..3 and stored
  // minus one. For example, 5 patches become 3, stored as 2, which reads back as 1 + 2 % 3 = 3.
  const size_t patches = std::clamp<size_t>(tune.patches.size(), 1, 3);
  out.push_back(uint8_t(patches - 1));
  for (size_t p = 0; p < patches; ++p) {
    // A tune with no patches still gets one default-constructed record, because the layout needs
    // at least one.
    const rn::tune::PatchRecord record = p < tune.patches.size() ? tune.patches[p] : rn::tune::PatchRecord{};
    out.insert(out.end(), record.params.begin(), record.params.end());
    // FuzzEngine reads the modulation count as byte % 8, so at most 7 modulations keep the stored
    // count and the triples that follow in step.
    const size_t mods = std::min<size_t>(record.modulations.size(), 7);
    out.push_back(uint8_t(mods));
    for (size_t m = 0; m < mods; ++m)
      out.insert(out.end(), {record.modulations[m].source, record.modulations[m].amount, record.modulations[m].destination});
  }
  // FuzzEngine stops a text at 48 characters or at a zero byte. The zero pushed after the text
  // ends it there, and FuzzEngine then skips that zero.
  const std::string text = tune.texts.empty() ? "h @ l oU" : tune.texts[0].substr(0, 48);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  // A stream a note event, each rendering 61 frames, starting with every channel's program.
  for (int c = 0; c < rn::tune::kChannelCount; ++c) {
    const rn::tune::ChannelEvents& ch = tune.channels[size_t(c)];
    if (ch.notes.empty()) continue;
    // The program change and controller messages carry no stream end of their own, so they join
    // the channel's first note stream.
    if (!ch.programs.empty()) out.insert(out.end(), {uint8_t(0xC0 | c), ch.programs[0].program});
    // Controller list k goes out as controller number k + 1.
    for (int k = 0; k < rn::tune::kControllerCount; ++k)
      if (!ch.controllers[size_t(k)].empty()) out.insert(out.end(), {uint8_t(0xB0 | c), uint8_t(k + 1), ch.controllers[size_t(k)][0].value});
    for (size_t n = 0; n < std::min<size_t>(ch.notes.size(), 8); ++n) {
      const rn::tune::NoteEvent& e = ch.notes[n];
      // A velocity of 0 becomes a note-off status. The 30 after the stream end renders 1 + 2 * 30
      // = 61 frames in FuzzEngine.
      out.insert(out.end(), {uint8_t((e.velocity ? 0x90 : 0x80) | c), e.note, e.velocity, rn::tune::kStreamEnd, 30});
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_synth_seeds DIR TUNES_DIR\n");
    return 2;
  }
  std::vector<rn::fuzz::Seed> blocks;
  std::string error;
  // Fails when any tune does not compile, so the corpus is never written partly.
  if (!rn::fuzz::BlockSeeds(argv[2], &blocks, &error)) {
    std::fprintf(stderr, "fuzz_synth_seeds: %s\n", error.c_str());
    return 1;
  }
  std::vector<rn::fuzz::Seed> engine;
  for (const rn::fuzz::Seed& s : blocks) {
    rn::tune::Block block;
    rn::tune::Tune tune;
    // Each block is decoded back into a Tune to build its engine twin. A failure here stops the
    // whole run with exit status 1.
    if (!rn::tune::ReadBlock(s.bytes.data(), s.bytes.size(), &block, &error) ||
        !rn::tune::DecodeBlock(block, &tune, &error)) {
      std::fprintf(stderr, "fuzz_synth_seeds: %s: %s\n", s.name.c_str(), error.c_str());
      return 1;
    }
    engine.push_back({"engine-" + s.name, EngineSeed(tune)});
  }
  // Block seeds get the byte 1 in front, an odd selector, so they reach FuzzBlock. Engine seeds
  // already begin with their own 0 byte, and their "engine-" names keep them apart from the blocks
  // in the same directory.
  if (!rn::fuzz::WriteSeeds(argv[1], blocks, std::string(1, '\1'), &error) ||
      !rn::fuzz::WriteSeeds(argv[1], engine, "", &error)) {
    std::fprintf(stderr, "fuzz_synth_seeds: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
