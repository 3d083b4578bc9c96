// Decoder: reads a block's lists, patches and texts back into a Tune.
#include "tune/events.h"

#include <cstdint>
#include <string>
#include <vector>

#include "tune/list_walk.h"

namespace rn::tune {
namespace {

// Turns a read Block back into a Tune of decoded events, parameter bytes, patches and texts,
// together with the layout details needed to reproduce the same bytes. DecodeList walks one list
// and hands each event's tick and values to a callback. DecodePatches parses the patch map only
// when it is in the writer's own arrangement; otherwise the raw map is kept. DecodeBlock builds
// the Tune locally and stores it only when every list decodes.
constexpr uint64_t kLargestTick = 0xFFFFFFFFu;

// Runs `add(tick, values)` for every event; false when a tick does not fit in 32 bits.
template <typename Add>
bool DecodeList(const EventList& list, int value_planes, const std::string& what,
                std::string* error, Add&& add) {
  bool ok = true;
  internal::WalkList(list, value_planes, [&](uint32_t index, uint64_t tick, const uint8_t* v) {
    // The limit is inclusive: a tick of exactly 4,294,967,295 decodes here, although the checker's
    // rule 6 reports it.
    if (tick > kLargestTick) {
      if (error != nullptr) {
        *error = what + ": event " + std::to_string(index) + " falls on tick " +
                 std::to_string(tick) + ", past 32 bits";
      }
      ok = false;
      // Returning false stops the walk, so only the first overflowing event is reported.
      return false;
    }
    add(static_cast<uint32_t>(tick), v);
    return true;
  });
  return ok;
}

// True when the patch map is a table followed at once by its records, in program order, with
// the last record ending at the end of the map: the writer's own layout.
bool DecodePatches(const Block& block, std::vector<PatchRecord>* patches) {
  // An empty map decodes as no patches; a non-empty map with no table entries cannot be in the
  // writer's layout.
  if (block.patch_map_size == 0) return true;
  if (block.patch_count == 0) return false;
  // The first record must begin right after the table and each later one right after the previous
  // record. For two programs, the first with K of 1, the entries must read 8 and 97; if the second
  // has K of 0, the map must be 183 bytes.
  uint32_t expected = 4 * block.patch_count;
  for (uint32_t p = 0; p < block.patch_count; ++p) {
    if (LoadU32(block.patch_map + 4 * static_cast<size_t>(p)) != expected) return false;
    const uint8_t* record = block.Patch(p);
    if (record == nullptr) return false;
    PatchRecord patch;
    for (uint32_t i = 0; i < kPatchParamCount; ++i) patch.params[i] = record[i];
    const uint32_t k = record[kPatchParamCount];
    for (uint32_t m = 0; m < k; ++m) {
      const uint8_t* entry = record + kPatchRecordBase + kModulationSize * m;
      patch.modulations.push_back({entry[0], entry[1], entry[2]});
    }
    expected += kPatchRecordBase + kModulationSize * k;
    patches->push_back(std::move(patch));
  }
  // Extra bytes after the last record also fail this test, so the raw map is kept instead.
  return expected == block.patch_map_size;
}

}  // namespace

bool DecodeBlock(const Block& block, Tune* tune, std::string* error) {
  Tune t;
  t.tick_division = block.tick_division;
  t.length_ticks = block.length_ticks;

  uint32_t g = 0;
  // g counts events in walk order, so it indexes Tempo and TimeSignature for the same event.
  bool ok = DecodeList(block.globals, 0, "global list", error, [&](uint32_t tick, const uint8_t*) {
    GlobalEvent e;
    e.tick = tick;
    e.tempo = block.Tempo(g);
    e.numerator = block.TimeSignature(0, g);
    e.denominator = block.TimeSignature(1, g);
    e.third = block.TimeSignature(2, g);
    t.globals.push_back(e);
    ++g;
  });
  // The `ok` condition stops at the first failing list and leaves that list's message in *error.
  for (int c = 0; c < kChannelCount && ok; ++c) {
    const Channel& ch = block.channels[c];
    ChannelEvents& out = t.channels[c];
    const std::string name = "channel " + std::to_string(c + 1);
    ok = DecodeList(ch.notes, 2, name + " note list", error,
                    [&](uint32_t tick, const uint8_t* v) {
                      out.notes.push_back({tick, v[0], v[1]});
                    }) &&
         DecodeList(ch.programs, 1, name + " program list", error,
                    [&](uint32_t tick, const uint8_t* v) {
                      out.programs.push_back({tick, v[0]});
                    }) &&
         DecodeList(ch.pitch_bends, 2, name + " pitch-bend list", error,
                    [&](uint32_t tick, const uint8_t* v) {
                      out.pitch_bends.push_back({tick, v[0], v[1]});
                    });
    for (int k = 0; k < kControllerCount && ok; ++k) {
      ok = DecodeList(ch.controllers[k], 1, name + " controller list", error,
                      [&](uint32_t tick, const uint8_t* v) {
                        out.controllers[k].push_back({tick, v[0]});
                      });
    }
  }
  // *tune is untouched on failure because everything was built in t.
  if (!ok) return false;

  t.global_params.assign(block.global_params, block.global_params + block.global_param_size);
  if (!DecodePatches(block, &t.patches)) {
    // Drops the records parsed before the mismatch and keeps the map bytes exactly as read.
    t.patches.clear();
    t.layout.patch_map =
        std::vector<uint8_t>(block.patch_map, block.patch_map + block.patch_map_size);
  }

  switch (block.speech_field) {
    case SpeechField::kShort:
      // Marks that the rewritten block must end without Z.
      t.layout.omit_speech_size = true;
      break;
    case SpeechField::kNone:
      t.layout.speech_size = block.speech_size;
      break;
    case SpeechField::kPresent:
      t.layout.speech_size = block.speech_size;
      t.layout.empty_speech_block = block.text_count == 0;
      for (uint32_t i = 0; i < block.text_count; ++i) t.texts.emplace_back(block.Text(i));
      break;
  }
  // Bytes past end_of_use are kept only for a block of known size; a trusted block has none to
  // keep.
  if (block.size != SIZE_MAX && block.size > block.end_of_use) {
    t.layout.trailing.assign(block.data + block.end_of_use, block.data + block.size);
  }
  *tune = std::move(t);
  return true;
}

}  // namespace rn::tune
