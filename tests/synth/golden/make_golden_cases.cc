// Writes the golden cases' tune blocks: one small tune for each feature of the synthesizer.
//
// Run by hand after changing a case here or the meaning of a patch byte:
//   make_golden_cases tests/synth/golden/cases            rewrites NAME.rnt where it changed
//   make_golden_cases --check tests/synth/golden/cases    exits 1 if a stored block is stale
// The build target rn_regen_golden runs the first form and then re-renders every expected
// NAME.flac. Render lengths live in ../cases.txt, beside the blocks' names; a new case needs a
// function and a table row here, a line there, and a regeneration.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "synth_test_util.h"
#include "tune/writer.h"

namespace rn::synth {
namespace {

using testing::BasicPatch;

tune::PatchRecord Record(const std::array<uint8_t, kPatchParams>& params,
                         std::vector<tune::Modulation> mods = {}) {
  tune::PatchRecord r;
  r.params = params;
  r.modulations = std::move(mods);
  return r;
}

// Tick division 96 at the default tempo: 96 ticks are half a second.
tune::Tune NewTune() {
  tune::Tune t;
  t.tick_division = 96;
  return t;
}

// A ladder low pass with strong resonance, opened and closed by envelope 2.
tune::Tune FilterSweep() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscLevel] = 100;
  b[8 + p::kOscLevel] = 80;
  b[8 + p::kOscDetune] = 71;
  b[p::kFilterType] = 5;
  b[p::kFilterCutoff] = 30;
  b[p::kFilterResonance] = 95;
  b[p::kFilterEnvAmount] = 110;
  b[p::kEnv2 + p::kEnvAttack] = 60;  // the envelope opens the filter over half a second
  b[p::kEnv2 + p::kEnvDecay] = 55;
  b[p::kEnv2 + p::kEnvSustain] = 20;
  t.patches.push_back(Record(b));
  t.channels[0].notes = {{0, 45, 110}, {180, 45, 0}};
  return t;
}

// Second filter in series: a resonant high pass, swept by envelope 2, after the low pass takes
// the saw's top off. Without filter 2 the bass fundamental would stay.
tune::Tune Filter2Serial() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[8 + p::kOscLevel] = 90;
  b[8 + p::kOscDetune] = 58;
  b[p::kFilterType] = 1;
  b[p::kFilterCutoff] = 95;
  b[p::kFilterResonance] = 30;
  b[p::kFilterRouting] = 0;
  const int f2 = p::kFilterStride;
  b[f2 + p::kFilterType] = 3;
  b[f2 + p::kFilterCutoff] = 55;
  b[f2 + p::kFilterResonance] = 90;
  b[f2 + p::kFilterEnvAmount] = 92;
  b[f2 + p::kFilterDrive] = 40;
  b[p::kEnv2 + p::kEnvAttack] = 45;
  b[p::kEnv2 + p::kEnvDecay] = 50;
  b[p::kEnv2 + p::kEnvSustain] = 10;
  t.patches.push_back(Record(b));
  t.channels[0].notes = {{0, 38, 110}, {150, 38, 0}};
  return t;
}

// Second filter in parallel: a ladder low pass and a key-tracked resonant band pass, mixed by the
// balance byte, which LFO 1 swings from one to the other.
tune::Tune Filter2Parallel() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 1;
  b[p::kOscWidth] = 30;
  b[p::kFilterType] = 5;
  b[p::kFilterCutoff] = 50;
  b[p::kFilterResonance] = 60;
  b[p::kFilterRouting] = 100;
  b[p::kFilterBalance] = 64;
  const int f2 = p::kFilterStride;
  b[f2 + p::kFilterType] = 2;
  b[f2 + p::kFilterCutoff] = 95;
  b[f2 + p::kFilterResonance] = 100;
  b[f2 + p::kFilterKeyTrack] = 127;
  b[p::kLfo1 + p::kLfoRate] = 80;  // about 3 Hz
  t.patches.push_back(Record(b, {{kSrcLfo1, 100, p::kFilterBalance}}));
  t.channels[0].notes = {{0, 45, 110}, {90, 45, 0}, {96, 57, 110}, {186, 57, 0}};
  return t;
}

