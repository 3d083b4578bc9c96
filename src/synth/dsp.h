// Small DSP building blocks shared by the voice, the singer and the effects: fast maths, noise,
// guards.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tune/block.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define RN_SYNTH_HAVE_MXCSR 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

namespace rn::synth {

inline constexpr int kSampleRate = static_cast<int>(tune::kSampleRate);
inline constexpr float kSampleRateF = static_cast<float>(tune::kSampleRate);
inline constexpr float kPi = 3.14159265358979f;
inline constexpr float kTwoPi = 6.28318530717959f;
// Control work (modulation, coefficients) runs once per block of at most this many frames.
inline constexpr int kBlockFrames = 64;

// The hot kernels are built twice, for x86-64-v3 (AVX2) and for the baseline (SSE2): the first
// runs where the processor has it. Both round alike: contraction into FMA is off for the
// engine, and neither build reorders a sum.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(RN_SYNTH_NO_V3)
#define RN_SYNTH_V3 1
#define RN_TARGET_V3 [[gnu::target("arch=x86-64-v3")]]
// The baseline build of a kernel that also has an x86-64-v3 one: only older processors run
// it, so it is built for size (the library has a size budget).
#define RN_BASELINE_KERNEL [[gnu::cold, gnu::noinline]]
// Whether this processor and its system run x86-64-v3 code (worked out once).
bool HaveV3();
#else
#define RN_TARGET_V3
#define RN_BASELINE_KERNEL
inline bool HaveV3() {
  return false;
}
#endif

#ifdef RN_SYNTH_V3
// Eight rows of eight floats as a square, turned about its diagonal (rows become columns).
RN_TARGET_V3 inline void Transpose8(__m256* r) {
  __m256 t[8], u[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
    t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
  }
#pragma GCC unroll 8
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
    u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xee);
    u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
    u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xee);
  }
#pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
    r[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
}
// The buffers of up to eight lanes side by side in io (frame i of every lane together), idle
// lanes zero: eight frames at a time, turned about the diagonal. A block's last eight may reach
// past n (the buffers hold kBlockFrames); those frames go back unchanged.
RN_TARGET_V3 void GatherLanes8(float* const* bufs, int count, float* io, int n);
// And back into the lanes' buffers.
RN_TARGET_V3 void ScatterLanes8(float* const* bufs, int count, const float* io, int n);
#endif

// Sets flush-to-zero and denormals-are-zero for the render call and restores the caller's mode:
// decaying tails would otherwise fall into denormals and slow every filter down many times.
class DenormalGuard {
 public:
#ifdef RN_SYNTH_HAVE_MXCSR
  DenormalGuard() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | 0x8040u);
  }
  ~DenormalGuard() {
    _mm_setcsr(saved_);
  }

 private:
  unsigned saved_;
#else
  DenormalGuard() = default;
#endif
 public:
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;
};

#ifdef RN_SYNTH_HAVE_MXCSR
// Four lanes: where `mask` is set `a`, elsewhere `b`.
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
#endif

// 2^x, accurate to about 2e-7 relative over the musical range; no libm call in the render loops.
inline float FastExp2(float x) {
  if (x < -126.0f) return 0.0f;
  if (x > 126.0f) x = 126.0f;
  const float fl = std::floor(x);
  const float f = x - fl;
  // Minimax polynomial for 2^f on [0, 1).
  const float p =
      1.0f + f * (0.693147182f +
                  f * (0.240226507f +
                       f * (0.0555041087f +
                            f * (0.00961812911f + f * (0.00133335581f + f * 0.000154035304f)))));
  const int32_t e = static_cast<int32_t>(fl) + 127;
  uint32_t bits = static_cast<uint32_t>(e) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
}

// The odd polynomial of the sines below, on t in [-pi/2, pi/2]:
// sin t = t (1 + t^2 (kSin3 + t^2 (kSin5 + t^2 (kSin7 + t^2 kSin9)))), Taylor's coefficients.
inline constexpr float kSin3 = -0.166666667f, kSin5 = 0.00833333333f, kSin7 = -0.000198412698f,
                       kSin9 = 2.75573192e-6f;

// Sine of a phase given in cycles, any real value; error below 1e-5.
inline float SinCycles(float phase) {
  float x = phase - std::floor(phase);  // [0, 1)
  // Fold into [-0.25, 0.25] around the zero crossing so a short odd polynomial suffices.
  float sign = 1.0f;
  if (x > 0.5f) {
    x -= 0.5f;
    sign = -1.0f;
  }
  if (x > 0.25f) x = 0.5f - x;
  const float t = x * kTwoPi;
  const float t2 = t * t;
  const float s = t * (1.0f + t2 * (kSin3 + t2 * (kSin5 + t2 * (kSin7 + t2 * kSin9))));
  return sign * s;
}

// Sine of a phase in [0, 2) cycles without branches, so that loops over it vectorize.
inline float SinCyclesBranchless(float phase) {
  const float t = phase - static_cast<float>(static_cast<int>(phase + 0.5f));  // [-0.5, 0.5)
  const float a = std::fabs(t);
  const float f = (a < 0.5f - a ? a : 0.5f - a) * kTwoPi;  // sin(pi - x) = sin(x)
  const float f2 = f * f;
  const float s = f * (1.0f + f2 * (kSin3 + f2 * (kSin5 + f2 * (kSin7 + f2 * kSin9))));
  return std::copysign(s, t);
}

