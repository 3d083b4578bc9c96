// The General MIDI bank (tunes/lib/gm.rtune) as it sounds: small MIDI files written here,
// imported through the bank and rendered by the engine, measured by level and spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "smf.h"
#include "synth/player.h"
#include "tune/block.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

using namespace smf;
constexpr double kRate = 44100;

// Mono (left + right) / 2 of a file rendered through the bank.
std::vector<float> Render(const Bytes& file, double seconds, MidiImportReport* report = nullptr) {
  tune::Tune t;
  std::string error;
  EXPECT_TRUE(ImportMidi(file.data(), file.size(), Bank(), &t, &error, report)) << error;
  Bytes block;
  EXPECT_TRUE(tune::WriteBlock(t, &block, &error)) << error;
  tune::Block b;
  EXPECT_TRUE(tune::ReadBlock(block.data(), block.size(), &b, &error)) << error;
  auto player = std::make_unique<synth::Player>();
  player->Load(b);
  player->Start();
  const size_t frames = size_t(seconds * kRate);
  std::vector<float> stereo(2 * frames), mono(frames);
  player->Render(stereo.data(), uint32_t(frames));
  for (size_t i = 0; i < frames; ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
  return mono;
}

// Division 480 at 120 BPM: a quarter note (480 ticks) lasts half a second.
Bytes OneNote(uint8_t channel, uint8_t program, uint8_t note, uint8_t velocity, uint32_t ticks,
              const std::vector<std::pair<uint32_t, Bytes>>& before = {}) {
  std::vector<std::pair<uint32_t, Bytes>> events = before;
  events.push_back({0, {uint8_t(0xC0 | channel), program}});
  events.push_back({0, {uint8_t(0x90 | channel), note, velocity}});
  events.push_back({ticks, {uint8_t(0x80 | channel), note, 0}});
  return Smf(0, 480, {Track(events)});
}

double RmsDb(const std::vector<float>& x, double from, double to) {
  double sum = 0;
  const size_t a = size_t(from * kRate), b = std::min(x.size(), size_t(to * kRate));
  for (size_t i = a; i < b; ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double(std::max<size_t>(b - a, 1)) + 1e-20);
}

// The loudest 100 ms of a render, RMS in dBFS: a note's level, whether it swells or decays.
double LoudestDb(const std::vector<float>& x) {
  const size_t w = size_t(0.1 * kRate);
  double best = -200;
  for (size_t a = 0; a + w <= x.size(); a += w / 4) best = std::max(best, RmsDb(x, double(a) / kRate, double(a + w) / kRate));
  return best;
}

// The magnitude spectrum of 16,384 frames from `from` s, Hann windowed (2.7 Hz a bin).
std::vector<double> Spectrum(const std::vector<float>& x, double from) {
  constexpr size_t n = 16384;
  std::vector<std::complex<double>> a(n);
  const size_t start = size_t(from * kRate);
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / n);
    a[i] = start + i < x.size() ? w * x[start + i] : 0.0;
  }
  for (size_t i = 1, j = 0; i < n; ++i) {  // in place, radix 2
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v, a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> mag(n / 2);
  for (size_t i = 0; i < n / 2; ++i) mag[i] = std::abs(a[i]);
  return mag;
}
double BinHz(size_t bin) { return double(bin) * kRate / 16384; }

struct Shape {
  double centroid;      // Hz, of the power spectrum
  double low_share;     // of the power below 300 Hz
  double peak_hz;       // the strongest partial
};
Shape ShapeOf(const std::vector<double>& mag) {
  double power = 0, weighted = 0, low = 0;
  size_t peak = 1;
  for (size_t i = 1; i < mag.size(); ++i) {
    const double p = mag[i] * mag[i];
    power += p, weighted += p * BinHz(i);
    if (BinHz(i) < 300) low += p;
    if (mag[i] > mag[peak]) peak = i;
  }
  // The peak between bins, on a parabola through the log magnitudes.
  const double l = std::log(mag[peak - 1] + 1e-30), c = std::log(mag[peak] + 1e-30), r = std::log(mag[peak + 1] + 1e-30);
  const double offset = 0.5 * (l - r) / (l - 2 * c + r);
  return {weighted / power, low / power, BinHz(peak) + offset * kRate / 16384};
}

TEST(GmBank, MapsEveryProgramAndEveryDrumKeyToItsOwnSound) {
  const Compiled& bank = Bank();
  for (int p = 0; p < 128; ++p) {
    ASSERT_GE(bank.midi_programs[size_t(p)], 0) << "program " << p;
    for (int q = 0; q < p; ++q)  // no program a copy of another
      EXPECT_NE(bank.midi_patches[size_t(bank.midi_programs[size_t(p)])], bank.midi_patches[size_t(bank.midi_programs[size_t(q)])])
          << "programs " << q << " and " << p;
  }
  EXPECT_TRUE(bank.midi_kit);
  for (int key = 0; key < 128; ++key)
    EXPECT_EQ(bank.midi_drums[size_t(key)].patch >= 0, key >= 35 && key <= 81) << "key " << key;
}