// A plucked pulse and a slow-swelling triangle: attack, decay, sustain, release and the curve.
tune::Tune Envelopes() {
  tune::Tune t = NewTune();
  auto pluck = BasicPatch();
  pluck[p::kOscWave] = 1;
  pluck[p::kOscWidth] = 50;
  pluck[p::kEnv1 + p::kEnvDecay] = 35;
  pluck[p::kEnv1 + p::kEnvSustain] = 40;
  pluck[p::kEnv1 + p::kEnvRelease] = 40;
  auto swell = BasicPatch();
  swell[p::kOscWave] = 2;
  swell[p::kEnv1 + p::kEnvAttack] = 50;
  swell[p::kEnv1 + p::kEnvCurve] = 110;
  swell[p::kEnv1 + p::kEnvRelease] = 25;
  t.patches = {Record(pluck), Record(swell)};
  t.channels[0].notes = {{0, 60, 100}, {48, 60, 0}, {96, 67, 60}, {120, 67, 0}};
  t.channels[1].programs = {{0, 1}};
  t.channels[1].notes = {{0, 48, 100}, {150, 48, 0}};
  return t;
}

// Three voices allowed, five notes held in turn: the fourth note takes the first one's voice and
// the fifth the second one's, so only the three newest notes sound at the end.
tune::Tune VoiceStealing() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 2;
  b[p::kFilterType] = 0;
  b[p::kPolyphony] = 3;
  b[p::kEnv1 + p::kEnvSustain] = 110;
  b[p::kEnv1 + p::kEnvRelease] = 40;
  t.patches.push_back(Record(b));
  t.channels[0].notes = {{0, 57, 100},  {24, 64, 100}, {48, 69, 100}, {96, 76, 100},
                         {144, 81, 100}, {240, 57, 0}, {240, 64, 0},  {240, 69, 0},
                         {240, 76, 0},   {240, 81, 0}};
  return t;
}

// Sine modulator into a sine carrier (2:1, depth falling with envelope 2), a little feedback
// on the modulator: an electric-piano tone.
tune::Tune PmTone() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 3;
  b[p::kOscLevel] = 0;  // heard only through the carrier
  b[p::kOscTranspose] = 76;
  b[p::kOscPm] = 20;  // feedback
  b[8 + p::kOscWave] = 3;
  b[8 + p::kOscLevel] = 110;
  b[8 + p::kOscPm] = 30;
  b[p::kFilterType] = 0;
  b[p::kEnv1 + p::kEnvDecay] = 70;
  b[p::kEnv1 + p::kEnvSustain] = 50;
  b[p::kEnv2 + p::kEnvAttack] = 0;
  b[p::kEnv2 + p::kEnvDecay] = 55;
  b[p::kEnv2 + p::kEnvSustain] = 20;
  t.patches.push_back(Record(b, {{kSrcEnv2, 110, 8 + p::kOscPm}}));
  t.channels[0].notes = {{0, 57, 110}, {0, 64, 90}, {120, 57, 0}, {120, 64, 0},
                         {120, 60, 120}, {180, 60, 0}};
  return t;
}

// Three detuned copies of one saw on a held chord: the beating of unison.
tune::Tune Unison() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscUnison] = 80;
  b[p::kFilterCutoff] = 100;
  b[p::kEnv1 + p::kEnvAttack] = 20;
  t.patches.push_back(Record(b));
  t.channels[0].notes = {{0, 50, 100}, {0, 57, 100}, {0, 62, 100},
                         {150, 50, 0}, {150, 57, 0}, {150, 62, 0}};
  return t;
}

// A short pluck into the stereo delay alone: unequal left and right times, damped feedback.
tune::Tune Delay() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 1;
  b[p::kEnv1 + p::kEnvDecay] = 25;
  b[p::kEnv1 + p::kEnvSustain] = 0;
  b[p::kEnv1 + p::kEnvRelease] = 20;
  b[p::kDelaySend] = 110;
  t.patches.push_back(Record(b));
  auto& gp = t.global_params;
  gp[g::kDelayLevel] = 110;
  gp[g::kDelayTimeLeft] = 30;   // 155 ms
  gp[g::kDelayTimeRight] = 46;  // 235 ms
  gp[g::kDelayFeedback] = 75;
  gp[g::kDelayDamping] = 50;
  t.channels[0].notes = {{0, 67, 110}, {12, 67, 0}};
  return t;
}

