// Tune block: an in-place view of one block in the module format, and the readers that make it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rn::tune {

// What the format and the synthesizer share.
inline constexpr uint32_t kSampleRate = 44100;  // sample frames a second
inline constexpr uint8_t kStreamEnd = 0xFD;     // ends the MIDI stream of one moment
inline constexpr int kChannelCount = 16;
inline constexpr int kControllerCount = 7;  // controllers 1 to 7
// The speech voice listens to channel 16, whose controller 4 selects the text when its value is
// below 63. Channel and controller are numbered from 1; the indexes count from 0.
inline constexpr int kSpeechChannel = 16;
inline constexpr int kSpeechChannelIndex = kSpeechChannel - 1;
inline constexpr int kSpeechController = 4;
inline constexpr int kSpeechControllerIndex = kSpeechController - 1;
inline constexpr uint8_t kSpeechSelectLimit = 63;  // controller values below this select a text

// The tick that stands for "no event pending"; never an event's own tick.
inline constexpr uint32_t kNoTick = 0xFFFFFFFFu;
// Microseconds per quarter note until the first global event.
inline constexpr uint32_t kDefaultTempo = 500000;
inline constexpr uint32_t kMaxDelta = 0xFFFFFFu;  // three delta planes

// Bytes per event: three delta planes, then the value planes.
inline constexpr uint32_t kGlobalEventSize = 10;    // deltas, u32 tempo, three time signature bytes
inline constexpr uint32_t kNoteEventSize = 5;       // deltas, note number, velocity
inline constexpr uint32_t kProgramEventSize = 4;    // deltas, program number
inline constexpr uint32_t kPitchBendEventSize = 5;  // deltas, first and second data byte
inline constexpr uint32_t kControllerEventSize = 4;  // deltas, controller value

// S and M are read as signed values and accepted in these ranges.
inline constexpr int32_t kMaxGlobalParamSize = 16384;
inline constexpr int32_t kMaxPatchMapSize = 1048576;
// A Z of 1 to this value announces a speech block; 0 or anything above means no speech texts.
inline constexpr uint32_t kMaxSpeechSize = 8191;
// The largest block the tools read or write. The format's counts are 32-bit, so its layout alone
// could describe terabytes; no tune the synthesizer could hold comes near this.
inline constexpr uint64_t kMaxBlockBytes = uint64_t(64) << 20;

inline constexpr uint32_t kGlobalParamCount = 22;  // the synthesizer reads this many global bytes
inline constexpr uint32_t kPatchParamCount = 85;   // parameter bytes of a patch record
inline constexpr uint32_t kPatchRecordBase = 86;   // parameters plus the modulation count K
inline constexpr uint32_t kModulationSize = 3;     // source, amount, destination

// Unsigned 32-bit little-endian value at any byte offset.
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// An event list stored as byte planes: byte j of event i lies at start + j * count + i.
struct EventList {
  const uint8_t* start = nullptr;
  uint32_t count = 0;

  uint8_t Byte(uint32_t plane, uint32_t index) const {
    return start[static_cast<size_t>(plane) * count + index];
  }
  // Ticks since the previous event of the same list (since tick 0 for event 0).
  uint32_t Delta(uint32_t index) const {
    return Byte(0, index) | static_cast<uint32_t>(Byte(1, index)) << 8 |
           static_cast<uint32_t>(Byte(2, index)) << 16;
  }
};

struct Channel {
  uint32_t note_count = 0;  // N; when 0 the channel has no lists at all
  EventList notes;
  EventList programs;
  EventList pitch_bends;
  EventList controllers[kControllerCount];  // controllers 1 to 7
};

// Why the speech texts are absent or present, as the Z field was found.
enum class SpeechField : uint8_t {
  kShort,    // fewer than four bytes follow the patch map
  kNone,     // Z is 0 or 8,192 and above
  kPresent,  // Z is 1 to 8,191: a speech block follows
};

struct Block {
  const uint8_t* data = nullptr;
  size_t size = 0;  // SIZE_MAX for a trusted block read without a length

  uint32_t tick_division = 0;
  uint32_t length_ticks = 0;  // informative only: playback never reads it
  EventList globals;          // 10 x G bytes; tempo values are not split into planes
  Channel channels[kChannelCount];

  const uint8_t* global_params = nullptr;  // S bytes
  uint32_t global_param_size = 0;
  const uint8_t* patch_map = nullptr;  // M bytes
  uint32_t patch_map_size = 0;
  // Entries of the patch offset table. The count is not stored: the table ends where the
  // lowest record that it points to begins, and never past the patch map.
  uint32_t patch_count = 0;

  const uint8_t* speech = nullptr;  // at T; null when the tune has no speech texts
  uint32_t text_count = 0;          // T

  // Layout figures, as offsets from the block's first byte.
  uint64_t s_offset = 0;  // where the channel records end
  uint64_t z_offset = 0;  // where the patch map ends
  SpeechField speech_field = SpeechField::kShort;
  uint32_t speech_size = 0;  // Z as read (0 when the field is short)
  uint64_t end_of_use = 0;   // just past the last byte a reader uses

  // Tempo of global event i.
  uint32_t Tempo(uint32_t index) const {
    return LoadU32(globals.start + 3 * static_cast<size_t>(globals.count) +
                   4 * static_cast<size_t>(index));
  }
  // Time signature byte k (0 numerator, 1 denominator, 2 third byte) of global event i.
  uint8_t TimeSignature(uint32_t k, uint32_t index) const { return globals.Byte(7 + k, index); }

  // Patch record for a program number, or nullptr when the offset table has no entry for it or
  // the record it points to does not lie inside the patch map.
  const uint8_t* Patch(uint32_t program) const;
  // Text i of the speech block; " " when the tune has no speech block or i is out of range.
  const char* Text(uint32_t index) const;
};

// Where and why reading stopped.
struct ReadError {
  std::string message;  // names the field and its offset
  std::string field;    // e.g. "note list"
  int channel = 0;      // 1 to 16, or 0 when the field belongs to no channel
  uint64_t offset = 0;  // of the field
};

// Reads a block that comes from outside. Never reads outside [data, data + size): a block that
// runs short, or whose counts, offsets or texts point outside, is rejected, and so is one whose
// S or M lies outside its range. On rejection returns false and leaves *out untouched.
bool ReadBlock(const uint8_t* data, size_t size, Block* out, ReadError* error);
bool ReadBlock(const uint8_t* data, size_t size, Block* out, std::string* error);

// Reads one of the program's own blocks, which the build has checked in full, without a length.
// The four bytes of Z must follow the patch map. Returns a block with data == nullptr when S or
// M lies outside its range.
Block ReadTrustedBlock(const uint8_t* data);

}  // namespace rn::tune
