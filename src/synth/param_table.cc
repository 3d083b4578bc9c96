// The named parameter tables: each name sits next to the curve of params.h that gives its byte a
// meaning, so the tune compiler never keeps a copy of a curve's constants.
#include "synth/param_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "synth/params.h"

namespace rn::synth {
namespace {

using U = ParamUnit;

// Converts a linear gain to decibels, e.g. 0.5 gives about -6.02; a gain of 0 or below maps to a
// floor of -200 instead of the minus infinity that log10(0) would give.
float Db(float gain) { return gain > 0 ? 20.0f * std::log10(gain) : -200.0f; }
float LevelDb(float b) { return Db(LevelGain(b)); }
// Scales the result of Unit to a percentage, so Unit(b) = 0.25 reads as 25.
float Percent(float b) { return Unit(b) * 100.0f; }
// Makes byte 64 the zero point: byte 0 reads as -64, byte 64 as 0 and byte 127 as +63.
float Offset(float b) { return b - 64.0f; }
float Plain(float b) { return b; }
// Divides a count of cutoff steps by kCutoffStepsPerSemitone; every entry below that uses it
// reports the result in U::kSemitones.
float SecondsOfSteps(float steps) { return steps / kCutoffStepsPerSemitone; }

// Offsets of the second and third oscillator blocks and of the second filter block within the
// patch bytes, so that a macro invoked with base 0 or with one of these offsets lands on the
// matching slots.
constexpr int kOsc2 = p::kOscStride, kOsc3 = 2 * p::kOscStride, kFilt2 = p::kFilterStride;

// Expands to six entries for one oscillator: #n builds the names, and base is added to each
// per-oscillator slot. Entries read as name, slot, unit, curve, choices, off byte, then a field
// that is -1 here, then the description. The level and unison entries have an off byte of 0, so
// the word "off" sets byte 0.
#define RN_OSC(n, base)                                                                         \
  {"osc" #n ".wave", base + p::kOscWave, U::kNone, nullptr, "saw pulse triangle sine noise", -1, \
   -1, "waveform"},                                                                              \
      {"osc" #n ".width", base + p::kOscWidth, U::kPercent,                                      \
       [](float b) { return PulseWidth(b) * 100.0f; }, nullptr, -1, -1,                          \
       "pulse: share of the cycle that is high, 50% .. 3%; noise: colour (a byte)"},             \
      {"osc" #n ".transpose", base + p::kOscTranspose, U::kSemitones, Offset, nullptr, -1, -1,  \
       "semitones"},                                                                             \
      {"osc" #n ".detune", base + p::kOscDetune, U::kCents, Offset, nullptr, -1, -1, "cents"},   \
      {"osc" #n ".level", base + p::kOscLevel, U::kDb, LevelDb, nullptr, 0, -1, "level"},        \
      {"osc" #n ".unison", base + p::kOscUnison, U::kCents, UnisonCents, nullptr, 0, -1,         \
       "three copies at -s, 0, +s cents"}

// Patch parameter table, ended by the entry with a null name, where Find and SlotName stop. Order
// matters: SlotName returns the first entry of a slot, and sing.transpose and sing.detune share
// osc1's slots. Because they come later, they never win. A choices string lists words separated by
// single spaces: a word's byte is its position unless it carries "=value".
const ParamInfo kPatch[] = {
    RN_OSC(1, 0),
    {"osc1.feedback", p::kOscPm, U::kNone, nullptr, nullptr, -1, -1, "feedback FM depth"},
    {"osc1.sub", p::kOscRing, U::kDb, LevelDb, nullptr, 0, -1, "sub-octave square level"},
    RN_OSC(2, kOsc2),
    {"osc2.pm", kOsc2 + p::kOscPm, U::kNone, nullptr, nullptr, -1, -1, "phase modulation by osc1"},
    {"osc2.ring", kOsc2 + p::kOscRing, U::kPercent, Percent, nullptr, -1, -1,
     "share of ring modulation by osc1"},
    RN_OSC(3, kOsc3),
    {"osc3.pm", kOsc3 + p::kOscPm, U::kNone, nullptr, nullptr, -1, -1, "phase modulation by osc2"},
    {"osc3.ring", kOsc3 + p::kOscRing, U::kPercent, Percent, nullptr, -1, -1,
     "share of ring modulation by osc2"},
#define RN_FILTER(n, base)                                                                         \
  {"filter" #n ".type", base + p::kFilterType, U::kNone, nullptr,                                  \
   "off lowpass bandpass highpass notch ladder", -1, -1, "12 dB state-variable types or 24 dB ladder"}, \
      {"filter" #n ".cutoff", base + p::kFilterCutoff, U::kHz, CutoffHz, nullptr, -1, -1,         \
       "20 Hz .. 20 kHz"},                                                                         \
      {"filter" #n ".resonance", base + p::kFilterResonance, U::kPercent, Percent, nullptr, -1, -1, \
       "0 .. 100%, self-oscillating at the top"},                                                  \
      {"filter" #n ".envamount", base + p::kFilterEnvAmount, U::kSemitones,                        \
       [](float b) { return SecondsOfSteps(FilterEnvSteps(b)); }, nullptr, -1, -1,                 \
       "envelope 2 on the cutoff, semitones at full level"},                                       \
      {"filter" #n ".keytrack", base + p::kFilterKeyTrack, U::kPercent, Percent, nullptr, -1, -1,  \
       "100% follows the note"},                                                                   \
      {"filter" #n ".drive", base + p::kFilterDrive, U::kDb, [](float b) { return Db(FilterDriveGain(b)); }, \
       nullptr, -1, -1, "into a soft clipper, 0 .. 30 dB"}
    RN_FILTER(1, 0),
    RN_FILTER(2, kFilt2),
    {"filter.routing", p::kFilterRouting, U::kNone, nullptr, "serial=0 parallel=64", -1, -1,
     "filter 1 then 2, or side by side"},
    {"filter.balance", p::kFilterBalance, U::kPercent, Percent, nullptr, -1, -1,
     "parallel mix: 0% filter 1 .. 100% filter 2"},
    {"dist.type", p::kDistType, U::kNone, nullptr, "off soft hard fold crush reduce", -1, -1,
     "distortion"},
    {"dist.drive", p::kDistDrive, U::kPercent, Percent, nullptr, -1, -1, "drive"},
    {"dist.mix", p::kDistMix, U::kPercent, Percent, nullptr, -1, -1, "wet share"},
    {"dist.tone", p::kDistTone, U::kHz, CutoffHz, nullptr, 127, -1, "low pass after the stage"},
#define RN_ENV(n, base)                                                                          \
  {"env" #n ".attack", base + p::kEnvAttack, U::kSeconds, EnvSeconds, nullptr, -1, -1, "1 ms .. 10 s"}, \
      {"env" #n ".decay", base + p::kEnvDecay, U::kSeconds, EnvSeconds, nullptr, -1, -1,         \
       "time to fall to the sustain level"},                                                     \
      {"env" #n ".sustain", base + p::kEnvSustain, U::kPercent, Percent, nullptr, -1, -1, "level"}, \
      {"env" #n ".release", base + p::kEnvRelease, U::kSeconds, EnvSeconds, nullptr, -1, -1,     \
       "time from full level to silence"},                                                       \
      {"env" #n ".curve", base + p::kEnvCurve, U::kPercent, Percent, nullptr, -1, -1,            \
       "attack shape: 0% straight .. 100% fast then slow"}
    RN_ENV(1, p::kEnv1),
    RN_ENV(2, p::kEnv2),
#define RN_LFO(n, base, sync)                                                                    \
  {"lfo" #n ".wave", base + p::kLfoWave, U::kNone, nullptr, "sine triangle saw square random", -1, -1, \
   "waveform; random is sample and hold"},                                                       \
      {"lfo" #n ".rate", base + p::kLfoRate, U::kHz, LfoHz, nullptr, -1, sync,                   \
       "0.05 .. 30 Hz, or a note value"},                                                        \
      {"lfo" #n ".delay", base + p::kLfoDelay, U::kSeconds, EnvSeconds, nullptr, 0, -1,          \
       "fade-in after the note starts"},                                                         \
      {"lfo" #n ".mode", base + p::kLfoMode, U::kNone, nullptr, "voice=0 free=64", -1, -1,       \
       "restarted by each note, or one free-running LFO per channel"},                           \
      {"lfo" #n ".sync", sync, U::kNoteValue, nullptr, nullptr, 0, -1, "a note value of the tempo"}
    RN_LFO(1, p::kLfo1, p::kLfo1Sync),
    {"lfo1.depth", p::kLfo1 + p::kLfoDepth, U::kSemitones, VibratoSemitones, nullptr, -1, -1,
     "vibrato"},
    RN_LFO(2, p::kLfo2, p::kLfo2Sync),
    {"lfo2.depth", p::kLfo2 + p::kLfoDepth, U::kSemitones,
     [](float b) { return SecondsOfSteps(Lfo2CutoffSteps(b)); }, nullptr, -1, -1,
     "cutoff swing in semitones"},
    {"glide.time", p::kGlideTime, U::kSeconds, GlideSeconds, nullptr, 0, -1, "time constant"},
    {"glide.mode", p::kGlideMode, U::kNone, nullptr, "always=0 legato=64", -1, -1,
     "glide from every last note, or only between joined notes"},
    {"env2.pitch", p::kEnv2Pitch, U::kSemitones, Env2PitchSemitones, nullptr, -1, -1,
     "envelope 2 on the pitch"},
    {"polyphony", p::kPolyphony, U::kNone, nullptr, "poly=0 mono=1", -1, -1,
     "voices on one channel (0 = 16, 1 = mono legato)"},
    {"volume", p::kVolume, U::kDb, LevelDb, nullptr, 0, -1, "patch level"},
    {"pan", p::kPan, U::kNone, nullptr, "left=0 center=64 right=127", -1, -1, "0 left .. 127 right"},
    {"velocity.amp", p::kVelocityAmp, U::kPercent, Percent, nullptr, -1, -1,
     "how much velocity changes the level"},
    {"velocity.cutoff", p::kVelocityCutoff, U::kSemitones,
     [](float b) { return SecondsOfSteps(Bipolar(b) * 64.0f); }, nullptr, -1, -1,
     "cutoff moved by full velocity"},
    {"keypan", p::kKeyPanSpread, U::kPercent, Percent, nullptr, -1, -1,
     "notes spread around the centre by pitch"},
    {"phase", p::kPhaseMode, U::kNone, nullptr, "reset=0 free=64", -1, -1,
     "oscillators start at phase 0, or at random phases"},
    {"reverb.send", p::kReverbSend, U::kDb, LevelDb, nullptr, 0, -1, "to the reverb"},
    {"delay.send", p::kDelaySend, U::kDb, LevelDb, nullptr, 0, -1, "to the delay"},
    {"chorus.mix", p::kChorusMix, U::kPercent, Percent, nullptr, -1, -1, "0 = off"},
    {"chorus.rate", p::kChorusRate, U::kHz, ChorusHz, nullptr, -1, -1, ""},
    {"chorus.depth", p::kChorusDepth, U::kSeconds, ChorusSwingSeconds, nullptr, -1, -1,
     "delay swing, 0 .. 8 ms"},
    {"chorus.feedback", p::kChorusFeedback, U::kPercent,
     [](float b) { return ChorusFeedback(b) * 100.0f; }, nullptr, -1, -1, "-90% .. +90%, flanging"},
    {"comp.threshold", p::kCompThreshold, U::kDb, CompThresholdDb, nullptr, 0, -1, "channel compressor"},
    {"comp.ratio", p::kCompRatio, U::kRatio, CompRatio, nullptr, -1, -1, "1:1 .. 20:1"},
    {"comp.speed", p::kCompSpeed, U::kSeconds, ChannelCompAttackSeconds, nullptr, -1, -1,
     "attack 0.5 .. 50 ms (the release follows)"},
    {"comp.makeup", p::kCompMakeup, U::kDb, ChannelCompMakeupDb, nullptr, -1, -1, "0 .. 24 dB"},
    {"lowcut", p::kLowCut, U::kHz, LowCutHz, nullptr, 0, -1, "channel high pass, 20 Hz .. 2 kHz"},
    {"highcut", p::kHighCut, U::kHz, CutoffHz, nullptr, 127, -1, "channel low pass"},
    {"drift", p::kDrift, U::kCents, DriftCents, nullptr, -1, -1, "random detune per note"},
    {"bend.range", p::kBendRange, U::kSemitones, Plain, nullptr, -1, -1, "pitch bend range"},
    {"osc1.decay", p::kOscDecay, U::kSeconds, OscDecaySeconds, nullptr, 0, -1, "own 60 dB fade"},
    {"osc2.decay", p::kOscDecay + 1, U::kSeconds, OscDecaySeconds, nullptr, 0, -1, "own 60 dB fade"},
    {"osc3.decay", p::kOscDecay + 2, U::kSeconds, OscDecaySeconds, nullptr, 0, -1, "own 60 dB fade"},
    {"pitchenv.amount", p::kPitchEnvAmount, U::kSemitones, PitchEnvSemitones, nullptr, -1, -1,
     "added at the note's start"},
    {"pitchenv.time", p::kPitchEnvTime, U::kSeconds, PitchEnvSeconds, nullptr, 0, -1,
     "that offset's 60 dB fall"},
    {"choke", p::kChokeGroup, U::kNone, nullptr, nullptr, -1, -1,
     "group: a note cuts the group's sounding notes"},
    {"unison.width", p::kUnisonWidth, U::kPercent, Percent, nullptr, -1, -1, "stereo spread"},
    {"duck.source", p::kDuckSource, U::kNone, nullptr, nullptr, -1, -1, "the channel that ducks this one"},
    {"duck.depth", p::kDuckDepth, U::kDb, DuckDepthDb, nullptr, -1, -1, "0 .. 24 dB"},
    {"duck.release", p::kDuckRelease, U::kSeconds, DuckReleaseSeconds, nullptr, -1, -1,
     "10 ms .. 1 s"},
    {"eq.low.gain", p::kEqLowGain, U::kDb, EqGainDb, nullptr, -1, -1, "low shelf"},
    {"eq.low.freq", p::kEqLowFreq, U::kHz, CutoffHz, nullptr, -1, -1, ""},
    {"eq.mid.gain", p::kEqMidGain, U::kDb, EqGainDb, nullptr, -1, -1, "peaking band"},
    {"eq.mid.freq", p::kEqMidFreq, U::kHz, CutoffHz, nullptr, -1, -1, ""},
    {"eq.mid.q", p::kEqMidQ, U::kQ, EqQ, nullptr, -1, -1, "0.2 .. 12.8"},
    {"eq.high.gain", p::kEqHighGain, U::kDb, EqGainDb, nullptr, -1, -1, "high shelf"},
    {"eq.high.freq", p::kEqHighFreq, U::kHz, CutoffHz, nullptr, -1, -1, ""},
    // The singer reads oscillator 1's bytes with its own meaning.
    {"sing.breath", p::kSingBreath, U::kPercent, Percent, nullptr, -1, -1, "breath in the voice"},
    {"sing.transpose", p::kOscTranspose, U::kSemitones, Offset, nullptr, -1, -1, "semitones"},
    {"sing.detune", p::kOscDetune, U::kCents, Offset, nullptr, -1, -1, "cents"},
    {"sing.formant", p::kSingFormantShift, U::kNone, nullptr, nullptr, -1, -1,
     "vocal tract: 64 adult male, about 92 female"},
    {"sing.consonants", p::kSingConsonants, U::kNone, nullptr, nullptr, -1, -1, "64 = normal"},
    {nullptr, 0, U::kNone, nullptr, nullptr, -1, -1, nullptr},
};
#undef RN_OSC
#undef RN_FILTER
#undef RN_ENV
#undef RN_LFO

// Turns the frame count from DelayFrames into seconds by dividing by the sample rate.
float DelaySeconds(float b) { return DelayFrames(b) / kSampleRateF; }

// Global parameter table, ended by a null-name entry like kPatch. Some names such as
// comp.threshold repeat names from kPatch, but each table is searched on its own, so they do not
// collide. Each master gain entry passes 0 for the other byte, so it shows one byte's share of the
// total.
const ParamInfo kGlobal[] = {
    {"master.attenuation", g::kMasterAttenuation, U::kDb, [](float b) { return MasterGainDb(b, 0); },
     nullptr, -1, -1, "0 .. -47.6 dB"},
    {"master.boost", g::kMasterBoost, U::kDb, [](float b) { return MasterGainDb(0, b); }, nullptr, -1,
     -1, "0 .. +31.75 dB"},
    {"reverb.level", g::kReverbLevel, U::kDb, [](float b) { return Db(ReverbReturnGain(b)); },
     nullptr, 0, -1, "return level"},
    {"reverb.decay", g::kReverbDecay, U::kSeconds, ReverbT60Seconds, nullptr, -1, -1, "T60, 0.2 .. 20 s"},
    {"reverb.predelay", g::kReverbPreDelay, U::kSeconds, ReverbPreDelaySeconds, nullptr, -1, -1,
     "0 .. 200 ms"},
    {"reverb.damping", g::kReverbDamping, U::kHz, DampingHz, nullptr, -1, -1, "loop low pass"},
    {"reverb.lowcut", g::kReverbLowCut, U::kHz, ReverbLowCutHz, nullptr, 0, -1, "input high pass"},
    {"reverb.size", g::kReverbSize, U::kRatio, ReverbSizeScale, nullptr, -1, -1, "0.5x .. 2x"},
    {"reverb.modulation", g::kReverbModulation, U::kPercent, Percent, nullptr, -1, -1,
     "how far the lines swing"},
    {"delay.level", g::kDelayLevel, U::kDb, LevelDb, nullptr, 0, -1, "return level"},
    {"delay.left", g::kDelayTimeLeft, U::kSeconds, DelaySeconds, nullptr, -1, g::kDelaySyncLeft,
     "5 .. 640 ms, or a note value"},
    {"delay.right", g::kDelayTimeRight, U::kSeconds, DelaySeconds, nullptr, -1, g::kDelaySyncRight,
     "5 .. 640 ms, or a note value"},
    {"delay.feedback", g::kDelayFeedback, U::kPercent, [](float b) { return DelayFeedback(b) * 100.0f; },
     nullptr, -1, -1, "0 .. 95%"},
    {"delay.damping", g::kDelayDamping, U::kHz, DampingHz, nullptr, -1, -1, "feedback low pass"},
    {"delay.pingpong", g::kDelayPingPong, U::kPercent, Percent, nullptr, -1, -1, "cross-feed"},
    {"delay.reverb", g::kDelayToReverb, U::kDb, LevelDb, nullptr, 0, -1, "echoes into the reverb"},
    {"master.lowcut", g::kMasterLowCut, U::kHz, MasterLowCutHz, nullptr, 0, -1, "20 .. 300 Hz"},
    {"master.highcut", g::kMasterHighCut, U::kHz, MasterHighCutHz, nullptr, 0, -1, "20 .. 2 kHz"},
    {"comp.threshold", g::kCompThreshold, U::kDb, CompThresholdDb, nullptr, 0, -1, "master compressor"},
    {"comp.ratio", g::kCompRatio, U::kRatio, CompRatio, nullptr, -1, -1, "1:1 .. 20:1"},
    {"comp.attack", g::kCompAttack, U::kSeconds, MasterCompAttackSeconds, nullptr, -1, -1,
     "0.1 .. 100 ms"},
    {"comp.release", g::kCompRelease, U::kSeconds, MasterCompReleaseSeconds, nullptr, -1, -1,
     "10 ms .. 2 s"},
    {"comp.makeup", g::kCompMakeup, U::kDb, MasterCompMakeupDb, nullptr, -1, -1, "0 .. 24 dB"},
    {"delay.syncleft", g::kDelaySyncLeft, U::kNoteValue, nullptr, nullptr, 0, -1, "a note value"},
    {"delay.syncright", g::kDelaySyncRight, U::kNoteValue, nullptr, nullptr, 0, -1, "a note value"},
    {nullptr, 0, U::kNone, nullptr, nullptr, -1, -1, nullptr},
};

// Linear search by exact name; the first match wins and nullptr means the table has no such name.
// The loop relies on the terminating null-name entry.
const ParamInfo* Find(const ParamInfo* table, std::string_view name) {
  for (const ParamInfo* i = table; i->name != nullptr; ++i)
    if (name == i->name) return i;
  return nullptr;
}

// Returns the first entry's name for a slot; a slot no entry names becomes the fallback followed
// by the number, e.g. "slot" and 5 give "slot5".
std::string SlotName(const ParamInfo* table, int slot, const char* fallback) {
  // The first name of a slot is its main one (the singer's names come last).
  for (const ParamInfo* i = table; i->name != nullptr; ++i)
    if (i->slot == slot) return i->name;
  return fallback + std::to_string(slot);
}

// Units whose values are compared by ratio rather than difference. For these, EncodeParam picks
// the nearest byte in the log domain. For example, between curve values of 900 and 1100 Hz, a
// request for 1000 Hz picks 1100: ln(1100/1000) ≈ 0.095 is smaller than ln(1000/900) ≈ 0.105, even
// though both are 100 Hz away.
bool LogScale(ParamUnit unit) {
  return unit == U::kHz || unit == U::kSeconds || unit == U::kRatio || unit == U::kQ;
}

// Sync names indexed by the value SyncIndex returns. Index 0 holds no name and stands for no sync.
// The rest run from the shortest note value to the longest, e.g. "1/32." (three 64ths) sits
// between "1/16T" and "1/16".
const char* const kSyncNames[kSyncValues + 1] = {
    nullptr, "1/64", "1/32T", "1/32", "1/16T", "1/32.", "1/16", "1/8T", "1/16.", "1/8", "1/4T",
    "1/8.",  "1/4",  "1/2T",  "1/4.", "1/2",   "1T",    "1/2.", "1bar", "1bar.", "2bars", "4bars",
    "8bars"};

}  // namespace

// Both lookups return nullptr for an unknown name; a patch name and a global name are never mixed.
const ParamInfo* FindPatchParam(std::string_view name) { return Find(kPatch, name); }
const ParamInfo* FindGlobalParam(std::string_view name) { return Find(kGlobal, name); }
// Callers walk the returned tables until the entry whose name is null.
const ParamInfo* PatchParams() { return kPatch; }
const ParamInfo* GlobalParams() { return kGlobal; }
// Unnamed slots read as "slot" plus the number in the patch and "byte" plus the number in the
// global table.
std::string PatchSlotName(int slot) { return SlotName(kPatch, slot, "slot"); }
std::string GlobalSlotName(int slot) { return SlotName(kGlobal, slot, "byte"); }

// Text shown after a value in messages; U::kNone falls through the switch to the empty string.
const char* UnitSuffix(ParamUnit unit) {
  switch (unit) {
    case U::kHz: return "Hz";
    case U::kSeconds: return "s";
    case U::kDb: return "dB";
    case U::kSemitones: return "st";
    case U::kCents: return "ct";
    case U::kPercent: return "%";
    case U::kRatio: return "x";
    case U::kQ: return "Q";
    case U::kNoteValue: return "note value";
    case U::kNone: break;
  }
  return "";
}

// Finds the byte whose curve value lies nearest to `value`. It fills *byte and returns true, or
// fills *error and returns false. Entries without a curve accept only raw bytes, and a value in a
// unit other than the entry's own is refused rather than converted.
bool EncodeParam(const ParamInfo& info, double value, ParamUnit unit, int* byte, std::string* error) {
  if (info.curve == nullptr || unit != info.unit) {
    *error = std::string(info.name) + " takes " +
             (info.curve == nullptr ? std::string("a byte 0..127")
                                    : std::string("a byte 0..127 or a value in ") +
                                          UnitSuffix(info.unit));
    return false;
  }
  const bool log = LogScale(unit);
  // The negated comparison also refuses NaN, which a plain value <= 0 test would let through to
  // std::log.
  if (log && !(value > 0)) {
    *error = std::string(info.name) + " takes a value above 0";
    return false;
  }
  // The clamp to 1e-30 keeps a curve value of 0 or below from becoming minus infinity or NaN,
  // which would break the distance comparison.
  auto scale = [log](double v) { return log ? std::log(std::max(v, 1e-30)) : v; };
  const double target = scale(value);
  // The off byte is left out of the search, so a value never encodes to it; only the word "off" in
  // EncodeParamWord reaches it. For off byte 0 the search runs over 1..127, and for 127 over
  // 0..126.
  const int first = info.off_byte == 0 ? 1 : 0, last = info.off_byte == 127 ? 126 : 127;
  int best = first;
  double best_distance = std::numeric_limits<double>::infinity();
  // Tries every candidate byte; the strict comparison keeps the lower byte when two are equally
  // near.
  for (int b = first; b <= last; ++b) {
    const double d = std::fabs(scale(info.curve(float(b))) - target);
    if (d < best_distance) best = b, best_distance = d;
  }
  // Beyond an end of the curve by more than half a step: a typo or a wrong unit, not a rounding.
  const int inner = best == first ? first + 1 : best == last ? last - 1 : -1;
  if (inner >= 0) {
    const double step = std::fabs(scale(info.curve(float(inner))) - scale(info.curve(float(best))));
    // Accepts up to half the last step, plus a small tolerance so that exactly half still passes.
    // For transpose (Offset), the step is 1 and byte 127 reads 63: a request of 63.4 gives byte
    // 127, while 64 is 1 away and is reported as outside -64 .. 63st.
    if (best_distance > step * 0.5 + 1e-6) {
      // snprintf truncates a message longer than the buffer instead of writing past it.
      char range[160];
      std::snprintf(range, sizeof range, "%s: %g%s is outside %g .. %g%s", info.name, value,
                    UnitSuffix(unit), double(info.curve(float(first))), double(info.curve(float(last))),
                    UnitSuffix(unit));
      *error = range;
      return false;
    }
  }
  *byte = best;
  return true;
}

// Maps a word to a byte through "off" and the choices string. On failure it lists every accepted
// word in the error.
bool EncodeParamWord(const ParamInfo& info, std::string_view word, int* byte, std::string* error) {
  // Only entries with an off byte take "off" here. For filter.type and dist.type, whose off byte
  // is -1, "off" is found in the choices instead, at position 0.
  if (word == "off" && info.off_byte >= 0) {
    *byte = info.off_byte;
    return true;
  }
  std::string options;
  if (info.choices != nullptr) {
    const char* s = info.choices;
    int index = 0;
    // Walks the choices one word at a time. strcspn finds the next space or the terminator, and
    // the loop ends when s reaches the terminator.
    while (*s != 0) {
      const char* end = s + std::strcspn(s, " ");
      std::string_view item(s, size_t(end - s));
      // The position counts every word, including those that carry "=value". For "saw pulse
      // triangle sine noise", "triangle" gives 2, while in "serial=0 parallel=64", "parallel"
      // gives 64.
      int value = index;
      if (const size_t eq = item.find('='); eq != std::string_view::npos) {
        // atoi reads the digits after '='; the copy into std::string supplies the terminator that
        // the string_view lacks.
        value = std::atoi(std::string(item.substr(eq + 1)).c_str());
        item = item.substr(0, eq);
      }
      if (item == word) {
        *byte = value;
        return true;
      }
      options += (options.empty() ? "" : ", ") + std::string(item);
      ++index;
      // Steps over a single space; at the last word end points at the terminator, so the next loop
      // test stops.
      s = *end == ' ' ? end + 1 : end;
    }
  }
  // "off" joins the listed options only where the first check could have accepted it.
  if (info.off_byte >= 0) options += options.empty() ? "off" : ", off";
  *error = std::string(info.name) + ": unknown word '" + std::string(word) + "'" +
           (options.empty() ? "" : " (" + options + ")");
  return false;
}

// Returns the kSyncNames index of a note value, or 0 for unknown text. The loop starts at 1
// because index 0 holds no name.
int SyncIndex(std::string_view text) {
  for (int i = 1; i <= kSyncValues; ++i)
    if (text == kSyncNames[i]) return i;
  // Aliases for names in the table: 18 is "1bar", 16 is "1T" and 19 is "1bar.", so "1/1" and
  // "1bars" read as one bar.
  if (text == "1/1" || text == "1bars") return 18;
  if (text == "1/1T") return 16;
  if (text == "1/1.") return 19;
  return 0;
}

// Inverse of SyncIndex for the main names. Index 0 and any index out of range give nullptr, so
// callers must check before printing.
const char* SyncName(int index) {
  return index >= 1 && index <= kSyncValues ? kSyncNames[index] : nullptr;
}

}  // namespace rn::synth
