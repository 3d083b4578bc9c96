// A tune as plain events, patches, parameters and texts: what the writer lays out and the decoder
// reads back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tune/block.h"

namespace rn::tune {

// Ticks are absolute; values are absolute (the block stores differences).
struct NoteEvent {
  uint32_t tick = 0;
  uint8_t note = 0;
  uint8_t velocity = 0;  // 0 releases the note
  bool operator==(const NoteEvent&) const = default;
};

struct ProgramEvent {
  uint32_t tick = 0;
  uint8_t program = 0;
  bool operator==(const ProgramEvent&) const = default;
};

struct PitchBendEvent {
  uint32_t tick = 0;
  uint8_t first = 0;
  uint8_t second = 0;
  bool operator==(const PitchBendEvent&) const = default;
};

struct ControllerEvent {
  uint32_t tick = 0;
  uint8_t value = 0;
  bool operator==(const ControllerEvent&) const = default;
};

struct GlobalEvent {
  uint32_t tick = 0;
  uint32_t tempo = kDefaultTempo;  // microseconds per quarter note
  uint8_t numerator = 4;
  uint8_t denominator = 4;  // as a note value: 4 = quarter notes
  uint8_t third = 8;
  bool operator==(const GlobalEvent&) const = default;
};

struct ChannelEvents {
  std::vector<NoteEvent> notes;
  std::vector<ProgramEvent> programs;
  std::vector<PitchBendEvent> pitch_bends;
  std::array<std::vector<ControllerEvent>, kControllerCount> controllers;  // controllers 1 to 7
  bool operator==(const ChannelEvents&) const = default;
};

struct Modulation {
  uint8_t source = 0;
  uint8_t amount = 0;
  uint8_t destination = 0;
  bool operator==(const Modulation&) const = default;
};

struct PatchRecord {
  std::array<uint8_t, kPatchParamCount> params{};
  std::vector<Modulation> modulations;  // K, at most 255
  bool operator==(const PatchRecord&) const = default;
};

// Layout choices beyond the plain events, mostly so that odd but readable blocks can be built.
struct Layout {
  // The written Z. Default: the laid-out speech block's size with texts, 0 without.
  std::optional<uint32_t> speech_size;
  // Lay out a speech block (T = 0) even when there are no texts.
  bool empty_speech_block = false;
  // End the block right after the patch map, without the four bytes of Z (before `trailing`).
  bool omit_speech_size = false;
  // Written as it stands in place of the table and records made from `patches`.
  std::optional<std::vector<uint8_t>> patch_map;
  // Bytes after the end of use, never read.
  std::vector<uint8_t> trailing;
  bool operator==(const Layout&) const = default;
};

struct Tune {
  uint32_t tick_division = 96;
  // Default: the latest event tick.
  std::optional<uint32_t> length_ticks;
  std::vector<GlobalEvent> globals;
  std::array<ChannelEvents, kChannelCount> channels;
  std::vector<uint8_t> global_params = std::vector<uint8_t>(kGlobalParamCount, 0);
  // Program number i plays patches[i].
  std::vector<PatchRecord> patches;
  std::vector<std::string> texts;  // speech texts; none: no speech block
  Layout layout;
  bool operator==(const Tune&) const = default;
};

// Reads a block back into events with absolute ticks and values. Patches are decoded when the
// patch map is laid out as the writer lays it out, and kept as raw bytes in layout.patch_map
// otherwise; the layout fields are set so that writing the result gives back a block that plays
// the same. Fails only when an event's tick does not fit in 32 bits.
bool DecodeBlock(const Block& block, Tune* tune, std::string* error);

}  // namespace rn::tune
