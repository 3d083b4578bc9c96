// The patch slots and global bytes by a musician's name, each with its unit and the curve of
// params.h that turns its byte into a value in that unit; the way back is found numerically.
#pragma once

#include <string>
#include <string_view>

namespace rn::synth {

enum class ParamUnit : unsigned char {
  kNone,       // a byte only (or a choice)
  kHz,         // written "440Hz", "2.5kHz"
  kSeconds,    // "120ms", "1.5s"
  kDb,         // "-6dB"
  kSemitones,  // "+7st"
  kCents,      // "-12ct"
  kPercent,    // "35%"
  kRatio,      // "4x" or "4:1"
  kQ,          // "1.4Q"
  kNoteValue,  // a tempo-synced slot: "1/8.", "1/4T", "2bars"
};

struct ParamInfo {
  const char* name;  // "filter1.cutoff"
  int slot;          // patch slot 0..127 or global byte 0..24
  ParamUnit unit;
  // The value a byte stands for, in `unit`; nullptr for a byte-only parameter.
  float (*curve)(float byte);
  // Words for bytes, "saw pulse triangle sine noise" (bytes 0, 1, ...) or "serial=0 parallel=64".
  const char* choices;
  // The byte that means "off" (written `off`), which the curve does not describe; -1 when none.
  int off_byte;
  // A note value ("1/8.") given to this parameter sets this slot instead (a tempo-synced rate or
  // time); -1 when the parameter takes none.
  int sync_slot;
  const char* help;  // one line for the parameter list in the docs and `rntune params`
};

// Every named patch slot (0..127, with the singer's names for its bytes 1..7) and every global
// byte (0..24).
const ParamInfo* FindPatchParam(std::string_view name);
const ParamInfo* FindGlobalParam(std::string_view name);
// The tables, for listing; each ends with an entry whose name is nullptr.
const ParamInfo* PatchParams();
const ParamInfo* GlobalParams();

// The name of patch slot `slot` that a source would use ("slot93" when it has none).
std::string PatchSlotName(int slot);
std::string GlobalSlotName(int slot);

// Value in a unit -> byte: the byte whose curve value lies nearest (on a log scale for Hz,
// seconds, ratios and Q). Fails, saying why, when the unit is not the parameter's or the value
// lies beyond the curve's ends by more than half a step.
bool EncodeParam(const ParamInfo& info, double value, ParamUnit unit, int* byte, std::string* error);
// A word: one of the choices, or `off`. Fails when the parameter has no such word.
bool EncodeParamWord(const ParamInfo& info, std::string_view word, int* byte, std::string* error);

// Note values of the tempo-synced slots: "1/64" .. "8bars" -> 1 .. 22; 0 when not a note value.
int SyncIndex(std::string_view text);
const char* SyncName(int index);  // "1/8." for 11; nullptr for 0 or out of range

const char* UnitSuffix(ParamUnit unit);  // "Hz", "s", "dB", ...

}  // namespace rn::synth