double NoteHz(int note) { return 440 * std::pow(2, (note - 69) / 12.0); }

// A drum key struck at velocity 100 on channel 10, held an eighth note.
Bytes Hit(uint8_t key) { return Smf(0, 480, {Track({{0, {0x99, key, 100}}, {240, {0x89, key, 0}}})}); }

// Every program held for a second at velocity 100: no program silent or blaring (its loudest
// 100 ms within 20 dB of the others'), and a pitched one's strongest partial on its note's
// harmonic series (a wrong transposition, a detuned oscillator left loud, a filter ringing on
// its own pitch show there). Basses play E2, the rest C4.
TEST(GmBank, EveryProgramSoundsAtItsLevelAndPitch) {
  // Inharmonic or swept on purpose: bells, the orchestra hit's fifth, ring modulation, the synth
  // drum's fall, noises.
  const std::vector<int> unpitched = {14, 55, 103, 113, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};
  for (int p = 0; p < 128; ++p) {
    const bool low = (p >= 32 && p < 40) || p == 43 || p == 58 || p == 67 || p == 70;
    const int note = low ? 40 : 60;
    const std::vector<float> x = Render(OneNote(0, uint8_t(p), uint8_t(note), 100, 960), 1.5);
    const double level = LoudestDb(x);
    EXPECT_GT(level, -32) << "program " << p;
    EXPECT_LT(level, -12) << "program " << p;
    if (std::find(unpitched.begin(), unpitched.end(), p) != unpitched.end()) continue;
    const double ratio = ShapeOf(Spectrum(x, 0.02)).peak_hz / NoteHz(note);
    const double harmonic = std::max(1.0, std::round(ratio)) * (ratio < 0.75 ? 0.5 : 1.0);
    // Within half a semitone: a note as short as the muted guitar's (0.2 s) reads a little off.
    EXPECT_NEAR(ratio / harmonic, 1.0, 0.03) << "program " << p << ": strongest partial at " << ratio << " f0";
    EXPECT_LE(harmonic, 8) << "program " << p;
  }
}

// What sets a family apart, as a spectrum shows it: a bass's power sits low, a flute's
// fundamental dominates, a distorted guitar is bright and dense where a nylon one is round, an
// oboe is nasal (its strongest partial above the fundamental), a pad and an organ hold their
// level where a piano and a marimba decay.
TEST(GmBank, FamiliesHaveTheirOwnShape) {
  struct Case {
    const char* name;
    uint8_t program, note;
    double min_low, max_low;  // share of the power below 300 Hz, 0.1 .. 0.47 s into the note
    bool fundamental;         // the strongest partial is the fundamental
    double min_hold;          // dB: the level at 1.2 s against the loudest (negative: decays)
    double max_hold;
  };
  const std::vector<Case> cases = {
      {"finger bass", 33, 40, 0.95, 1, true, -12, 0},
      {"synth bass", 38, 40, 0.9, 1, true, -12, 0},
      {"flute", 73, 60, 0.95, 1, true, -6, 0},
      {"ocarina", 79, 60, 0.95, 1, true, -6, 0},
      {"nylon guitar", 24, 60, 0.9, 1, true, -60, -6},
      {"distortion guitar", 30, 60, 0, 0.4, false, -10, 0},
      {"oboe", 68, 60, 0, 0.3, false, -6, 0},
      {"strings", 48, 60, 0.3, 0.8, true, -6, 0},
      {"drawbar organ", 16, 60, 0.4, 0.9, true, -3, 0},
      {"warm pad", 89, 60, 0.3, 0.9, true, -4, 0},
      {"acoustic grand", 0, 60, 0.8, 1, true, -60, -4},
      {"marimba", 12, 60, 0.9, 1, true, -120, -20},
  };
  for (const Case& c : cases) {
    const std::vector<float> x = Render(OneNote(0, c.program, c.note, 100, 1440), 1.4);
    const Shape s = ShapeOf(Spectrum(x, 0.1));
    EXPECT_GE(s.low_share, c.min_low) << c.name;
    EXPECT_LE(s.low_share, c.max_low) << c.name;
    EXPECT_EQ(std::fabs(s.peak_hz / NoteHz(c.note) - 1) < 0.02, c.fundamental) << c.name << ": peak " << s.peak_hz;
    const double hold = RmsDb(x, 1.15, 1.25) - LoudestDb(x);
    EXPECT_GE(hold, c.min_hold) << c.name;
    EXPECT_LE(hold, c.max_hold) << c.name;
  }
}

