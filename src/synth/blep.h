// Minimum-phase band-limited step (minBLEP) residuals: alias-free edges for saw, pulse and square.
#pragma once

#include <complex>
#include <vector>

#include "synth/dsp.h"

namespace rn::synth {

// In place, radix 2 (the size a power of two); the inverse divides by the size. Also rntune's
// spectrogram.
void Fft(std::vector<std::complex<double>>* data, bool inverse);

class BlepTable {
 public:
  static constexpr int kLength = 24;      // samples a step's residual lasts
  static constexpr int kOversample = 64;  // table rows per sample
  // The shared table, computed once; call early (it allocates while it is built).
  static const BlepTable& Get();
  // Adds height * residual of a unit step that happened `frac` (0..1) samples before out[0]
  // to out[0 .. kLength).
  void Add(float* out, float frac, float height) const {
    const float x = frac * kOversample;
    int row = static_cast<int>(x);
    if (row >= kOversample) row = kOversample - 1;
    const float f = x - static_cast<float>(row);
    const float* a = rows_[row];
    const float* b = rows_[row + 1];
    for (int k = 0; k < kLength; ++k) out[k] += height * (a[k] + (b[k] - a[k]) * f);
  }

 private:
  BlepTable();
  // rows_[p][k]: residual at k + p / kOversample samples after the step; row kOversample
  // continues row 0 one sample later.
  float rows_[kOversample + 1][kLength];
};

// Residuals of one oscillator for the current block and the samples after it: edges add their
// residual ahead, each sample of the block reads its own, and the rest moves on at the block's end.
struct BlepBuffer {
  float r[kBlockFrames + BlepTable::kLength] = {};
  int extent = 0;  // r[extent ..] is zero: most blocks hold no edge and skip the work

  // A step of `height` that happened `frac` samples before sample `at` of this block.
  void AddStep(const BlepTable& t, int at, float frac, float height) {
    t.Add(r + at, frac, height);
    if (at + BlepTable::kLength > extent) extent = at + BlepTable::kLength;
  }
  // A single correction at sample `at` (which may lie one block ahead).
  void AddAt(int at, float value) {
    r[at] += value;
    if (at + 1 > extent) extent = at + 1;
  }
  void EndBlock(int n) {
    if (extent == 0) return;
    if (extent > n) {
      for (int k = 0; k < extent - n; ++k) r[k] = r[k + n];
      for (int k = extent - n; k < extent; ++k) r[k] = 0.0f;
      extent -= n;
    } else {
      for (int k = 0; k < extent; ++k) r[k] = 0.0f;
      extent = 0;
    }
  }
  void Clear() {
    for (float& v : r) v = 0.0f;
    extent = 0;
  }
};

}  // namespace rn::synth
