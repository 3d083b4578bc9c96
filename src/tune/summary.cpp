// Summary: counts a block's events and plays it through to time it.
#include "tune/summary.h"

#include <algorithm>
#include <memory>

#include "tune/list_walk.h"
#include "tune/sequencer.h"

namespace rn::tune {
namespace {

// Zero value planes, so only the deltas are summed. The result is the 64-bit tick of the list's
// final event, or 0 for an empty list, so a list that runs past 32 bits shows it here.
uint64_t LastTick(const EventList& list) {
  uint64_t last = 0;
  internal::WalkList(list, 0, [&](uint32_t, uint64_t tick, const uint8_t*) {
    last = tick;
    return true;
  });
  return last;
}

}  // namespace

Summary Summarize(const Block& block) {
  Summary s;
  s.global_events = block.globals.count;
  if (block.globals.count > 0) s.first_tempo = block.Tempo(0);
  s.latest_tick = LastTick(block.globals);
  for (int c = 0; c < kChannelCount; ++c) {
    const Channel& ch = block.channels[c];
    s.note_counts[c] = ch.note_count;
    // A channel without notes adds only its note count of 0. Its other lists are neither counted
    // nor timed, as the sequencer skips such channels too.
    if (ch.note_count == 0) continue;
    s.channels_with_notes |= 1u << c;
    s.notes += ch.notes.count;
    s.programs += ch.programs.count;
    s.pitch_bends += ch.pitch_bends.count;
    uint64_t last = std::max({LastTick(ch.notes), LastTick(ch.programs), LastTick(ch.pitch_bends)});
    for (int k = 0; k < kControllerCount; ++k) {
      s.controllers[k] += ch.controllers[k].count;
      s.controller_total += ch.controllers[k].count;
      last = std::max(last, LastTick(ch.controllers[k]));
    }
    s.latest_tick = std::max(s.latest_tick, last);
  }

  auto sequencer = std::make_unique<Sequencer>();
  sequencer->Start(block);
  Moment m;
  while (sequencer->Next(&m)) {
    ++s.moments;
    // full_size is the uncut size, so a block that breaks the stream size rule shows a figure
    // above kStreamCapacity here.
    if (m.full_size > s.largest_stream) s.largest_stream = m.full_size;
    s.last_frame = m.frame;
  }
  s.seconds = static_cast<double>(s.last_frame) / kSampleRate;
  return s;
}

}  // namespace rn::tune
