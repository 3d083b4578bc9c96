// Sequencer: orders and times the events of a block and writes each moment's MIDI stream.
#include "tune/sequencer.h"

#include <cstdint>

namespace rn::tune {

void FrameClock::Reset(uint32_t tick_division) {
  // A division of 0 would divide by zero; such a block breaks a rule and only has to play safely.
  divisor_ = static_cast<uint64_t>(tick_division == 0 ? 1 : tick_division) * 10000u;
  tempo_ = kDefaultTempo;
  remainder_sum_ = 0;
}

uint64_t FrameClock::Advance(uint32_t ticks) {
  const uint64_t per_tick = static_cast<uint64_t>(tempo_) * 441u;
  uint64_t gap = 0;
  uint64_t remainder = 0;
  if (per_tick >> 32 == 0) {
    // Every block that keeps the tempo rule takes this path: the product fits in 64 bits.
    const uint64_t product = static_cast<uint64_t>(ticks) * per_tick;
    gap = product / divisor_;
    remainder = product % divisor_;
  } else {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(ticks) * per_tick;
    gap = static_cast<uint64_t>(product / divisor_);
    remainder = static_cast<uint64_t>(product % divisor_);
  }
  // With a valid tick division the remainder is below 2^32 and the sum wraps at most once.
  const uint64_t sum = static_cast<uint64_t>(remainder_sum_) + remainder;
  remainder_sum_ = static_cast<uint32_t>(sum);
  return gap + (sum >> 32);
}

void Sequencer::AddList(const EventList& list, Kind kind, uint8_t status, uint8_t controller) {
  if (list.count == 0) return;
  List& l = lists_[list_count_++];
  l.start = list.start;
  l.pos = list.start;
  l.end = list.start + list.count;
  l.count = list.count;
  l.next_tick = list.Delta(0);  // at most 2^24 - 1, never the end marker
  l.kind = kind;
  l.status = status;
  l.controller = controller;
  l.value[0] = 0;
  l.value[1] = 0;
}

void Sequencer::Start(const Block& block) {
  list_count_ = 0;
  // The order of this array is the order of the messages within a moment.
  AddList(block.globals, Kind::kGlobal, 0, 0);
  for (int c = 0; c < kChannelCount; ++c) {
    const Channel& ch = block.channels[c];
    if (ch.note_count == 0) continue;
    const auto channel = static_cast<uint8_t>(c);
    AddList(ch.programs, Kind::kProgram, 0xC0 | channel, 0);
    for (int k = 0; k < kControllerCount; ++k) {
      AddList(ch.controllers[k], Kind::kController, 0xB0 | channel, static_cast<uint8_t>(k + 1));
    }
    AddList(ch.pitch_bends, Kind::kPitchBend, 0xE0 | channel, 0);
    AddList(ch.notes, Kind::kNote, 0x90 | channel, 0);
  }
  clock_.Reset(block.tick_division);
  tick_ = 0;
  frame_ = 0;
  first_ = true;
  ended_ = false;
}

void Sequencer::Step(List* list) {
  ++list->pos;
  if (list->pos == list->end) {
    list->next_tick = kNoTick;
    return;
  }
  const uint32_t delta = list->pos[0] | static_cast<uint32_t>(list->pos[list->count]) << 8 |
                         static_cast<uint32_t>(list->pos[2 * static_cast<size_t>(list->count)])
                             << 16;
  // A tick that would reach the end marker or wrap past it breaks the tick rule; the list ends
  // there rather than jumping back in time.
  const uint64_t tick = static_cast<uint64_t>(list->next_tick) + delta;
  list->next_tick = tick >= kNoTick ? kNoTick : static_cast<uint32_t>(tick);
}

void Sequencer::Decode(List* list, int planes) {
  for (int j = 0; j < planes; ++j) {
    list->value[j] =
        static_cast<uint8_t>(list->value[j] + list->pos[static_cast<size_t>(3 + j) * list->count]);
  }
}

void Sequencer::Emit(uint8_t status, const uint8_t* data, uint32_t data_size) {
  const uint32_t needed = (status != last_status_ ? 1u : 0u) + data_size;
  full_size_ += needed;
  // Once cut, nothing more is written: the stream stays a prefix of the full one, so its running
  // status stays right. One byte is always kept for the end byte.
  if (cut_ || stream_size_ + needed > kStreamCapacity - 1) {
    cut_ = true;
    last_status_ = status;
    return;
  }
  if (status != last_status_) stream_[stream_size_++] = status;
  // A value above 127 breaks the value rule; masked, it cannot pose as a status or end byte.
  for (uint32_t i = 0; i < data_size; ++i) stream_[stream_size_++] = data[i] & 0x7F;
  last_status_ = status;
}

bool Sequencer::Next(Moment* moment) {
  if (ended_) return false;
  uint32_t tick = kNoTick;
  for (int i = 0; i < list_count_; ++i) {
    if (lists_[i].next_tick < tick) tick = lists_[i].next_tick;
  }
  if (tick == kNoTick) {
    ended_ = true;
    return false;
  }
  // Ticks before the earliest event take no time.
  const uint64_t gap = first_ ? 0 : clock_.Advance(tick - tick_);
  first_ = false;
  tick_ = tick;
  frame_ += gap;

  stream_size_ = 0;
  full_size_ = 0;
  last_status_ = -1;
  cut_ = false;
  for (int i = 0; i < list_count_; ++i) {
    List& l = lists_[i];
    if (l.next_tick != tick) continue;
    switch (l.kind) {
      case Kind::kGlobal: {
        // Tempo values are stored whole, not as running differences.
        const auto index = static_cast<size_t>(l.pos - l.start);
        clock_.SetTempo(LoadU32(l.start + 3 * static_cast<size_t>(l.count) + 4 * index));
        Step(&l);
        break;
      }
      case Kind::kProgram:
        Decode(&l, 1);
        Emit(l.status, l.value, 1);
        Step(&l);
        break;
      case Kind::kController: {
        Decode(&l, 1);
        const uint8_t data[2] = {l.controller, l.value[0]};
        Emit(l.status, data, 2);
        Step(&l);
        break;
      }
      case Kind::kPitchBend:
        Decode(&l, 2);
        Emit(l.status, l.value, 2);
        Step(&l);
        break;
      case Kind::kNote:
        // All of a channel's notes due at this tick go out together.
        do {
          Decode(&l, 2);
          Emit(l.status, l.value, 2);
          Step(&l);
        } while (l.next_tick == tick);
        break;
    }
  }
  stream_[stream_size_++] = kStreamEnd;
  ++full_size_;

  moment->gap_frames = gap;
  moment->frame = frame_;
  moment->tick = tick;
  moment->bytes = stream_;
  moment->size = stream_size_;
  moment->full_size = full_size_;
  return true;
}

}  // namespace rn::tune