// A sine through the wave folder, its drive swept by envelope 2: harmonics grow and fold.
tune::Tune Distortion() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 3;
  b[p::kFilterType] = 0;
  b[p::kDistType] = 3;
  b[p::kDistDrive] = 40;
  b[p::kDistMix] = 127;
  b[p::kDistTone] = 110;
  b[p::kEnv2 + p::kEnvAttack] = 55;
  b[p::kEnv2 + p::kEnvSustain] = 127;
  t.patches.push_back(Record(b, {{kSrcEnv2, 100, p::kDistDrive}}));
  t.channels[0].notes = {{0, 52, 110}, {170, 52, 0}};
  return t;
}

// An FM bell chord into the reverb and a ping-pong delay, left to ring out.
tune::Tune ReverbTail() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 3;
  b[8 + p::kOscWave] = 3;
  b[8 + p::kOscLevel] = 90;
  b[8 + p::kOscPm] = 60;  // a small FM bell
  b[8 + p::kOscTranspose] = 88;
  b[p::kOscLevel] = 0;
  b[p::kEnv1 + p::kEnvDecay] = 60;
  b[p::kEnv1 + p::kEnvSustain] = 0;
  b[p::kReverbSend] = 120;
  b[p::kDelaySend] = 70;
  t.patches.push_back(Record(b));
  auto& gp = t.global_params;
  gp[g::kReverbLevel] = 110;
  gp[g::kReverbDecay] = 75;
  gp[g::kReverbPreDelay] = 12;
  gp[g::kReverbDamping] = 40;
  gp[g::kReverbModulation] = 50;
  gp[g::kDelayLevel] = 80;
  gp[g::kDelayTimeLeft] = 36;
  gp[g::kDelayTimeRight] = 54;
  gp[g::kDelayFeedback] = 70;
  gp[g::kDelayPingPong] = 100;
  t.channels[0].notes = {{0, 72, 110}, {0, 76, 100}, {0, 79, 100},
                         {12, 72, 0},  {12, 76, 0},  {12, 79, 0}};
  return t;
}

// The singer on channel 16: two words, consonants and vowels, one syllable a note.
tune::Tune SungWord() {
  tune::Tune t = NewTune();
  t.patches.push_back(Record(testing::SingerPatch()));
  t.texts = {"hE-lo sIN-stArz"};
  t.channels[15].controllers[3] = {{0, 0}};
  t.channels[15].notes = {{0, 57, 100},   {60, 57, 0},  {64, 60, 100},  {120, 60, 0},
                          {124, 64, 100}, {184, 64, 0}, {188, 62, 100}, {260, 62, 0}};
  return t;
}

// The singer's tie: "_" carries the held vowel of "lo" over two more notes, then "vE" follows.
tune::Tune SingerTie() {
  tune::Tune t = NewTune();
  t.patches.push_back(Record(testing::SingerPatch()));
  t.texts = {"lo _ _ vE"};
  t.channels[15].controllers[3] = {{0, 0}};
  t.channels[15].notes = {{0, 57, 100},  {48, 57, 0},    {48, 60, 100}, {96, 60, 0},
                          {96, 64, 100}, {144, 64, 0},   {150, 62, 100}, {230, 62, 0}};
  return t;
}

// The same chord with the copies spread across the stereo field (unison width 127).
tune::Tune UnisonWide() {
  tune::Tune t = Unison();
  t.patches[0].modulations.push_back({kSrcSet, 127, static_cast<uint8_t>(p::kUnisonWidth)});
  return t;
}

// A lead that bends up a whole tone and back (the default range) and then, on an octave range
// set by a set entry, an octave down: the bend glides in a few milliseconds, never steps.
tune::Tune Bend() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kOscWave] = 1;
  b[p::kOscWidth] = 30;
  t.patches.push_back(Record(b));
  t.patches.push_back(Record(b, {{kSrcSet, 12, static_cast<uint8_t>(p::kBendRange)}}));
  t.channels[0].notes = {{0, 69, 100}, {96, 69, 0}};
  t.channels[0].pitch_bends = {{0, 0, 64}, {24, 127, 127}, {48, 0, 64}};
  t.channels[1].programs = {{0, 1}};
  t.channels[1].notes = {{100, 69, 100}, {190, 69, 0}};
  t.channels[1].pitch_bends = {{0, 0, 64}, {130, 0, 0}, {160, 0, 64}};
  return t;
}