// Smooth saturation: tanh-like, odd, bounded by 1, exact slope 1 at zero.
inline float SoftClip(float x) {
  if (x > 3.0f) return 1.0f;
  if (x < -3.0f) return -1.0f;
  const float x2 = x * x;
  return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// Cheaper saturation for feedback loops, where a division would sit on the critical path:
// x - 4x^3/27 up to |x| = 1.5 (where it reaches 1 with zero slope), flat beyond.
inline float PolySat(float x) {
  x = x > 1.5f ? 1.5f : (x < -1.5f ? -1.5f : x);
  return x - 0.148148148f * x * x * x;
}

// Every value's bits ORed together, a loop that vectorizes: zero only when every value is +0.
// One copy out of line for all its callers, each a test once a block (the library has a size
// budget).
[[gnu::noinline]] inline uint32_t OrBits(const float* x, int n) {
  uint32_t bits = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, &x[i], sizeof v);
    bits |= v;
  }
  return bits;
}

// Whether every value is zero (of either sign).
inline bool AllZero(const float* x, int n) {
  return (OrBits(x, n) & 0x7FFFFFFFu) == 0;
}

// Deterministic white noise: the same seed always gives the same sequence.
class Noise {
 public:
  explicit Noise(uint32_t seed = 0x9E3779B9u) : state_(seed ? seed : 1u) {}
  void Seed(uint32_t seed) { state_ = seed ? seed : 1u; }
  uint32_t NextBits() {
    uint32_t x = state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state_ = x;
    return x;
  }
  // Uniform in [-1, 1).
  float Next() {
    return static_cast<float>(static_cast<int32_t>(NextBits())) * (1.0f / 2147483648.0f);
  }

 private:
  uint32_t state_;
};

// One-pole coefficient that covers 1 - 1/e of a step in `seconds`.
inline float OnePoleCoef(float seconds) {
  if (seconds <= 0.0f) return 1.0f;
  return 1.0f - std::exp(-1.0f / (seconds * kSampleRateF));
}

// Controls (controllers, a channel's gains and sends) glide towards their targets by a one-pole
// of this time constant, worked out once a block and ramped inside it.
inline constexpr float kControlSmoothSeconds = 0.005f;

// What such a glide covers of the way to its target in n frames; a whole block's share is worked
// out once.
inline float SmoothingStep(int n) {
  auto share = [](int frames) {
    return 1.0f - std::exp(-static_cast<float>(frames) / (kControlSmoothSeconds * kSampleRateF));
  };
  static const float kWholeBlock = share(kBlockFrames);
  return n == kBlockFrames ? kWholeBlock : share(n);
}

// Band-limited ramp residual that smooths a corner in the waveform (the integral of the two-point
// polynomial step residual).
inline float PolyBlamp(float t, float dt) {
  if (t < dt) {
    t = t / dt - 1.0f;
    return -(1.0f / 3.0f) * t * t * t;
  }
  if (t > 1.0f - dt) {
    t = (t - 1.0f) / dt + 1.0f;
    return (1.0f / 3.0f) * t * t * t;
  }
  return 0.0f;
}

// Transposed direct form II biquad used for fixed tone shaping (cuts), coefficients by RBJ.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float z1 = 0, z2 = 0;

  void SetLowPass(float hz, float q) { Set(hz, q, false); }
  void SetHighPass(float hz, float q) { Set(hz, q, true); }
  // Band pass with 0 dB at the centre.
  void SetBandPass(float hz, float q) {
    const float w = kTwoPi * std::fmin(hz, 0.45f * kSampleRateF) / kSampleRateF;
    const float alpha = std::sin(w) / (2.0f * q);
    const float a0 = 1.0f + alpha;
    b0 = alpha / a0;
    b1 = 0;
    b2 = -alpha / a0;
    a1 = -2.0f * std::cos(w) / a0;
    a2 = (1.0f - alpha) / a0;
  }
  void SetBypass() {
    b0 = 1;
    b1 = b2 = a1 = a2 = 0;
  }
  float Process(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void Clear() { z1 = z2 = 0; }

 private:
  void Set(float hz, float q, bool high) {
    const float w = kTwoPi * std::fmin(hz, 0.45f * kSampleRateF) / kSampleRateF;
    const float cw = std::cos(w), sw = std::sin(w);
    const float alpha = sw / (2.0f * q);
    const float a0 = 1.0f + alpha;
    if (high) {
      b0 = (1.0f + cw) * 0.5f / a0;
      b1 = -(1.0f + cw) / a0;
    } else {
      b0 = (1.0f - cw) * 0.5f / a0;
      b1 = (1.0f - cw) / a0;
    }
    b2 = b0;
    a1 = -2.0f * cw / a0;
    a2 = (1.0f - alpha) / a0;
  }
};

// A setting that moves in a straight line across a block, from where the last block left it to
// its new value, so that a change never steps (stmlib calls it a parameter interpolator).
// Sample i of the block reads At(i); the last sample reaches the new value.
struct BlockRamp {
  float from, step;
  static BlockRamp Across(float from, float to, int n) {
    return {from, (to - from) / static_cast<float>(n)};
  }
  float At(int i) const { return from + step * static_cast<float>(i + 1); }
};

// One step of glide over dt seconds: a one-pole on the pitch in semitones, so the glide moves in
// log frequency; it lands on the target once within a thousandth of a semitone.
inline void GlideStep(float* pitch, float target, float seconds, float dt) {
  if (*pitch == target) return;
  if (seconds <= 0) {
    *pitch = target;
    return;
  }
  *pitch += (target - *pitch) * (1.0f - std::exp(-dt / seconds));
  if (std::fabs(target - *pitch) < 0.001f) *pitch = target;
}

inline float Clamp(float x, float lo, float hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

}  // namespace rn::synth
