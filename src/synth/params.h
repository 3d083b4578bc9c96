// The meaning of the patch bytes, modulation entries, global parameters and controllers, with their
// curves.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "synth/dsp.h"

namespace rn::synth {

inline constexpr int kPatchParams = 85;  // parameter bytes stored at the start of a patch record
// Parameter slots of a voice: 0..84 are the record's bytes, 85..127 are extended parameters. An
// extended parameter starts at its default (kExtendedDefault) and a patch sets it with a "set"
// entry (source kSrcSet, amount = the value, destination = the slot); modulation entries move it
// like any other slot.
inline constexpr int kParamSlots = 128;
inline constexpr int kGlobalParams = 22;  // global bytes every block stores
// Global slots: bytes 22 and beyond are read when the block stores them, else count as 0.
inline constexpr int kGlobalSlots = 25;
inline constexpr int kChannels = 16;
inline constexpr int kControllers = tune::kControllerCount;
inline constexpr int kSpeechChannelIndex = tune::kSpeechChannelIndex;  // channel 16

// Patch parameter bytes. Oscillator n (0..2) starts at 8 * n, filter n (0..1) at 24 + 6 * n.
namespace p {
inline constexpr int kOscWave = 0;       // 0 saw, 1 pulse, 2 triangle, 3 sine, 4 noise
inline constexpr int kOscWidth = 1;      // pulse width: 0 square .. 127 thin; noise: colour
inline constexpr int kOscTranspose = 2;  // semitones, 64 = none
inline constexpr int kOscDetune = 3;     // cents, 64 = none
inline constexpr int kOscLevel = 4;      // 0 silent .. 127 full (square law)
inline constexpr int kOscUnison = 5;     // 0 one voice; more: three voices spread up to 50 cents
inline constexpr int kOscPm = 6;         // phase modulation depth by the modulator
inline constexpr int kOscRing = 7;       // osc 2/3: ring modulation mix; osc 1: sub-octave level
inline constexpr int kOscStride = 8;

inline constexpr int kFilterType = 24;  // 0 off, 1 low, 2 band, 3 high, 4 notch, 5 ladder low 24 dB
inline constexpr int kFilterCutoff = 25;
inline constexpr int kFilterResonance = 26;
inline constexpr int kFilterEnvAmount = 27;  // envelope 2, 64 = none
inline constexpr int kFilterKeyTrack = 28;   // 0 none .. 127 full
inline constexpr int kFilterDrive = 29;      // 0 clean .. 127 +30 dB into a soft clipper
inline constexpr int kFilterStride = 6;
inline constexpr int kFilterRouting = 36;  // below 64 serial, 64 and above parallel
inline constexpr int kFilterBalance = 37;  // parallel mix: 0 filter 1 .. 127 filter 2

inline constexpr int kDistType = 38;  // 0 off, 1 soft, 2 hard, 3 fold, 4 bit crush, 5 rate reduce
inline constexpr int kDistDrive = 39;
inline constexpr int kDistMix = 40;
inline constexpr int kDistTone = 41;  // low pass after the stage, 127 open

inline constexpr int kEnv1 = 42;  // amplifier envelope: attack, decay, sustain, release, curve
inline constexpr int kEnv2 = 47;  // modulation envelope, same five bytes
inline constexpr int kEnvAttack = 0, kEnvDecay = 1, kEnvSustain = 2, kEnvRelease = 3, kEnvCurve = 4;

inline constexpr int kLfo1 = 52;  // wave, rate, delay, mode, depth
inline constexpr int kLfo2 = 57;
inline constexpr int kLfoWave = 0, kLfoRate = 1, kLfoDelay = 2, kLfoMode = 3, kLfoDepth = 4;

inline constexpr int kGlideTime = 62;
inline constexpr int kGlideMode = 63;  // below 64 always, 64 and above legato only
inline constexpr int kEnv2Pitch = 64;  // semitones / 2, 64 = none
inline constexpr int kPolyphony = 65;  // 0 = 16, 1 = mono legato, else voices (at most 64)
inline constexpr int kVolume = 66;
inline constexpr int kPan = 67;
inline constexpr int kVelocityAmp = 68;
inline constexpr int kVelocityCutoff = 69;  // 64 = none
inline constexpr int kKeyPanSpread = 70;
inline constexpr int kPhaseMode = 71;  // below 64 phases restart at each note, else free
inline constexpr int kReverbSend = 72;
inline constexpr int kDelaySend = 73;
inline constexpr int kChorusMix = 74;
inline constexpr int kChorusRate = 75;
inline constexpr int kChorusDepth = 76;
inline constexpr int kChorusFeedback = 77;  // 64 = none
inline constexpr int kCompThreshold = 78;   // 0 = off
inline constexpr int kCompRatio = 79;
inline constexpr int kCompSpeed = 80;
inline constexpr int kCompMakeup = 81;
inline constexpr int kLowCut = 82;   // 0 = off
inline constexpr int kHighCut = 83;  // 127 = off
inline constexpr int kDrift = 84;

// Extended parameters (slots 85..127), set by "set" entries.
inline constexpr int kBendRange = 85;       // pitch bend range in semitones (default 2)
inline constexpr int kOscDecay = 86;        // 86..88: oscillator n's own decay, 0 = none
inline constexpr int kPitchEnvAmount = 89;  // semitones at the note's start, 64 = none
inline constexpr int kPitchEnvTime = 90;    // how fast that offset falls away
inline constexpr int kChokeGroup = 91;      // 0 none; a note cuts the sounding notes of its group
inline constexpr int kUnisonWidth = 92;     // unison copies spread across the stereo field
inline constexpr int kDuckSource = 93;      // 0 none; 1..16: the channel that ducks this one
inline constexpr int kDuckDepth = 94;       // 0..24 dB at the source's full level
inline constexpr int kDuckRelease = 95;     // how fast the level comes back
inline constexpr int kEqLowGain = 96;       // low shelf, 64 = 0 dB
inline constexpr int kEqLowFreq = 97;
inline constexpr int kEqMidGain = 98;       // peaking band, 64 = 0 dB
inline constexpr int kEqMidFreq = 99;
inline constexpr int kEqMidQ = 100;
inline constexpr int kEqHighGain = 101;     // high shelf, 64 = 0 dB
inline constexpr int kEqHighFreq = 102;
inline constexpr int kLfo1Sync = 103;       // 0 free (rate in Hz); else a note value (kSyncBeats)
inline constexpr int kLfo2Sync = 104;
inline constexpr int kExtendedFirst = 85;
inline constexpr int kExtendedEnd = 105;  // slots from here to 127 have no meaning yet

// The singer on channel 16 reads these oscillator-1 bytes with a meaning of its own.
inline constexpr int kSingBreath = 1;
inline constexpr int kSingFormantShift = 6;  // 64 = neutral
inline constexpr int kSingConsonants = 7;    // 64 = normal strength
}  // namespace p

// Default values of the extended slots, 85..127.
inline constexpr uint8_t kExtendedDefault[kParamSlots - kPatchParams] = {
    2,                   // kBendRange
    0, 0, 0,             // kOscDecay 1..3
    64, 0,               // kPitchEnvAmount, kPitchEnvTime
    0, 0,                // kChokeGroup, kUnisonWidth
    0, 0, 40,            // kDuckSource, kDuckDepth, kDuckRelease
    64, 48, 64, 80, 48,  // kEqLowGain, kEqLowFreq, kEqMidGain, kEqMidFreq, kEqMidQ
    64, 100,             // kEqHighGain, kEqHighFreq
    0, 0,                // kLfo1Sync, kLfo2Sync
};

// Sources of the modulation entries.
enum ModSource : uint8_t {
  kSrcNone = 0,
  kSrcVelocity = 1,
  kSrcNote = 2,
  kSrcEnv1 = 3,
  kSrcEnv2 = 4,
  kSrcLfo1 = 5,
  kSrcLfo2 = 6,
  kSrcController1 = 7,  // controllers 1..7 are sources 7..13
  kSrcRandom = 14,
  kSrcGate = 15,
  kSrcCount = 16,
  // Not a modulation: the entry sets slot `destination` of the patch to `amount` (0..127).
  kSrcSet = 64,
};

// Global parameter bytes.
namespace g {
inline constexpr int kMasterAttenuation = 0;  // 0 = 0 dB, 0.375 dB per step down
inline constexpr int kReverbLevel = 1;
inline constexpr int kReverbDecay = 2;
inline constexpr int kReverbPreDelay = 3;
inline constexpr int kReverbDamping = 4;
inline constexpr int kReverbLowCut = 5;
inline constexpr int kReverbSize = 6;
inline constexpr int kReverbModulation = 7;
inline constexpr int kDelayLevel = 8;
inline constexpr int kDelayTimeLeft = 9;
inline constexpr int kDelayTimeRight = 10;
inline constexpr int kDelayFeedback = 11;
inline constexpr int kDelayDamping = 12;
inline constexpr int kDelayPingPong = 13;
inline constexpr int kDelayToReverb = 14;
inline constexpr int kMasterLowCut = 15;   // 0 = off
inline constexpr int kMasterHighCut = 16;  // 0 = off
inline constexpr int kCompThreshold = 17;  // 0 = off
inline constexpr int kCompRatio = 18;
inline constexpr int kCompAttack = 19;
inline constexpr int kCompRelease = 20;
inline constexpr int kCompMakeup = 21;
// Read only when the block stores them; 0 when it does not.
inline constexpr int kMasterBoost = 22;     // 0.25 dB per step up (0 .. +31.75 dB)
inline constexpr int kDelaySyncLeft = 23;   // 0: byte 9 is a time; else a note value (kSyncBeats)
inline constexpr int kDelaySyncRight = 24;  // 0: byte 10 is a time; else a note value
}  // namespace g

// Controllers 1..7 (index 0..6) and the value each channel starts with.
namespace cc {
inline constexpr int kModulation = 0;
inline constexpr int kBrightness = 1;
inline constexpr int kExpression = 2;
inline constexpr int kPan = 3;  // on channel 16, values below 63 select the speech text
inline constexpr int kReverbSend = 4;
inline constexpr int kDelaySend = 5;
inline constexpr int kVolume = 6;
inline constexpr uint8_t kInitial[kControllers] = {0, 64, 127, 64, 64, 64, 100};
}  // namespace cc


// Note values of the tempo-synced settings, in quarter notes: 1 = 1/64 .. 22 = 8 bars (4/4).
inline constexpr int kSyncValues = 22;
inline constexpr float kSyncBeats[kSyncValues + 1] = {
    0.0f,                    // 0: not synced
    1.0f / 16, 1.0f / 12,    // 1/64, 1/32 triplet
    1.0f / 8, 1.0f / 6,      // 1/32, 1/16 triplet
    3.0f / 16, 1.0f / 4,     // 1/32 dotted, 1/16
    1.0f / 3, 3.0f / 8,      // 1/8 triplet, 1/16 dotted
    1.0f / 2, 2.0f / 3,      // 1/8, 1/4 triplet
    3.0f / 4, 1.0f,          // 1/8 dotted, 1/4
    4.0f / 3, 3.0f / 2,      // 1/2 triplet, 1/4 dotted
    2.0f, 8.0f / 3,          // 1/2, whole triplet
    3.0f, 4.0f,              // 1/2 dotted, 1 bar
    6.0f, 8.0f,              // 1 bar dotted, 2 bars
    16.0f, 32.0f,            // 4 bars, 8 bars
};
// Quarter notes of a sync byte, or 0 when it is not synced.
inline float SyncBeats(float b) {
  const int i = static_cast<int>(b + 0.5f);
  return i <= 0 ? 0.0f : kSyncBeats[i > kSyncValues ? kSyncValues : i];
}

// Bytes whose value 64 means "none" (signed amounts around the centre). Their neutral value is
// 64, and a 0 there is almost always a mistake: it means the largest amount downwards.
inline bool IsBipolarParam(int slot) {
  switch (slot) {
    case p::kOscTranspose:
    case p::kOscTranspose + p::kOscStride:
    case p::kOscTranspose + 2 * p::kOscStride:
    case p::kOscDetune:
    case p::kOscDetune + p::kOscStride:
    case p::kOscDetune + 2 * p::kOscStride:
    case p::kFilterEnvAmount:
    case p::kFilterEnvAmount + p::kFilterStride:
    case p::kLfo2 + p::kLfoDepth:
    case p::kEnv2Pitch:
    case p::kPan:
    case p::kVelocityCutoff:
    case p::kChorusFeedback:
    case p::kPitchEnvAmount:
    case p::kEqLowGain:
    case p::kEqMidGain:
    case p::kEqHighGain:
      return true;
    default:
      return false;
  }
}

// A patch whose every bipolar byte holds 64 ("none"), with open tone and high cut, filter 2
// open, and everything else 0: the starting point of a patch that sets only what it means.
inline std::array<uint8_t, kPatchParams> NeutralPatch() {
  std::array<uint8_t, kPatchParams> b{};
  for (int i = 0; i < kPatchParams; ++i)
    if (IsBipolarParam(i)) b[i] = 64;
  b[p::kFilterCutoff + p::kFilterStride] = 127;
  b[p::kDistTone] = 127;
  b[p::kHighCut] = 127;
  return b;
}

// One slot of a patch record: its byte, its "set" entry (the last one wins) or its default.
inline float PatchSlot(const uint8_t* record, int slot) {
  if (slot < kPatchParams) return record[slot] > 127 ? 127.0f : record[slot];
  float value = kExtendedDefault[slot - kPatchParams];
  const int count = record[kPatchParams];
  const uint8_t* m = record + kPatchParams + 1;
  for (int i = 0; i < count; ++i, m += 3)
    if (m[0] == kSrcSet && m[2] == slot) value = m[1] > 127 ? 127.0f : m[1];
  return value;
}

// The parameter slots of a patch record: its 85 bytes (values above 127 count as 127), the
// extended slots at their defaults, then the record's "set" entries applied in order.
// Once a note or a program change: built for size.
[[gnu::cold]] inline void LoadPatchSlots(const uint8_t* record, float* slots) {
  for (int i = 0; i < kPatchParams; ++i) slots[i] = record[i] > 127 ? 127.0f : record[i];
  for (int i = kPatchParams; i < kParamSlots; ++i) slots[i] = kExtendedDefault[i - kPatchParams];
  const int count = record[kPatchParams];
  const uint8_t* m = record + kPatchParams + 1;
  for (int i = 0; i < count; ++i, m += 3)
    if (m[0] == kSrcSet && m[2] < kParamSlots) slots[m[2]] = m[1] > 127 ? 127.0f : m[1];
}

// ---- Curves from byte values (floats, since modulation moves them between steps) ----

inline float Unit(float b) {
  return Clamp(b, 0.0f, 127.0f) * (1.0f / 127.0f);
}
inline float Bipolar(float b) {
  return (Clamp(b, 0.0f, 127.0f) - 64.0f) * (1.0f / 64.0f);
}
// Levels: square law, so 90 is about -6 dB and 64 about -12 dB.
inline float LevelGain(float b) {
  const float u = Unit(b);
  return u * u;
}
// Envelope and glide times: cubic from 1 ms to 10 s (32 = 0.17 s, 64 = 1.3 s).
inline float EnvSeconds(float b) {
  const float u = Unit(b);
  return 0.001f + 10.0f * u * u * u;
}
// Glide time: a fifth of the envelope curve, 0 = no glide.
inline float GlideSeconds(float b) { return b > 0 ? EnvSeconds(b) * 0.2f : 0.0f; }
// Filter cutoff in "cutoff steps": step 0 is 20 Hz and step 127 is 20 kHz (about 0.94 semitones
// per step). Key tracking, envelopes and controllers move the cutoff in steps.
inline constexpr float kCutoffStepsPerSemitone = 127.0f / 119.589f;
inline float CutoffHz(float steps) {
  return 20.0f * FastExp2(steps * (9.96578f / 127.0f));
}
// LFO rate: 0.05 Hz .. 30 Hz, exponential.
inline float LfoHz(float b) {
  return 0.05f * FastExp2(Unit(b) * 9.2288f);
}
// ---- Voice curves ----

// Pulse width: the share of the cycle that is high, 50 % (square) .. 3 %.
inline float PulseWidth(float b) { return 0.5f - 0.47f * Unit(b); }
// Noise colour (the width byte of a noise oscillator): 0 white; above, a one-pole low pass that
// falls from 20 kHz towards 200 Hz.
inline float NoiseColourHz(float b) { return 20000.0f * FastExp2(-6.64f * Unit(b)); }
// Phase modulation depth of oscillators 2 and 3 by their modulator, in cycles (0 .. 2).
inline float PmCycles(float b) {
  const float u = Unit(b);
  return 2.0f * u * u;
}
// Feedback of oscillator 1 on itself, in cycles (0 .. 0.16, one radian): from a sine towards a
// saw; deeper feedback only makes noise.
inline float FeedbackCycles(float b) {
  const float u = Unit(b);
  return 0.16f * u * u;
}
// Unison: three copies at -s, 0 and +s cents.
inline float UnisonCents(float b) {
  const float u = Unit(b);
  return 50.0f * u * u;
}
// Vibrato depth of LFO 1 in semitones (0 .. 2).
inline float VibratoSemitones(float b) { return 2.0f * LevelGain(b); }
// Envelope 2 on pitch, semitones at full level (-32 .. +31.5).
inline float Env2PitchSemitones(float b) { return 32.0f * Bipolar(b); }
// Envelope 2 on a filter's cutoff, steps at full level (-128 .. +126).
inline float FilterEnvSteps(float b) { return 2.0f * (Clamp(b, 0.0f, 127.0f) - 64.0f); }
// LFO 2 on the cutoffs, steps at full swing.
inline float Lfo2CutoffSteps(float b) { return Clamp(b, 0.0f, 127.0f) - 64.0f; }
// Filter drive into the soft clipper, as a gain (1 .. 32, +30 dB).
inline float FilterDriveGain(float b) { return FastExp2(5.0f * Unit(b)); }
// State-variable damping k = 1 / Q, Q = 0.6 * 2^(6.7 u^2) (0.6 .. 62).
inline float SvfDamping(float b) {
  const float u = Unit(b);
  return 1.0f / (0.6f * FastExp2(6.7f * u * u));
}
// Ladder feedback, self-oscillating at the top.
inline float LadderFeedback(float b) {
  const float u = Unit(b);
  return 3.96f * u * std::sqrt(u);
}
// Distortion drive of the clippers, as a gain (1 .. 64, +36 dB).
inline float ClipDriveGain(float b) { return FastExp2(6.0f * Unit(b)); }
// The folder's drive: how many times the wave folds (1 .. 6); more only makes noise.
inline float FoldDriveGain(float b) { return 1.0f + 5.0f * Unit(b); }
// Bit crush: 2^(16 - 14u) levels (65,536 .. 4).
inline float CrushLevels(float b) { return FastExp2(16.0f - 14.0f * Unit(b)); }
// Sample-rate reduction: each sample held this many samples (1 .. 64).
inline int RateHoldSamples(float b) { return 1 + static_cast<int>(63.0f * Unit(b)); }
// Envelope attack curve: how far above full level the attack aims (far above: nearly a straight
// line; just above: the fast-then-slow shape of an analog charge).
inline float AttackOvershoot(float b) { return 0.02f + 3.0f * (1.0f - Unit(b)); }
// An oscillator's own decay (0 none): time to fall by 60 dB.
inline float OscDecaySeconds(float b) { return EnvSeconds(b); }
// Pitch envelope: the offset at the note's start and the time it takes to fall by 60 dB.
inline float PitchEnvSemitones(float b) { return Clamp(b, 0.0f, 127.0f) - 64.0f; }
inline float PitchEnvSeconds(float b) { return EnvSeconds(b); }
// Random detune of each note by drift, cents at most.
inline float DriftCents(float b) { return 15.0f * Unit(b); }

// Master gain: byte 0 lowers by 0.375 dB a step, byte 22 raises by 0.25 dB a step.
inline float MasterGainDb(float attenuation, float boost) {
  return -0.375f * Clamp(attenuation, 0.0f, 127.0f) + 0.25f * Clamp(boost, 0.0f, 127.0f);
}
inline float DbToGain(float db) {
  return FastExp2(db * 0.166096405f);
}
inline float NoteHz(float note) {
  return 440.0f * FastExp2((note - 69.0f) * (1.0f / 12.0f));
}

// ---- Curves of the channel strip, the effects and the master bus ----

// Channel strip (patch bytes 72..83 and the extended slots 93..102).
// Chorus: rate 0.05 * 2^(7.3u) Hz; the delay swings +-8u ms around 10 ms; feedback
// (v - 64) / 64 * 0.9, high values flange.
inline constexpr float kChorusCentreSeconds = 0.010f;
inline float ChorusHz(float b) { return 0.05f * FastExp2(Unit(b) * 7.3f); }
inline float ChorusSwingSeconds(float b) { return Unit(b) * 0.008f; }
inline float ChorusFeedback(float b) { return Bipolar(b) * 0.9f; }
// Compressor threshold, channel and master: 0 is off, else -0.375 dB a step.
inline float CompThresholdDb(float b) { return -0.375f * Clamp(b, 0.0f, 127.0f); }
inline float CompRatio(float b) { return 1.0f + 19.0f * Unit(b); }
// The channel compressor's one speed byte sets both times: attack 0.5 .. 50.5 ms, release
// 30 .. 630 ms.
inline float ChannelCompAttackSeconds(float b) { return 0.0005f + 0.05f * Unit(b); }
inline float ChannelCompReleaseSeconds(float b) { return 0.03f + 0.6f * Unit(b); }
inline float ChannelCompMakeupDb(float b) { return 24.0f * Unit(b); }
// Channel low cut: 0 is off, else 20 * 2^(6.644u) Hz (20 Hz .. 2 kHz). The high cut uses the
// cutoff steps (CutoffHz).
inline float LowCutHz(float b) { return 20.0f * FastExp2(Unit(b) * 6.644f); }
// Volume (controller 7, 100 = unity, up to +4.1 dB) and expression (controller 3) as gains.
inline float VolumeGain(float c) {
  const float v = c * 0.01f;
  return v * v;
}
inline float ExpressionGain(float c) {
  const float e = c * (1.0f / 127.0f);
  return e * e;
}
// The send controllers 5 and 6 scale their byte's send by c / 64.
inline float SendScale(float c) { return c * (1.0f / 64.0f); }
// Pan as a balance (u: 0 left .. 1 right): the far side falls to 0, the near side stays full.
inline float BalanceLeft(float u) { return u < 0.5f ? 1.0f : 2.0f * (1.0f - u); }
inline float BalanceRight(float u) { return u > 0.5f ? 1.0f : 2.0f * u; }
// Ducking: the reduction at the source's full level (0 .. 24 dB), and the time constant of the
// way back, 10 ms * 2^(6.644u) (10 ms .. 1 s). The attack is fixed.
inline constexpr float kDuckAttackSeconds = 0.002f;
inline float DuckDepthDb(float b) { return 24.0f * Unit(b); }
inline float DuckReleaseSeconds(float b) { return 0.01f * FastExp2(Unit(b) * 6.644f); }
// EQ: gain 0.25 dB a step around 64 (-16 .. +15.75 dB); band frequencies on the cutoff steps
// (CutoffHz); the peaking band's Q is 0.2 * 2^(6u) (0.2 .. 12.8; 48 is about 1).
inline float EqGainDb(float b) { return 0.25f * (Clamp(b, 0.0f, 127.0f) - 64.0f); }
inline float EqQ(float b) { return 0.2f * FastExp2(6.0f * Unit(b)); }

// Reverb (global bytes 1..7).
inline float ReverbReturnGain(float b) { return LevelGain(b) * 0.7f; }
inline float ReverbT60Seconds(float b) { return 0.2f * FastExp2(Unit(b) * 6.644f); }
inline float ReverbPreDelaySeconds(float b) { return Unit(b) * 0.2f; }
inline float ReverbLowCutHz(float b) { return 20.0f * FastExp2(Unit(b) * 5.64f); }
// Line lengths times 0.5 .. 2.
inline float ReverbSizeScale(float b) { return 0.5f * FastExp2(Unit(b) * 2.0f); }
// How far the moving lines swing, in samples.
inline float ReverbSwingSamples(float b) { return Unit(b) * 12.0f + 1.0f; }
// The damping low pass in the reverb's and the delay's feedback: 20 kHz * 2^(-5.32u).
inline float DampingHz(float b) { return 20000.0f * FastExp2(-Unit(b) * 5.32f); }

// Stereo delay (global bytes 8..14, 23 and 24). An unsynced time is (v + 1) * 220 frames
// (5 .. 640 ms in steps of 4.99 ms); a synced one is its note value at the tune's tempo.
inline float DelayFrames(float b) {
  return (static_cast<float>(static_cast<int>(Clamp(b, 0.0f, 127.0f))) + 1.0f) * 220.0f;
}
inline float DelayFeedback(float b) { return Unit(b) * 0.95f; }
inline float SyncedSeconds(float sync, float quarter_seconds) {
  return SyncBeats(sync) * quarter_seconds;
}

// Master (global bytes 15..21): cuts, compressor times and makeup.
inline float MasterLowCutHz(float b) { return 20.0f * FastExp2(Unit(b) * 3.907f); }
inline float MasterHighCutHz(float b) { return 20000.0f * FastExp2(-Unit(b) * 3.32f); }
inline float MasterCompAttackSeconds(float b) { return 0.0001f * FastExp2(Unit(b) * 9.966f); }
inline float MasterCompReleaseSeconds(float b) { return 0.01f * FastExp2(Unit(b) * 7.644f); }
inline float MasterCompMakeupDb(float b) { return 0.19f * Clamp(b, 0.0f, 127.0f); }

}  // namespace rn::synth
