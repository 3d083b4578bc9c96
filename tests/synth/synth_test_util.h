// Helpers for the synth tests: patches, a tune source over vectors, spectra and FLAC files.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "synth/engine.h"
#include "synth/params.h"

namespace rn::synth::testing {

// A plain, pleasant starting patch: one saw through an open low pass, quick envelope, centred.
inline std::array<uint8_t, kPatchParams> BasicPatch() {
  std::array<uint8_t, kPatchParams> b = NeutralPatch();
  b[p::kOscWave] = 0;
  b[p::kOscLevel] = 110;
  b[p::kFilterType] = 1;
  b[p::kFilterCutoff] = 110;
  b[p::kFilterResonance] = 10;
  b[p::kEnv1 + p::kEnvAttack] = 4;
  b[p::kEnv1 + p::kEnvDecay] = 40;
  b[p::kEnv1 + p::kEnvSustain] = 100;
  b[p::kEnv1 + p::kEnvRelease] = 30;
  b[p::kEnv2 + p::kEnvAttack] = 4;
  b[p::kEnv2 + p::kEnvDecay] = 40;
  b[p::kEnv2 + p::kEnvSustain] = 60;
  b[p::kEnv2 + p::kEnvRelease] = 30;
  b[p::kLfo1 + p::kLfoRate] = 70;
  b[p::kLfo2 + p::kLfoRate] = 50;
  b[p::kLfo2 + p::kLfoDepth] = 64;
  b[p::kVolume] = 110;
  b[p::kVelocityAmp] = 64;
  return b;
}

// The singer's patch: oscillator bytes read as voice settings, a gentle vibrato, slow release.
inline std::array<uint8_t, kPatchParams> SingerPatch() {
  auto b = BasicPatch();
  b[p::kSingBreath] = 20;
  b[p::kSingFormantShift] = 64;
  b[p::kSingConsonants] = 64;
  b[p::kEnv1 + p::kEnvAttack] = 20;
  b[p::kEnv1 + p::kEnvSustain] = 127;
  b[p::kEnv1 + p::kEnvRelease] = 35;
  b[p::kLfo1 + p::kLfoRate] = 75;
  b[p::kLfo1 + p::kLfoDelay] = 40;
  b[p::kLfo1 + p::kLfoDepth] = 25;
  b[p::kGlideTime] = 25;
  return b;
}

struct Mod {
  uint8_t source, amount, destination;
};

// Patches by program number and texts, laid out as the engine reads them.
class VectorSource : public TuneSource {
 public:
  void AddPatch(const std::array<uint8_t, kPatchParams>& params,
                const std::vector<Mod>& mods = {}) {
    std::vector<uint8_t> rec(params.begin(), params.end());
    rec.push_back(static_cast<uint8_t>(mods.size()));
    for (const Mod& m : mods) rec.insert(rec.end(), {m.source, m.amount, m.destination});
    patches_.push_back(std::move(rec));
  }
  void AddText(std::string text) { texts_.push_back(std::move(text)); }
  const uint8_t* Patch(uint32_t program) const override {
    return program < patches_.size() ? patches_[program].data() : nullptr;
  }
  const char* Text(uint32_t index) const override {
    return index < texts_.size() ? texts_[index].c_str() : " ";
  }

 private:
  std::vector<std::vector<uint8_t>> patches_;
  std::vector<std::string> texts_;
};

// Renders `frames` frames; returns interleaved floats.
inline std::vector<float> RenderF(Engine& e, uint32_t frames) {
  std::vector<float> out(2 * static_cast<size_t>(frames));
  e.Render(out.data(), frames);
  return out;
}

inline std::vector<float> Left(const std::vector<float>& interleaved) {
  std::vector<float> l(interleaved.size() / 2);
  for (size_t i = 0; i < l.size(); ++i) l[i] = interleaved[2 * i];
  return l;
}

inline float Peak(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
  float m = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

inline float Rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
  double s = 0;
  size_t n = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i, ++n) s += double(x[i]) * x[i];
  return n ? static_cast<float>(std::sqrt(s / n)) : 0.0f;
}

// Largest step between neighbouring samples of one channel of interleaved audio.
inline float LargestStep(const std::vector<float>& interleaved, size_t from_frame,
                         size_t to_frame) {
  float m = 0;
  for (size_t i = from_frame + 1; i < std::min(to_frame, interleaved.size() / 2); ++i)
    m = std::max(m, std::fabs(interleaved[2 * i] - interleaved[2 * i - 2]));
  return m;
}

// Magnitude spectrum (Blackman-Harris window) of x, whose size must be a power of two.
inline std::vector<double> Spectrum(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / (n - 1);
    const double w = 0.35875 - 0.48829 * cos(t) + 0.14128 * cos(2 * t) - 0.01168 * cos(3 * t);
    a[i] = x[i] * w;
  }
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * M_PI / len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= wl) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> mag(n / 2);
  for (size_t i = 0; i < n / 2; ++i) mag[i] = std::abs(a[i]);
  return mag;
}

// Strongest spectral line that is no harmonic of f0, in dB relative to the fundamental.
inline double AliasingDb(const std::vector<float>& x, double f0) {
  const auto mag = Spectrum(x);
  const double bin_hz = 44100.0 / x.size();
  const size_t f0_bin = static_cast<size_t>(std::lround(f0 / bin_hz));
  double fundamental = 0;
  for (size_t i = f0_bin - 3; i <= f0_bin + 3; ++i) fundamental = std::max(fundamental, mag[i]);
  double worst = 0;
  for (size_t i = 8; i < mag.size(); ++i) {
    const double f = i * bin_hz;
    const double h = f / f0;
    if (std::fabs(h - std::round(h)) * f0 < 6 * bin_hz) continue;  // a harmonic's own lobe
    worst = std::max(worst, mag[i]);
  }
  return 20 * std::log10(worst / fundamental);
}

// 16-bit stereo FLAC at 44.1 kHz; false when the file cannot be written or read, or is not
// stereo at that rate.
bool WriteFlac16(const std::string& path, const std::vector<int16_t>& interleaved);
bool ReadFlac16(const std::string& path, std::vector<int16_t>* interleaved);

}  // namespace rn::synth::testing