// Every key of the percussion map sounds at a level of its own kind (peaks -26 .. -8 dBFS), in
// its register: kick and toms low, hats, cymbals and shakers high, the rest between.
TEST(GmBank, DrumKeysHitInTheirRegisterAndLevel) {
  const std::vector<int> low = {35, 36, 41, 43, 45, 47, 48, 50, 64};
  const std::vector<int> high = {42, 44, 46, 49, 51, 52, 54, 55, 57, 58, 59, 69, 70};
  for (int key = 35; key <= 81; ++key) {
    const std::vector<float> x = Render(Hit(uint8_t(key)), 1.0);
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    const double peak_db = 20 * std::log10(peak + 1e-9);
    EXPECT_GT(peak_db, -26) << "key " << key;
    EXPECT_LT(peak_db, -8) << "key " << key;
    const double centroid = ShapeOf(Spectrum(x, 0.0)).centroid;
    if (std::find(low.begin(), low.end(), key) != low.end()) EXPECT_LT(centroid, 250) << "key " << key;
    else if (std::find(high.begin(), high.end(), key) != high.end()) EXPECT_GT(centroid, 5000) << "key " << key;
    else EXPECT_TRUE(centroid > 250 && centroid < 9000) << "key " << key << ": " << centroid << " Hz";
  }
  // Bass drum 1 and the toms rise in pitch, key by key.
  double last = 0;
  for (int key : {36, 41, 43, 45, 47, 48, 50}) {
    const double hz = ShapeOf(Spectrum(Render(Hit(uint8_t(key)), 0.6), 0.1)).peak_hz;
    EXPECT_GT(hz, last * 1.05) << "key " << key;
    last = hz;
  }
}

// The open hat rings on alone and stops at a closed or a pedal hat, even on another channel's
// note order; a crash is not in the hats' group.
TEST(GmBank, ClosedAndPedalHatsChokeTheOpenOne) {
  auto after = [](std::vector<std::pair<uint32_t, Bytes>> events) {
    return RmsDb(Render(Smf(0, 480, {Track(events)}), 0.8), 0.3, 0.5);
  };
  const double open = after({{0, {0x99, 46, 100}}, {960, {0x89, 46, 0}}});
  for (uint8_t stop : {42, 44}) {
    const double choked = after({{0, {0x99, 46, 100}}, {192, {0x99, stop, 1}}, {24, {0x89, stop, 0}}, {744, {0x89, 46, 0}}});
    EXPECT_LT(choked, open - 15) << "key " << int(stop);  // what is left is the reverb's
  }
  const double crash = after({{0, {0x99, 46, 100}}, {192, {0x99, 49, 1}}, {24, {0x89, 49, 0}}, {744, {0x89, 46, 0}}});
  EXPECT_GT(crash, open - 3);
}

// The sustain pedal keeps a released piano note sounding; the bend follows the file's range.
TEST(GmBank, SustainHoldsAndBendsFollowTheFilesRange) {
  // Released after 0.1 s, the pedal up at 1.5 s.
  const auto pedal = [](uint8_t value) {
    return Smf(0, 480, {Track({{0, {0xB0, 64, value}}, {0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}, {1344, {0xB0, 64, 0}}})});
  };
  const std::vector<float> dry = Render(pedal(0), 2.2), held = Render(pedal(127), 2.2);
  EXPECT_GT(RmsDb(held, 0.8, 1.0), RmsDb(dry, 0.8, 1.0) + 20);
  EXPECT_LT(RmsDb(held, 1.9, 2.1), RmsDb(held, 0.8, 1.0) - 20);  // the pedal's release lets it go

  struct Case {
    int range;      // semitones by RPN 0; 0: not set (2)
    uint16_t bend;  // 14 bits
    double semitones;
  };
  for (const Case& c : std::vector<Case>{{0, 16383, 2}, {0, 4096, -1}, {12, 16383, 12}, {24, 12288, 12}, {7, 0, -7}}) {
    std::vector<std::pair<uint32_t, Bytes>> before;
    if (c.range) before = {{0, {0xB0, 101, 0}}, {0, {0xB0, 100, 0}}, {0, {0xB0, 6, uint8_t(c.range)}}};
    before.push_back({0, {0xE0, uint8_t(c.bend & 127), uint8_t(c.bend >> 7)}});
    const double hz = ShapeOf(Spectrum(Render(OneNote(0, 73, 60, 100, 960, before), 1.0), 0.2)).peak_hz;
    // On the flute the bend's semitones, off by at most 0.2 semitones (a raw bend on the bank's
    // range of 24 would be 12 times too wide at range 2).
    EXPECT_NEAR(12 * std::log2(hz / NoteHz(60)), c.semitones + (c.bend == 16383 ? -c.semitones / 8192.0 * 1 : 0), 0.2)
        << "range " << c.range << ", bend " << c.bend;
  }
}

}  // namespace
}  // namespace rn::tunesrc