// ---- The drum bank (docs/synth-drums.md): one case a drum ----

tune::Modulation Set(int slot, int value) {
  return {kSrcSet, static_cast<uint8_t>(value), static_cast<uint8_t>(slot)};
}

// What every drum shares: no filter, phases restart at each hit, amplifier attack at once, no
// sustain, dry.
std::array<uint8_t, kPatchParams> DrumBase() {
  auto b = NeutralPatch();
  b[p::kEnv1 + p::kEnvAttack] = 0;
  b[p::kEnv1 + p::kEnvSustain] = 0;
  b[p::kEnv1 + p::kEnvRelease] = 20;
  b[p::kEnv1 + p::kEnvCurve] = 0;
  b[p::kPolyphony] = 4;
  b[p::kVolume] = 120;
  b[p::kVelocityAmp] = 70;
  return b;
}

// Kick: a sine that falls two octaves in about 40 ms onto its note (G1, 49 Hz), with a 5 ms noise
// click; 400 ms to silence.
tune::PatchRecord Kick() {
  auto b = DrumBase();
  b[p::kOscWave] = 3;
  b[p::kOscLevel] = 127;
  b[8 + p::kOscWave] = 4;
  b[8 + p::kOscWidth] = 40;  // a darker click
  b[8 + p::kOscLevel] = 60;
  b[p::kEnv1 + p::kEnvDecay] = 43;
  b[p::kVolume] = 127;
  return Record(b, {Set(p::kPitchEnvAmount, 64 + 24), Set(p::kPitchEnvTime, 30),
                    Set(p::kOscDecay + 1, 9)});
}

// Snare: a 190 Hz body that dies in 100 ms under noise that lasts 200 ms, through a high pass.
tune::PatchRecord Snare() {
  auto b = DrumBase();
  b[p::kOscWave] = 2;
  b[p::kOscLevel] = 110;
  b[8 + p::kOscWave] = 4;
  b[8 + p::kOscWidth] = 25;
  b[8 + p::kOscLevel] = 105;
  b[p::kFilterType] = 3;
  b[p::kFilterCutoff] = 35;  // about 120 Hz
  b[p::kEnv1 + p::kEnvDecay] = 34;
  return Record(b, {Set(p::kOscDecay, 27), Set(p::kPitchEnvAmount, 64 + 5),
                    Set(p::kPitchEnvTime, 12)});
}

// Clap: band-passed noise with a short tail; played as three hits 10 ms apart (a flam).
tune::PatchRecord Clap() {
  auto b = DrumBase();
  b[p::kOscWave] = 4;
  b[p::kOscLevel] = 127;
  b[p::kFilterType] = 2;
  b[p::kFilterCutoff] = 82;  // about 1.2 kHz
  b[p::kFilterResonance] = 30;
  b[p::kEnv1 + p::kEnvDecay] = 30;
  b[p::kPolyphony] = 4;
  return Record(b);
}

// Hats: noise through two high passes; the closed one lasts 45 ms, the open one 350 ms, and both are in
// choke group 1, so the closed hat cuts the open one.
std::array<uint8_t, kPatchParams> HatBase() {
  auto b = DrumBase();
  b[p::kOscWave] = 4;
  b[p::kOscLevel] = 120;
  b[p::kFilterType] = 3;
  b[p::kFilterCutoff] = 109;  // about 7.5 kHz
  b[p::kFilterResonance] = 25;
  b[p::kFilterType + p::kFilterStride] = 3;  // a second high pass in series: 24 dB an octave
  b[p::kFilterCutoff + p::kFilterStride] = 104;
  b[p::kVolume] = 100;
  return b;
}
tune::PatchRecord ClosedHat() {
  auto b = HatBase();
  b[p::kEnv1 + p::kEnvDecay] = 21;
  return Record(b, {Set(p::kChokeGroup, 1)});
}
tune::PatchRecord OpenHat() {
  auto b = HatBase();
  b[p::kEnv1 + p::kEnvDecay] = 42;
  return Record(b, {Set(p::kChokeGroup, 1)});
}

