// Sequencer: walks a block's event lists in place and hands out timed MIDI streams, one per moment.
#pragma once

#include <cstdint>

#include "tune/block.h"

namespace rn::tune {

inline constexpr uint32_t kStreamCapacity = 4096;  // end byte included

// Turns tick distances into sample frames. The gap is the 64-bit product
// ticks x (tempo x 441) divided by (tick division x 10,000); the remainders add up in a 32-bit
// accumulator, and each time that wraps the gap gets one more frame.
class FrameClock {
 public:
  // Tempo 500,000 and an empty accumulator. A tick division of 0 counts as 1.
  void Reset(uint32_t tick_division);
  void SetTempo(uint32_t tempo) { tempo_ = tempo; }
  uint32_t tempo() const { return tempo_; }
  // Frames for the next `ticks` ticks.
  uint64_t Advance(uint32_t ticks);

 private:
  uint64_t divisor_ = 10000;
  uint32_t tempo_ = kDefaultTempo;
  uint32_t remainder_sum_ = 0;
};

struct Moment {
  uint64_t gap_frames = 0;  // since the previous moment; 0 for the first
  uint64_t frame = 0;       // absolute sample frame of this moment
  uint32_t tick = 0;        // the tick the moment falls on
  // MIDI stream with running status, ended by 0xFD (counted in size). Valid until the next call.
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  // What the stream would have taken uncut; above kStreamCapacity only for a block that breaks
  // the stream size rule, whose stream is then cut after the last message that fits.
  uint32_t full_size = 0;
};

// Plays a block: one position per list that moves one byte per event, running values per value
// plane, nothing copied or allocated after construction. The block's bytes must stay unchanged
// until the sequencer is started again or destroyed.
class Sequencer {
 public:
  // Tick 0, tempo 500,000, every running value 0, frame 0.
  void Start(const Block& block);
  // The next moment with events; false once no list has an event pending.
  bool Next(Moment* moment);
  bool ended() const { return ended_; }
  // Microseconds per quarter note from the last moment handed out on.
  uint32_t tempo() const { return clock_.tempo(); }

 private:
  enum class Kind : uint8_t { kGlobal, kProgram, kController, kPitchBend, kNote };
  struct List {
    const uint8_t* start;
    const uint8_t* pos;  // next event's delta byte in plane 0
    const uint8_t* end;  // start + count
    uint32_t count;
    uint32_t next_tick;  // kNoTick once the list is done
    Kind kind;
    uint8_t status;      // MIDI status byte, channel included
    uint8_t controller;  // 1 to 7 for controller lists
    uint8_t value[2];    // running values
  };
  static constexpr int kMaxLists = 1 + kChannelCount * (3 + kControllerCount);

  void AddList(const EventList& list, Kind kind, uint8_t status, uint8_t controller);
  // Moves past the event at pos and finds the tick of the next one.
  static void Step(List* list);
  // Decodes the event at pos into the running values.
  static void Decode(List* list, int planes);
  void Emit(uint8_t status, const uint8_t* data, uint32_t data_size);

  List lists_[kMaxLists];
  int list_count_ = 0;
  FrameClock clock_;
  uint32_t tick_ = 0;
  uint64_t frame_ = 0;
  bool first_ = true;
  bool ended_ = true;

  uint8_t stream_[kStreamCapacity];
  uint32_t stream_size_ = 0;
  uint32_t full_size_ = 0;
  int last_status_ = -1;
  bool cut_ = false;
};

}  // namespace rn::tune
