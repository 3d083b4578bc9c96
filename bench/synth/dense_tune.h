// A dense test tune: 15 channels, about twenty voices at once, reverb, delay and the singer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "synth/params.h"
#include "tune/events.h"
#include "tune/writer.h"

namespace rn::synth::bench {

// Builds one patch record from NeutralPatch, then a shared base (envelope 1 at attack 3, decay 40,
// sustain 100, release 30; two LFO rates; volume 100; reverb send 50), then the `settings` pairs,
// then `mods`. Any parameter not named here keeps its neutral value.
inline tune::PatchRecord DensePatch(std::initializer_list<std::pair<int, int>> settings,
                                    std::vector<tune::Modulation> mods = {}) {
  tune::PatchRecord r;
  r.params = NeutralPatch();
  auto& b = r.params;
  b[p::kEnv1 + p::kEnvAttack] = 3;
  b[p::kEnv1 + p::kEnvDecay] = 40;
  b[p::kEnv1 + p::kEnvSustain] = 100;
  b[p::kEnv1 + p::kEnvRelease] = 30;
  b[p::kEnv2 + p::kEnvDecay] = 40;
  b[p::kLfo1 + p::kLfoRate] = 70;
  b[p::kLfo2 + p::kLfoRate] = 40;
  b[p::kLfo2 + p::kLfoDepth] = 64;
  b[p::kVolume] = 100;
  b[p::kVelocityAmp] = 70;
  b[p::kReverbSend] = 50;
  // The pairs are applied last, so they override the base: the bass's {p::kReverbSend, 10}
  // replaces 50. Of two pairs for one index, the later wins. Values are narrowed to uint8_t; every
  // value in this file lies within 0 to 127.
  for (auto [index, value] : settings) b[static_cast<size_t>(index)] = static_cast<uint8_t>(value);
  r.modulations = std::move(mods);
  return r;
}

// `bars` bars of 4/4 at 120 bpm (2 s a bar); tick division 96.
inline tune::Tune DenseTune(int bars = 16) {
  using tune::NoteEvent;
  tune::Tune t;
  // The tick constants below assume this value: kBeat 96 and kBar 384.
  t.tick_division = 96;
  // One global entry at tick 0. 500000 microseconds a quarter note is 120 bpm, so a 384-tick bar
  // lasts 2 s.
  t.globals.push_back({0, 500000, 4, 4, 8});
  // Zeroed to kGlobalParams entries, so any global not set below stays 0.
  t.global_params.assign(kGlobalParams, 0);
  auto& gp = t.global_params;
  gp[g::kReverbLevel] = 80;
  gp[g::kReverbDecay] = 62;
  gp[g::kReverbPreDelay] = 10;
  gp[g::kReverbDamping] = 50;
  gp[g::kReverbLowCut] = 30;
  gp[g::kReverbSize] = 80;
  gp[g::kReverbModulation] = 40;
  gp[g::kDelayLevel] = 70;
  gp[g::kDelayTimeLeft] = 74;   // 375 ms: a dotted eighth
  gp[g::kDelayTimeRight] = 49;  // 250 ms
  gp[g::kDelayFeedback] = 60;
  gp[g::kDelayDamping] = 50;
  gp[g::kDelayPingPong] = 80;
  gp[g::kDelayToReverb] = 50;
  gp[g::kMasterLowCut] = 8;
  gp[g::kCompThreshold] = 24;
  gp[g::kCompRatio] = 20;
  gp[g::kCompAttack] = 50;
  gp[g::kCompRelease] = 60;
  gp[g::kCompMakeup] = 10;

  // One oscillator stride: `o + X` sets X one oscillator further on, and `2 * o + X` (patch 10)
  // two further on.
  const int o = p::kOscStride;
  // The second filter block's type index. Patch 10 also sets `f2 + 1`, the parameter after it.
  const int f2 = p::kFilterType + p::kFilterStride;
  // A patch's position in this list is its program number. Channels 0 to 12 select programs 0 to
  // 12 and channel 15 selects 13, so reordering the list changes which channel plays which sound.
  t.patches = {
      // 0 bass: saw and sub through the ladder, short filter envelope
      DensePatch({{p::kOscLevel, 100},
                  {p::kOscRing, 70},
                  {p::kFilterType, 5},
                  {p::kFilterCutoff, 55},
                  {p::kFilterResonance, 60},
                  {p::kFilterEnvAmount, 90},
                  {p::kEnv2 + p::kEnvDecay, 30},
                  {p::kEnv2 + p::kEnvSustain, 10},
                  {p::kPolyphony, 1},
                  {p::kGlideTime, 20},
                  {p::kReverbSend, 10}}),
      // 1 pad: unison saws, chorus, slow attack, LFO on the cutoff
      DensePatch({{p::kOscLevel, 90},
                  {p::kOscUnison, 90},
                  {o + p::kOscLevel, 70},
                  {o + p::kOscTranspose, 76},
                  {o + p::kOscDetune, 71},
                  {p::kFilterType, 1},
                  {p::kFilterCutoff, 80},
                  {p::kFilterResonance, 30},
                  {p::kEnv1 + p::kEnvAttack, 45},
                  {p::kEnv1 + p::kEnvRelease, 55},
                  {p::kChorusMix, 70},
                  {p::kChorusRate, 30},
                  {p::kChorusDepth, 70},
                  {p::kReverbSend, 90},
                  {p::kPhaseMode, 100},
                  {p::kDrift, 60},
                  {p::kVolume, 80}},
                 {{kSrcLfo2, 74, static_cast<uint8_t>(p::kFilterCutoff)}}),
      // 2 arp: pulse with PWM, delay send
      DensePatch({{p::kOscWave, 1},
                  {p::kOscWidth, 40},
                  {p::kOscLevel, 100},
                  {p::kFilterType, 1},
                  {p::kFilterCutoff, 85},
                  {p::kFilterEnvAmount, 80},
                  {p::kEnv1 + p::kEnvSustain, 0},
                  {p::kEnv1 + p::kEnvDecay, 30},
                  {p::kDelaySend, 90},
                  {p::kKeyPanSpread, 80},
                  {p::kVolume, 85}},
                 {{kSrcLfo1, 90, static_cast<uint8_t>(p::kOscWidth)}}),
      // 3 lead: two saws, glide, vibrato, soft distortion
      DensePatch({{p::kOscLevel, 100},
                  {o + p::kOscLevel, 90},
                  {o + p::kOscDetune, 72},
                  {p::kFilterType, 5},
                  {p::kFilterCutoff, 85},
                  {p::kFilterResonance, 40},
                  {p::kDistType, 1},
                  {p::kDistDrive, 40},
                  {p::kDistMix, 60},
                  {p::kLfo1 + p::kLfoDepth, 25},
                  {p::kLfo1 + p::kLfoDelay, 40},
                  {p::kPolyphony, 1},
                  {p::kGlideTime, 30},
                  {p::kGlideMode, 100},
                  {p::kDelaySend, 60}}),
      // 4 kick: sine with a falling pitch
      DensePatch({{p::kOscWave, 3},
                  {p::kOscLevel, 127},
                  {p::kEnv2Pitch, 90},
                  {p::kEnv2 + p::kEnvDecay, 18},
                  {p::kEnv2 + p::kEnvSustain, 0},
                  {p::kEnv1 + p::kEnvDecay, 40},
                  {p::kEnv1 + p::kEnvSustain, 0},
                  {p::kVolume, 120},
                  {p::kReverbSend, 0}}),
      // 5 hat: high-passed noise
      DensePatch({{p::kOscWave, 4},
                  {p::kOscLevel, 90},
                  {p::kFilterType, 3},
                  {p::kFilterCutoff, 110},
                  {p::kEnv1 + p::kEnvDecay, 20},
                  {p::kEnv1 + p::kEnvSustain, 0},
                  {p::kEnv1 + p::kEnvRelease, 15},
                  {p::kPan, 80},
                  {p::kVolume, 70}}),
      // 6 bell: sine phase-modulated by a sine a ratio 3.5 above
      DensePatch({{p::kOscWave, 3},
                  {p::kOscLevel, 0},
                  {p::kOscTranspose, 86},
                  {o + p::kOscWave, 3},
                  {o + p::kOscLevel, 100},
                  {o + p::kOscPm, 70},
                  {p::kEnv1 + p::kEnvDecay, 70},
                  {p::kEnv1 + p::kEnvSustain, 0},
                  {p::kEnv1 + p::kEnvRelease, 60},
                  {p::kReverbSend, 100},
                  {p::kDelaySend, 40}}),
      // 7 strings: triangles and a saw, slow
      DensePatch({{p::kOscWave, 2},
                  {p::kOscLevel, 100},
                  {o + p::kOscLevel, 60},
                  {o + p::kOscDetune, 70},
                  {p::kFilterType, 1},
                  {p::kFilterCutoff, 90},
                  {p::kEnv1 + p::kEnvAttack, 35},
                  {p::kEnv1 + p::kEnvRelease, 50},
                  {p::kPan, 40},
                  {p::kVolume, 80}}),
      // 8 pluck: pulse through a band pass and the folder
      DensePatch({{p::kOscWave, 1},
                  {p::kOscLevel, 100},
                  {p::kFilterType, 2},
                  {p::kFilterCutoff, 90},
                  {p::kFilterResonance, 50},
                  {p::kDistType, 3},
                  {p::kDistDrive, 30},
                  {p::kDistMix, 50},
                  {p::kEnv1 + p::kEnvDecay, 35},
                  {p::kEnv1 + p::kEnvSustain, 0},
                  {p::kPan, 90},
                  {p::kVolume, 80}}),
      // 9 snare: noise and a triangle body
      DensePatch({{p::kOscWave, 4},
                  {p::kOscLevel, 90},
                  {o + p::kOscWave, 2},
                  {o + p::kOscLevel, 80},
                  {p::kFilterType, 2},
                  {p::kFilterCutoff, 95},
                  {p::kEnv1 + p::kEnvDecay, 28},
                  {p::kEnv1 + p::kEnvSustain, 0},
                  {p::kVolume, 90}}),
      // 10 organ-ish pad: three sines in octaves, parallel filters
      DensePatch({{p::kOscWave, 3},
                  {p::kOscLevel, 100},
                  {o + p::kOscWave, 3},
                  {o + p::kOscLevel, 70},
                  {o + p::kOscTranspose, 76},
                  {2 * o + p::kOscWave, 2},
                  {2 * o + p::kOscLevel, 50},
                  {2 * o + p::kOscTranspose, 83},
                  {p::kFilterType, 1},
                  {p::kFilterCutoff, 100},
                  {f2, 2},
                  {f2 + 1, 80},
                  {p::kFilterRouting, 100},
                  {p::kFilterBalance, 64},
                  {p::kEnv1 + p::kEnvAttack, 30},
                  {p::kVolume, 70}}),
      // 11 counter melody: ring-modulated triangle
      DensePatch({{p::kOscWave, 2},
                  {p::kOscLevel, 100},
                  {o + p::kOscWave, 3},
                  {o + p::kOscLevel, 80},
                  {o + p::kOscTranspose, 71},
                  {o + p::kOscRing, 80},
                  {p::kFilterType, 1},
                  {p::kFilterCutoff, 95},
                  {p::kDelaySend, 70},
                  {p::kPan, 30}}),
      // 12 brass: saw with a filter envelope and a compressor
      DensePatch({{p::kOscLevel, 100},
                  {o + p::kOscLevel, 80},
                  {o + p::kOscDetune, 68},
                  {p::kFilterType, 1},
                  {p::kFilterCutoff, 60},
                  {p::kFilterEnvAmount, 100},
                  {p::kEnv2 + p::kEnvAttack, 20},
                  {p::kEnv2 + p::kEnvSustain, 60},
                  {p::kCompThreshold, 40},
                  {p::kCompRatio, 60},
                  {p::kVolume, 80}}),
      // 13 singer (channel 16)
      DensePatch({{p::kSingBreath, 25},
                  {p::kSingFormantShift, 76},
                  {p::kSingConsonants, 64},
                  {p::kEnv1 + p::kEnvAttack, 25},
                  {p::kEnv1 + p::kEnvSustain, 127},
                  {p::kEnv1 + p::kEnvRelease, 40},
                  {p::kLfo1 + p::kLfoRate, 78},
                  {p::kLfo1 + p::kLfoDelay, 45},
                  {p::kLfo1 + p::kLfoDepth, 28},
                  {p::kGlideTime, 22},
                  {p::kVolume, 110},
                  {p::kReverbSend, 80},
                  {p::kDelaySend, 30}}),
  };
  // Channel 15's controller 3 is 0 from tick 0 and 1 from bar 8; each text's syllables are
  // separated by " - ".
  t.texts = {"la - la - lu - na - sun - ning - bright", "A - va - lon - mi - o - sO - lE"};

  // A bar, a beat, an eighth and a sixteenth at 96 ticks a beat: 384 = 4 × 96, 48 = 96 / 2, 24 =
  // 96 / 4.
  constexpr uint32_t kBar = 384, kBeat = 96, k8 = 48, k16 = 24;
  // Four four-note chords and their roots, picked by bar % 4, so the progression repeats every
  // four bars. Bar 5, for example, uses {53, 57, 60, 64} over root 41.
  const int chords[4][4] = {{57, 60, 64, 67}, {53, 57, 60, 64}, {48, 52, 55, 60}, {55, 59, 62, 65}};
  const int roots[4] = {45, 41, 36, 43};
  // Appends a note-on at `tick` and its note-off (velocity 0) at `tick + len`. Repeated notes on
  // one key need `len` to end before the next onset. The bass's eighths last 48 - 4 = 44 ticks, so
  // each off at 44 comes before the next on at 48.
  auto note = [&](int ch, uint32_t tick, int n, int vel, uint32_t len) {
    t.channels[ch].notes.push_back(
        NoteEvent{tick, static_cast<uint8_t>(n), static_cast<uint8_t>(vel)});
    t.channels[ch].notes.push_back(NoteEvent{tick + len, static_cast<uint8_t>(n), 0});
  };
  // Channels 0 to 12 play the patch of their own number. Channels 13 and 14 get no program and no
  // notes.
  for (int ch = 0; ch < 13; ++ch) t.channels[ch].programs.push_back({0, static_cast<uint8_t>(ch)});
  t.channels[15].programs.push_back({0, 13});
  t.channels[15].controllers[3].push_back({0, 0});
  for (int bar = 0; bar < bars; ++bar) {
    // Start tick of the bar: bar 3 starts at 3 × 384 = 1152.
    const uint32_t b = static_cast<uint32_t>(bar) * kBar;
    const int* chord = chords[bar % 4];
    const int root = roots[bar % 4];
    // Bass: eight eighths on the root, with i = 3 and 7 an octave higher.
    for (int i = 0; i < 8; ++i) note(0, b + i * k8, root + (i % 4 == 3 ? 12 : 0), 100, k8 - 4);
    // Pad: the chord held for the bar less 8 ticks, so it stops before the next bar's chord starts
    // on the same keys.
    for (int i = 0; i < 4; ++i) note(1, b, chord[i], 80, kBar - 8);
    // Arpeggio: sixteenths walking the chord, an octave up where i / 4 % 2 is 1 (i = 4–7 and
    // 12–15). Velocity cycles through 70, 85 and 100.
    for (int i = 0; i < 16; ++i)
      note(2, b + i * k16, chord[i % 4] + 12 * (i / 4 % 2), 70 + (i % 3) * 15, k16);
    // Lead: one note a beat, the chord note that `melody` picks for step (bar + i) % 8, an octave
    // up. In bar 0, beat 0 that is 57 + 12 = 69, and the pattern moves one step each bar.
    const int melody[8] = {0, 2, 3, 2, 0, 3, 1, 2};
    for (int i = 0; i < 4; ++i)
      note(3, b + i * kBeat, chord[melody[(bar + i) % 8] % 4] + 12, 100, kBeat - 10);
    for (int i = 0; i < 4; ++i) note(4, b + i * kBeat, 36, 120, 40);
    // Hat: every eighth, even ones at velocity 100 and odd ones at 70.
    for (int i = 0; i < 8; ++i) note(5, b + i * k8, 80, i % 2 ? 70 : 100, 10);
    // Bell: only in even bars, on beat 2, two octaves above the chord's third note.
    if (bar % 2 == 0) note(6, b + kBeat, chord[2] + 24, 90, kBeat);
    for (int i = 0; i < 4; ++i) note(7, b, chord[i] - 12, 70, kBar - 8);
    // Pluck: i = 0, 3 and 6 give onsets at ticks 0, 144 and 288, on chord[0], chord[3] and
    // chord[2], an octave up.
    for (int i = 0; i < 8; i += 3) note(8, b + i * k8, chord[i % 4] + 12, 90, k16);
    // Snare on beats 2 and 4, at ticks 96 and 288 of the bar.
    note(9, b + kBeat, 50, 110, 30);
    note(9, b + 3 * kBeat, 50, 110, 30);
    for (int i = 0; i < 3; ++i) note(10, b, chord[i] + 12, 60, kBar - 8);
    // Counter melody: chord[3] + 12 at tick 48 and chord[2] + 12 at tick 240, a beat each.
    for (int i = 0; i < 2; ++i) note(11, b + i * 2 * kBeat + k8, chord[3 - i] + 12, 80, kBeat);
    // Brass plays only in bars 2, 6, 10 and 14, so a tune of fewer than three bars has no brass
    // notes.
    if (bar % 4 == 2) note(12, b, chord[0], 100, 2 * kBeat);
    // The singer: one syllable per beat, the second text from bar 8.
    if (bar == 8) t.channels[15].controllers[3].push_back({b, 1});
    // Singer: four notes a bar, 90 ticks each, on chord notes rotated by the bar. Bar 1 sings
    // chord[1], chord[2], chord[3], then chord[0].
    for (int i = 0; i < 4; ++i) note(15, b + i * kBeat, chord[(i + bar) % 4], 95, kBeat - 6);
    // Controller 1 on the bass channel is set to 64 at bar 0 and at every eighth bar after it.
    if (bar % 8 == 0) t.channels[0].controllers[1].push_back({b, 64});
  }
  // A channel without notes may carry no other list; short tunes leave some channels empty.
  for (auto& ch : t.channels) {
    // With bars = 1 or 2, channel 12 has no notes, so its program is cleared here. The bass plays
    // in every bar, so channel 0 keeps its controller.
    if (!ch.notes.empty()) continue;
    ch.programs.clear();
    ch.pitch_bends.clear();
    for (auto& c : ch.controllers) c.clear();
  }
  return t;
}

// Encodes DenseTune(bars) with WriteBlock. On failure it prints the writer's error and aborts, so
// a caller only gets the bytes of a successful write.
inline std::vector<uint8_t> DenseBlock(int bars = 16) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!tune::WriteBlock(DenseTune(bars), &bytes, &error)) {
    std::fprintf(stderr, "dense tune: %s\n", error.c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace rn::synth::bench