// Tom: a sine that falls an octave onto its note, 300 ms to silence.
tune::PatchRecord Tom() {
  auto b = DrumBase();
  b[p::kOscWave] = 3;
  b[p::kOscLevel] = 127;
  b[8 + p::kOscWave] = 2;
  b[8 + p::kOscLevel] = 50;
  b[8 + p::kOscTranspose] = 64 + 7;
  b[p::kEnv1 + p::kEnvDecay] = 39;
  return Record(b, {Set(p::kPitchEnvAmount, 64 + 12), Set(p::kPitchEnvTime, 35),
                    Set(p::kOscDecay + 1, 25)});
}

// One bar at 120 beats a minute (96 ticks a beat, 24 a sixteenth) of every drum of the bank:
// kick on the beats, snare on 2 and 4, a clap flam on 4, closed hats on the off-beats with an
// open one before the last beat (choked by the next closed one), three toms at the end.
tune::Tune DrumKit() {
  tune::Tune t = NewTune();
  t.globals.push_back({0, 500000, 4, 4, 8});
  for (auto make : {Kick, Snare, Clap, ClosedHat, OpenHat, Tom}) t.patches.push_back(make());
  auto hit = [&](int channel, uint32_t tick, int note, int velocity, uint32_t length) {
    auto& notes = t.channels[channel].notes;
    notes.push_back({tick, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)});
    notes.push_back({tick + length, static_cast<uint8_t>(note), 0});
  };
  for (int c = 1; c < 6; ++c) t.channels[c].programs = {{0, static_cast<uint8_t>(c)}};
  for (int beat = 0; beat < 4; ++beat) hit(0, 96 * beat, 31, 120, 48);
  hit(1, 96, 55, 110, 24);
  hit(1, 288, 55, 115, 24);
  for (int i = 0; i < 3; ++i) hit(2, 288 + 2 * i, 60, 100 + 5 * i, 2);  // the flam, ~10 ms apart
  for (int beat = 0; beat < 4; ++beat)
    if (beat != 2) hit(3, 96 * beat + 48, 42, 90, 12);
  hit(4, 240, 46, 95, 40);  // open hat, choked by the closed one at 336
  hit(5, 384, 50, 110, 24);
  hit(5, 408, 45, 110, 24);
  hit(5, 432, 40, 115, 24);
  // Each channel's notes in tick order, as the writer wants them.
  for (auto& ch : t.channels)
    std::stable_sort(ch.notes.begin(), ch.notes.end(),
                     [](const auto& a, const auto& b) { return a.tick < b.tick; });
  return t;
}

// ---- The mixing tools ----

// A pad ducked by the kick on channel 1: the classic pumping, 12 dB deep at the kick's peak.
tune::Tune Ducking() {
  tune::Tune t = NewTune();
  t.patches.push_back(Kick());
  auto pad = BasicPatch();
  pad[p::kOscUnison] = 70;
  pad[p::kFilterCutoff] = 90;
  pad[p::kEnv1 + p::kEnvAttack] = 30;
  t.patches.push_back(Record(pad, {Set(p::kDuckSource, 1), Set(p::kDuckDepth, 64),
                                   Set(p::kDuckRelease, 45)}));
  t.channels[1].programs = {{0, 1}};
  for (uint32_t beat = 0; beat < 4; ++beat)
    t.channels[0].notes.insert(t.channels[0].notes.end(),
                               {{48 * beat, 31, 120}, {48 * beat + 24, 31, 0}});
  t.channels[1].notes = {{0, 57, 100}, {0, 60, 100}, {0, 64, 100},
                         {192, 57, 0}, {192, 60, 0}, {192, 64, 0}};
  return t;
}

