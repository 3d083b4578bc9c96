// The meaning of the patch bytes, modulation entries, global parameters and controllers, with their
// curves.
#pragma once

#include <array>
#include <cstdint>

#include "synth/dsp.h"

namespace rn::synth {

inline constexpr int kPatchParams = 85;
inline constexpr int kGlobalParams = 22;
inline constexpr int kChannels = 16;
inline constexpr int kSpeechChannel = 15;  // channel 16
inline constexpr int kControllers = 7;

// Patch parameter bytes. Oscillator n (0..2) starts at 8 * n, filter n (0..1) at 24 + 6 * n.
namespace p {
inline constexpr int kOscWave = 0;       // 0 saw, 1 pulse, 2 triangle, 3 sine, 4 noise
inline constexpr int kOscWidth = 1;      // pulse width: 0 square .. 127 thin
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

// The singer on channel 16 reads these oscillator-1 bytes with a meaning of its own.
inline constexpr int kSingBreath = 1;
inline constexpr int kSingFormantShift = 6;  // 64 = neutral
inline constexpr int kSingConsonants = 7;    // 64 = normal strength
}  // namespace p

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

inline constexpr int kSpeechSelectLimit = 63;

// A patch whose every "none" byte holds its neutral value (no transpose, detune, envelope
// amount, pan, velocity cutoff or chorus feedback; open tone and high cut, filter 2 open) and
// everything else 0: the starting point of a patch that sets only what it means.
inline std::array<uint8_t, kPatchParams> NeutralPatch() {
  std::array<uint8_t, kPatchParams> b{};
  for (int osc = 0; osc < 3; ++osc) {
    b[p::kOscTranspose + osc * p::kOscStride] = 64;
    b[p::kOscDetune + osc * p::kOscStride] = 64;
  }
  b[p::kFilterEnvAmount] = 64;
  b[p::kFilterEnvAmount + p::kFilterStride] = 64;
  b[p::kFilterCutoff + p::kFilterStride] = 127;
  b[p::kDistTone] = 127;
  b[p::kEnv2Pitch] = 64;
  b[p::kPan] = 64;
  b[p::kVelocityCutoff] = 64;
  b[p::kChorusFeedback] = 64;
  b[p::kHighCut] = 127;
  return b;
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
inline float DbToGain(float db) {
  return FastExp2(db * 0.166096405f);
}
inline float NoteHz(float note) {
  return 440.0f * FastExp2((note - 69.0f) * (1.0f / 12.0f));
}

}  // namespace rn::synth
