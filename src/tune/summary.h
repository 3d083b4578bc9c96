// Summary: the figures that describe one block (sizes, counts, offsets, playing time).
#pragma once

#include <cstdint>

#include "tune/block.h"

namespace rn::tune {

struct Summary {
  uint32_t global_events = 0;
  uint32_t first_tempo = kDefaultTempo;  // tempo of global event 0, or the default without one
  uint32_t channels_with_notes = 0;      // bit c set for channel c + 1
  uint64_t notes = 0;
  uint64_t programs = 0;
  uint64_t pitch_bends = 0;
  uint64_t controllers[kControllerCount] = {};
  uint64_t controller_total = 0;
  uint32_t note_counts[kChannelCount] = {};
  uint64_t latest_tick = 0;  // over every list

  uint64_t moments = 0;         // moments with events
  uint32_t largest_stream = 0;  // bytes, end byte included
  uint64_t last_frame = 0;      // sample frames before the last event
  double seconds = 0;           // last_frame at 44,100 frames a second
};

// Counts the lists and plays the block through once.
Summary Summarize(const Block& block);

}  // namespace rn::tune