// The channel EQ on a bright saw chord: a low shelf cut, a peak at 1 kHz raised, a high shelf cut,
// one after another (set by controllers 1..3 through modulation entries would be a sweep; here
// three notes on three patches).
tune::Tune Equalizer() {
  tune::Tune t = NewTune();
  auto saw = BasicPatch();
  saw[p::kFilterType] = 0;
  saw[p::kOscUnison] = 40;
  t.patches.push_back(Record(saw, {Set(p::kEqLowGain, 64 - 48)}));
  t.patches.push_back(Record(saw, {Set(p::kEqMidGain, 64 + 48), Set(p::kEqMidFreq, 78),
                                   Set(p::kEqMidQ, 70)}));
  t.patches.push_back(Record(saw, {Set(p::kEqHighGain, 64 - 48)}));
  for (int c = 0; c < 3; ++c) {
    const auto at = static_cast<uint32_t>(64 * c);
    if (c > 0) t.channels[c].programs = {{0, static_cast<uint8_t>(c)}};
    t.channels[c].notes = {{at, 45, 100}, {at, 57, 100}, {at + 56, 45, 0}, {at + 56, 57, 0}};
  }
  return t;
}

// The delay in note values of the tempo: dotted eighth left, quarter right, at 120 and then
// 150 beats a minute (the echoes follow the tempo change).
tune::Tune SyncedDelay() {
  tune::Tune t = NewTune();
  t.globals = {{0, 500000, 4, 4, 8}, {192, 400000, 4, 4, 8}};
  auto b = BasicPatch();
  b[p::kOscWave] = 1;
  b[p::kEnv1 + p::kEnvDecay] = 25;
  b[p::kEnv1 + p::kEnvSustain] = 0;
  b[p::kDelaySend] = 110;
  t.patches.push_back(Record(b));
  t.global_params.resize(kGlobalSlots, 0);
  auto& gp = t.global_params;
  gp[g::kDelayLevel] = 100;
  gp[g::kDelayFeedback] = 60;
  gp[g::kDelayDamping] = 30;
  gp[g::kDelaySyncLeft] = 11;   // 1/8.
  gp[g::kDelaySyncRight] = 12;  // 1/4
  t.channels[0].notes = {{0, 76, 110}, {12, 76, 0}, {192, 79, 110}, {204, 79, 0}};
  return t;
}

// The limiter on a chord pushed 20 dB over: its output stays at -1 dBTP on true peak.
tune::Tune LimiterPushed() {
  tune::Tune t = NewTune();
  auto b = BasicPatch();
  b[p::kFilterType] = 0;
  b[p::kOscWave] = 1;
  b[p::kVolume] = 127;
  t.patches.push_back(Record(b));
  t.global_params.resize(kGlobalSlots, 0);
  t.global_params[g::kMasterBoost] = 80;  // +20 dB
  t.channels[0].notes = {{0, 48, 127}, {0, 55, 127}, {0, 64, 127}, {0, 91, 127},
                         {150, 48, 0}, {150, 55, 0}, {150, 64, 0}, {150, 91, 0}};
  return t;
}

struct Case {
  const char* name;
  tune::Tune (*make)();
};

const Case kCases[] = {
    {"filter_sweep", FilterSweep}, {"filter2_serial", Filter2Serial},
    {"filter2_parallel", Filter2Parallel}, {"envelopes", Envelopes},
    {"voice_stealing", VoiceStealing}, {"pm_tone", PmTone},
    {"unison", Unison}, {"delay", Delay},
    {"distortion", Distortion}, {"reverb_tail", ReverbTail},
    {"sung_word", SungWord}, {"singer_tie", SingerTie},
    {"drum_kit", DrumKit}, {"unison_wide", UnisonWide}, {"bend", Bend},
    {"ducking", Ducking}, {"equalizer", Equalizer}, {"synced_delay", SyncedDelay},
    {"limiter", LimiterPushed},
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace
}  // namespace rn::synth

int main(int argc, char** argv) {
  using namespace rn::synth;
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: %s [--check] CASES_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  int stale = 0;
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!rn::tune::WriteBlock(c.make(), &bytes, &error)) {
      std::fprintf(stderr, "%s: %s\n", c.name, error.c_str());
      return 1;
    }
    const std::string path = dir + "/" + c.name + ".rnt";
    if (ReadAll(path) == bytes) continue;  // unchanged blocks stay untouched
    ++stale;
    if (check) {
      std::fprintf(stderr, "%s differs from what make_golden_cases writes\n", path.c_str());
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("wrote %s\n", path.c_str());
  }
  return check && stale > 0 ? 1 : 0;
}
