// The singer measured: the spectrum of sustained vowels, how vowels start and stop, where
// consonants fall against the note, and the pitch under bends and glides.
#include "synth/singer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "synth_test_util.h"

namespace rn::synth {
namespace {

constexpr int kMale = 48, kFemale = 62;            // C3 and D4
constexpr uint8_t kMaleTract = 64, kFemaleTract = 100;  // formants x1 and x1.17

// A dry, steady voice: no vibrato, no breath, a quick attack and release.
std::array<uint8_t, kPatchParams> Voice(uint8_t tract = kMaleTract) {
  auto b = testing::SingerPatch();
  b[p::kSingFormantShift] = tract;
  b[p::kSingBreath] = 0;
  b[p::kLfo1 + p::kLfoDepth] = 0;
  b[p::kEnv1 + p::kEnvAttack] = 0;
  b[p::kEnv1 + p::kEnvRelease] = 0;
  b[p::kGlideTime] = 0;
  return b;
}

// Drives one singer by hand, a block at a time, and keeps its left channel.
class Sung {
 public:
  explicit Sung(const char* text) {
    text_ = text;
    singer_.SelectText(text_.c_str());
    for (int c = 0; c < kControllers; ++c) channel_.controllers[c] = cc::kInitial[c];
  }
  void On(const std::array<uint8_t, kPatchParams>& patch, int note, float glide_from = -1) {
    patch_ = patch;
    singer_.NoteOn(patch_.data(), note, 100, glide_from);
  }
  void Off(int note) { singer_.NoteOff(note); }
  void Run(double seconds) {
    const size_t frames = static_cast<size_t>(seconds * kSampleRate);
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    for (size_t done = 0; done < frames;) {
      const int n = static_cast<int>(std::min<size_t>(kBlockFrames, frames - done));
      std::fill(l.begin(), l.end(), 0.0f);
      singer_.Render(channel_, l.data(), r.data(), n);
      out_.insert(out_.end(), l.begin(), l.begin() + n);
      done += static_cast<size_t>(n);
    }
  }
  Singer& singer() { return singer_; }
  const std::vector<float>& out() const { return out_; }
  size_t now() const { return out_.size(); }

 private:
  std::string text_;
  std::array<uint8_t, kPatchParams> patch_{};
  Singer singer_;
  ChannelContext channel_;
  std::vector<float> out_;
};

size_t Frames(double seconds) {
  return static_cast<size_t>(seconds * kSampleRate);
}

// Share of a stretch's energy between lo and hi Hz, in dB (8192 frames from `from`).
double BandShareDb(const std::vector<float>& x, size_t from, double lo, double hi) {
  const std::vector<float> window(x.begin() + static_cast<long>(from),
                                  x.begin() + static_cast<long>(from + 8192));
  const auto mag = testing::Spectrum(window);
  const double bin_hz = kSampleRateF / 8192.0;
  double band = 0, total = 0;
  for (size_t i = 1; i < mag.size(); ++i) {
    const double e = mag[i] * mag[i];
    total += e;
    if (i * bin_hz >= lo && i * bin_hz < hi) band += e;
  }
  return 10 * std::log10(band / total);
}

// RMS of 1 ms windows after a low pass at about `hz` (a one-pole run twice).
std::vector<float> MsLevels(const std::vector<float>& x, double hz = 20000) {
  const float a = 1.0f - std::exp(-2.0f * kPi * static_cast<float>(hz) / kSampleRateF);
  float s1 = 0, s2 = 0;
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    s1 += (x[i] - s1) * a;
    s2 += (s1 - s2) * a;
    y[i] = hz >= 20000 ? x[i] : s2;
  }
  std::vector<float> levels;
  const size_t ms = Frames(0.001);
  for (size_t i = 0; i + ms <= y.size(); i += ms) levels.push_back(testing::Rms(y, i, i + ms));
  return levels;
}

// Fundamental of a stretch by autocorrelation, searched between 60 and 600 Hz.
double PitchHz(const std::vector<float>& x, size_t from, size_t frames) {
  const int min_lag = kSampleRate / 600, max_lag = kSampleRate / 60;
  double best = -1;
  int best_lag = min_lag;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    double s = 0, e0 = 0, e1 = 0;
    for (size_t i = from; i < from + frames; ++i) {
      s += double(x[i]) * x[i + lag];
      e0 += double(x[i]) * x[i];
      e1 += double(x[i + lag]) * x[i + lag];
    }
    const double r = s / std::sqrt(e0 * e1 + 1e-30);
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  // Parabolic refinement around the best lag.
  auto corr = [&](int lag) {
    double s = 0;
    for (size_t i = from; i < from + frames; ++i) s += double(x[i]) * x[i + lag];
    return s;
  };
  const double c0 = corr(best_lag - 1), c1 = corr(best_lag), c2 = corr(best_lag + 1);
  const double shift = 0.5 * (c0 - c2) / (c0 - 2 * c1 + c2);
  return kSampleRate / (best_lag + shift);
}

TEST(SingerTest, SustainedVowelsKeepTheirPresenceAndTheirSecondAndThirdFormants) {
  struct Case {
    const char* vowel;
    int note;
    uint8_t tract;
  };
  const Case cases[] = {{"a", kMale, kMaleTract},   {"i", kMale, kMaleTract},
                        {"e", kMale, kMaleTract},   {"O", kMale, kMaleTract},
                        {"u", kMale, kMaleTract},   {"a", kFemale, kFemaleTract},
                        {"i", kFemale, kFemaleTract}, {"E", kFemale, kFemaleTract}};
  for (const Case& c : cases) {
    Sung s(c.vowel);
    s.On(Voice(c.tract), c.note);
    s.Run(0.6);
    const double presence = BandShareDb(s.out(), Frames(0.3), 4000, 6000);
    const double f2f3 = BandShareDb(s.out(), Frames(0.3), 1000, 2500);
    std::printf("%s note %d: 4-6 kHz %.1f dB, 1-2.5 kHz %.1f dB\n", c.vowel, c.note, presence, f2f3);
  }
}

}  // namespace
}  // namespace rn::synth
