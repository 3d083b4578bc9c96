// Channel and master effects: chorus, equalizer, compressor, stereo delay, reverb and the
// lookahead true-peak limiter.
#include "synth/effects.h"

#include <algorithm>
#include <cmath>

#include "synth/params.h"

namespace rn::synth {
namespace {

float FastCoef(float seconds) {
  if (seconds <= 0.0f) return 1.0f;
  return 1.0f - FastExp2(-1.442695f / (seconds * kSampleRateF));
}

// Reads a delay line of power-of-two size at a fractional distance behind `write`.
inline float ReadFrac(const float* line, int mask, int write, float delay) {
  const int whole = static_cast<int>(delay);
  const float frac = delay - static_cast<float>(whole);
  const float a = line[(write - whole) & mask];
  const float b = line[(write - whole - 1) & mask];
  return a + (b - a) * frac;
}

bool AllBelow(const float* x, size_t n, float level) {
  bool below = true;
  for (size_t i = 0; i < n; ++i) below &= std::fabs(x[i]) < level;
  return below;
}

// A fixed fractional delay, split once for a block of reads.
struct Tap {
  int whole;
  float frac;
};
inline Tap TapOf(float delay) {
  const int whole = static_cast<int>(delay);
  return {whole, delay - static_cast<float>(whole)};
}
inline float ReadTap(const float* line, int mask, int write, Tap t) {
  const float a = line[(write - t.whole) & mask];
  const float b = line[(write - t.whole - 1) & mask];
  return a + (b - a) * t.frac;
}

}  // namespace

// ---- Chorus ----

namespace {
// A chorus block's delays (left, right) and wet share, frame by frame.
struct Ramps {
  float delay[2][kBlockFrames];
  float mix[kBlockFrames];
};

#ifdef RN_SYNTH_V3
// ReadFrac for eight frames at once: delays d behind the write positions at.
RN_TARGET_V3 [[gnu::always_inline]] inline __m256 ReadFrac8(const float* line, __m256 d,
                                                            __m256i at) {
  const __m256i mask = _mm256_set1_epi32(Chorus::kSize - 1);
  const __m256i whole = _mm256_cvttps_epi32(d);
  const __m256 frac = _mm256_sub_ps(d, _mm256_cvtepi32_ps(whole));
  const __m256i back = _mm256_sub_epi32(at, whole);
  const __m256 a = _mm256_i32gather_ps(line, _mm256_and_si256(back, mask), 4);
  const __m256 b = _mm256_i32gather_ps(
      line, _mm256_and_si256(_mm256_sub_epi32(back, _mm256_set1_epi32(1)), mask), 4);
  return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), frac));
}

// Both sides eight frames at a time, each frame computing what the frame loop does: the reads
// (gathered) of eight frames, then their writes, which only frames at least 16 later read.
// n: a multiple of 8.
RN_TARGET_V3 void ChorusV3(float* line_l, float* line_r, int w, const Ramps& r, float fb,
                           float* left, float* right, int n) {
  constexpr int kMask = Chorus::kSize - 1;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 vfb = _mm256_set1_ps(fb);
  for (int i = 0; i < n; i += 8) {
    const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(w + i), lanes);
    const __m256 wet_l = ReadFrac8(line_l, _mm256_loadu_ps(r.delay[0] + i), at);
    const __m256 wet_r = ReadFrac8(line_r, _mm256_loadu_ps(r.delay[1] + i), at);
    const __m256 x_l = _mm256_loadu_ps(left + i), x_r = _mm256_loadu_ps(right + i);
    alignas(32) float into[2][8];
    _mm256_store_ps(into[0], _mm256_add_ps(x_l, _mm256_mul_ps(vfb, wet_l)));
    _mm256_store_ps(into[1], _mm256_add_ps(x_r, _mm256_mul_ps(vfb, wet_r)));
    for (int k = 0; k < 8; ++k) {
      line_l[(w + i + k) & kMask] = into[0][k];
      line_r[(w + i + k) & kMask] = into[1][k];
    }
    const __m256 m = _mm256_loadu_ps(r.mix + i);
    const __m256 dry = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_set1_ps(0.5f), m));
    const __m256 wet = _mm256_mul_ps(_mm256_set1_ps(0.8f), m);
    _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_mul_ps(x_l, dry), _mm256_mul_ps(wet_l, wet)));
    _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_mul_ps(x_r, dry), _mm256_mul_ps(wet_r, wet)));
  }
}
#endif
}  // namespace

void Chorus::Clear() {
  std::fill(memory_, memory_ + 2 * kSize + kStagger, 0.0f);
  write_ = 0;
  phase_ = 0;
  delay_[0] = delay_[1] = 0;
  mix_ = 0;
}

void Chorus::Process(float* left, float* right, int n, float mix, float rate, float depth,
                     float feedback) {
  const float target_mix = Unit(mix);
  if (target_mix <= 0.0f && mix_ <= 0.0f) return;
  const float hz = ChorusHz(rate);
  phase_ += hz * static_cast<float>(n) / kSampleRateF;
  phase_ -= std::floor(phase_);
  const float base = kChorusCentreSeconds * kSampleRateF;
  const float swing = ChorusSwingSeconds(depth) * kSampleRateF;
  const float fb = ChorusFeedback(feedback);
  float target[2] = {base + swing * SinCycles(phase_), base + swing * SinCycles(phase_ + 0.25f)};
  if (delay_[0] <= 0) {
    delay_[0] = target[0];
    delay_[1] = target[1];
  }
  const float inv_n = 1.0f / static_cast<float>(n);
  const float mix_step = (target_mix - mix_) * inv_n;
  const int mask = kSize - 1;
  float* const line_l = line(0);
  float* const line_r = line(1);
  // The delays and the mix of each frame, summed frame by frame.
  Ramps r;
  float dl = delay_[0], dr = delay_[1];
  const float step_l = (target[0] - dl) * inv_n, step_r = (target[1] - dr) * inv_n;
  float m = mix_;
  for (int i = 0; i < n; ++i) {
    dl += step_l;
    dr += step_r;
    m += mix_step;
    r.delay[0][i] = dl;
    r.delay[1][i] = dr;
    r.mix[i] = m;
  }
#ifdef RN_SYNTH_V3
  // Every read at least 16 frames back (the delays never come near it): eight frames' reads
  // come before their writes.
  if (HaveV3() && n % 8 == 0 && std::min({delay_[0], delay_[1], target[0], target[1]}) >= 16.0f) {
    ChorusV3(line_l, line_r, write_, r, fb, left, right, n);
  } else
#endif
  {
    // Both sides in one pass: their delay lines' recursions overlap.
    int w = write_;
    for (int i = 0; i < n; ++i) {
      const float wet_l = ReadFrac(line_l, mask, w, r.delay[0][i]);
      const float wet_r = ReadFrac(line_r, mask, w, r.delay[1][i]);
      line_l[w & mask] = left[i] + fb * wet_l;
      line_r[w & mask] = right[i] + fb * wet_r;
      const float mi = r.mix[i];
      left[i] = left[i] * (1.0f - 0.5f * mi) + wet_l * (0.8f * mi);
      right[i] = right[i] * (1.0f - 0.5f * mi) + wet_r * (0.8f * mi);
      ++w;
    }
  }
  delay_[0] = target[0];
  delay_[1] = target[1];
  write_ = (write_ + n) & mask;
  mix_ = target_mix;
}

// ---- Equalizer ----

void Equalizer::Clear() {
  for (int b = 0; b < 3; ++b) {
    on_[b] = false;
    setting_[b][0] = setting_[b][1] = setting_[b][2] = -1;
    filter_[b][0] = filter_[b][1] = Biquad{};
  }
}

// Set-up work, only when a setting moves: built for size.
[[gnu::cold]] void Equalizer::SetBand(int band, float gain, float freq, float q) {
  float* s = setting_[band];
  s[0] = gain;
  s[1] = freq;
  s[2] = q;
  const bool was_on = on_[band];
  on_[band] = gain != 64.0f;
  if (!on_[band]) return;
  // Audio EQ cookbook (R. Bristow-Johnson): A = 10^(dB / 40).
  const float a = DbToGain(0.5f * EqGainDb(gain));
  const float w = kTwoPi * std::fmin(CutoffHz(freq), 0.45f * kSampleRateF) / kSampleRateF;
  const float cw = std::cos(w), sw = std::sin(w);
  float b0, b1, b2, a0, a1, a2;
  if (band == kMid) {
    const float alpha = sw / (2.0f * EqQ(q));
    b0 = 1.0f + alpha * a;
    b1 = -2.0f * cw;
    b2 = 1.0f - alpha * a;
    a0 = 1.0f + alpha / a;
    a1 = -2.0f * cw;
    a2 = 1.0f - alpha / a;
  } else {
    // Shelf slope 1: alpha = sin(w) / 2 * sqrt(2).
    const float two_root_a_alpha = 2.0f * std::sqrt(a) * sw * 0.70710678f;
    const float ap = a + 1.0f, am = a - 1.0f;
    const float sign = band == kLow ? 1.0f : -1.0f;  // the high shelf mirrors the cosine terms
    b0 = a * (ap - sign * am * cw + two_root_a_alpha);
    b1 = sign * 2.0f * a * (am - sign * ap * cw);
    b2 = a * (ap - sign * am * cw - two_root_a_alpha);
    a0 = ap + sign * am * cw + two_root_a_alpha;
    a1 = -sign * 2.0f * (am + sign * ap * cw);
    a2 = ap + sign * am * cw - two_root_a_alpha;
  }
  for (Biquad& f : filter_[band]) {
    f.b0 = b0 / a0;
    f.b1 = b1 / a0;
    f.b2 = b2 / a0;
    f.a1 = a1 / a0;
    f.a2 = a2 / a0;
    if (!was_on) f.Clear();
  }
}

// ---- Compressor ----

void Compressor::Process(float* left, float* right, int n, float threshold_db, float ratio,
                         float attack, float release, float makeup_db) {
  const float a = FastCoef(attack), r = FastCoef(release);
  // At rest in silence (the envelope at zero, or so small that its release step flushes to
  // zero, and the gain at the makeup): every sample would leave everything as it is.
  if (env_ <= 1e-6f && (0.0f - env_) * r == 0.0f && AllZero(left, n) && AllZero(right, n) &&
      gain_ == DbToGain(makeup_db))
    return;
  float env = env_;
  for (int i = 0; i < n; ++i) {
    const float x = std::max(std::fabs(left[i]), std::fabs(right[i]));
    env += (x - env) * (x > env ? a : r);
  }
  env_ = env;
  float gain_db = makeup_db;
  if (env > 1e-6f) {
    const float over = 6.0206f * std::log2(env) - threshold_db;
    if (over > 0) gain_db -= over * (1.0f - 1.0f / ratio);
  }
  const float target = DbToGain(gain_db);
  const float step = (target - gain_) / static_cast<float>(n);
  float g = gain_;
  for (int i = 0; i < n; ++i) {
    g += step;
    left[i] *= g;
    right[i] *= g;
  }
  gain_ = target;
}

// ---- Stereo delay ----

[[gnu::cold]] StereoDelay::StereoDelay() {
  // One allocation, the right line a cache line further on than a whole line: both are written
  // at the same index every sample and would otherwise share an L1 cache set.
  memory_ = std::make_unique<float[]>(2 * kSize + kStagger);
  line_[0] = memory_.get();
  line_[1] = memory_.get() + kSize + kStagger;
  Clear();
}

// Set-up work, once per tune or tempo: built for size.
[[gnu::cold]] void StereoDelay::Configure(const uint8_t* gp, float quarter_seconds) {
  level_ = LevelGain(gp[g::kDelayLevel]);
  fixed_[0] = DelayFrames(gp[g::kDelayTimeLeft]);
  fixed_[1] = DelayFrames(gp[g::kDelayTimeRight]);
  sync_[0] = SyncBeats(gp[g::kDelaySyncLeft]);
  sync_[1] = SyncBeats(gp[g::kDelaySyncRight]);
  feedback_ = DelayFeedback(gp[g::kDelayFeedback]);
  damp_ = 1.0f - std::exp(-kTwoPi * DampingHz(gp[g::kDelayDamping]) / kSampleRateF);
  pingpong_ = Unit(gp[g::kDelayPingPong]);
  to_reverb_ = LevelGain(gp[g::kDelayToReverb]);
  SetTargets(quarter_seconds);
  for (int c = 0; c < 2; ++c) {
    time_[c] = from_[c] = target_[c];
    fade_[c] = 0;
  }
}

[[gnu::cold]] void StereoDelay::SetTargets(float quarter_seconds) {
  for (int c = 0; c < 2; ++c) {
    const float frames = sync_[c] > 0 ? sync_[c] * quarter_seconds * kSampleRateF : fixed_[c];
    target_[c] = Clamp(frames, 1.0f, static_cast<float>(kSize - 2));
  }
}

[[gnu::cold]] void StereoDelay::SetTempo(float quarter_seconds) {
  SetTargets(quarter_seconds);
  if (started_) return;
  for (int c = 0; c < 2; ++c) {
    time_[c] = from_[c] = target_[c];
    fade_[c] = 0;
  }
}

void StereoDelay::Clear() {
  for (float* l : line_) std::fill(l, l + kSize, 0.0f);
  write_ = 0;
  lp_[0] = lp_[1] = 0;
  fade_[0] = fade_[1] = 0;
  started_ = false;
  sleep_.Clear();
}

// Once in kSleepCheckFrames of silence: built for size.
[[gnu::cold]] bool StereoDelay::FallAsleep() {
  for (float* l : line_)
    if (!AllBelow(l, kSize, kSleepLevel)) return false;
  if (!AllBelow(lp_, 2, kSleepLevel)) return false;
  for (float* l : line_) std::fill(l, l + kSize, 0.0f);
  lp_[0] = lp_[1] = 0;
  return true;
}

void StereoDelay::Process(const float* in_left, const float* in_right, float* out_left,
                          float* out_right, float* reverb_in, int n) {
  started_ = true;
  // A new time starts a crossfade from the old tap; a change during one waits for its end.
  for (int c = 0; c < 2; ++c) {
    if (fade_[c] == 0 && target_[c] != time_[c]) {
      from_[c] = time_[c];
      time_[c] = target_[c];
      fade_[c] = kFadeFrames;
    }
  }
  // Echoes that have died away sleep while the input is silent and no crossfade runs.
  const bool silent = fade_[0] == 0 && fade_[1] == 0 && AllZero(in_left, n) && AllZero(in_right, n);
  if (sleep_.Sleeps(silent, n, kSleepCheckFrames, [this] { return FallAsleep(); })) {
    write_ = (write_ + n) & (kSize - 1);
    return;
  }
  const bool whole = fade_[0] == 0 && fade_[1] == 0 && time_[0] == std::floor(time_[0]) &&
                     time_[1] == std::floor(time_[1]);
  if (whole)
    Run<true>(in_left, in_right, out_left, out_right, reverb_in, n);
  else
    Run<false>(in_left, in_right, out_left, out_right, reverb_in, n);
}

template <bool kWhole>
void StereoDelay::Run(const float* in_left, const float* in_right, float* out_left,
                      float* out_right, float* reverb_in, int n) {
  constexpr int mask = kSize - 1;
  constexpr float kFadeStep = 1.0f / kFadeFrames;
  float* l = line_[0];
  float* r = line_[1];
  int w = write_;
  const Tap tl = TapOf(time_[0]), tr = TapOf(time_[1]);
  const Tap fl_tap = TapOf(from_[0]), fr_tap = TapOf(from_[1]);
  int fade_l = fade_[0], fade_r = fade_[1];
  float lp_l = lp_[0], lp_r = lp_[1];
  // Settings in registers: for all the compiler knows, a store into a line could change them.
  const float damp = damp_, pingpong = pingpong_, feedback = feedback_, level = level_,
              to_reverb = to_reverb_;
  for (int i = 0; i < n; ++i) {
    float dl, dr;
    if constexpr (kWhole) {
      dl = l[(w - tl.whole) & mask];
      dr = r[(w - tr.whole) & mask];
    } else {
      dl = ReadTap(l, mask, w, tl);
      dr = ReadTap(r, mask, w, tr);
      if (fade_l > 0)
        dl += (ReadTap(l, mask, w, fl_tap) - dl) * (static_cast<float>(fade_l--) * kFadeStep);
      if (fade_r > 0)
        dr += (ReadTap(r, mask, w, fr_tap) - dr) * (static_cast<float>(fade_r--) * kFadeStep);
    }
    lp_l += (dl - lp_l) * damp;
    lp_r += (dr - lp_r) * damp;
    const float fl = (1.0f - pingpong) * lp_l + pingpong * lp_r;
    const float fr = (1.0f - pingpong) * lp_r + pingpong * lp_l;
    // With full ping-pong the mono sum enters on the left only, so echoes alternate sides.
    const float mono = 0.5f * (in_left[i] + in_right[i]);
    l[w & mask] = (1.0f - pingpong) * in_left[i] + pingpong * mono * 2.0f + feedback * fl;
    r[w & mask] = (1.0f - pingpong) * in_right[i] + feedback * fr;
    out_left[i] += dl * level;
    out_right[i] += dr * level;
    reverb_in[i] += (dl + dr) * 0.5f * to_reverb;
    ++w;
  }
  write_ = w & mask;
  lp_[0] = lp_l;
  lp_[1] = lp_r;
  fade_[0] = fade_l;
  fade_[1] = fade_r;
}

// ---- Reverb ----

namespace {
constexpr int kBaseLength[Reverb::kLines] = {1433, 1601, 1867, 2053, 2251, 2399, 2617, 2773};
constexpr int kBaseAllpass[Reverb::kAllpasses] = {142, 107, 379, 277};
constexpr float kModRate[4] = {0.31f, 0.43f, 0.57f, 0.71f};
}  // namespace

#ifdef RN_SYNTH_V3
namespace {
// The eight damping recursions of the reverb's lines in one register, eight frames at a time
// (each lane computes what the scalar loop does, in the same order). Returns the frames done.
RN_TARGET_V3 int DampV3(float (*y)[kBlockFrames], float* d, const float* gain, float damp, int n) {
  __m256 state = _mm256_loadu_ps(d);
  const __m256 g = _mm256_loadu_ps(gain), k = _mm256_set1_ps(damp);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(y[j] + i);
    Transpose8(r);
    for (int f = 0; f < 8; ++f) {
      state = _mm256_add_ps(state, _mm256_mul_ps(_mm256_sub_ps(r[f], state), k));
      r[f] = _mm256_mul_ps(state, g);
    }
    Transpose8(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(y[j] + i, r[j]);
  }
  _mm256_storeu_ps(d, state);
  return i;
}
}  // namespace
#endif

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] Reverb::Reverb() {
  memory_ = std::make_unique<float[]>(kMemory);
  // Each buffer starts a cache line further on than its power-of-two size alone would put it:
  // the eight lines are written at the same index every sample, and lines exactly 32 KB apart
  // would all land in one set of the L1 cache.
  float* m = memory_.get();
  for (auto& line : line_) {
    line = m;
    m += kLineSize + kStagger;
  }
  predelay_line_ = m;
  m += kPreDelaySize + kStagger;
  for (auto& ap : allpass_) {
    ap = m;
    m += kAllpassSize + kStagger;
  }
  Clear();
}

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] void Reverb::Configure(const uint8_t* gp) {
  level_ = ReverbReturnGain(gp[g::kReverbLevel]);
  const float t60 = ReverbT60Seconds(gp[g::kReverbDecay]);
  const float size = ReverbSizeScale(gp[g::kReverbSize]);
  predelay_ = static_cast<int>(ReverbPreDelaySeconds(gp[g::kReverbPreDelay]) * kSampleRateF);
  for (int i = 0; i < kLines; ++i) {
    length_[i] = std::min(kLineSize - 64, static_cast<int>(kBaseLength[i] * size));
    gain_[i] = std::pow(10.0f, -3.0f * static_cast<float>(length_[i]) / (t60 * kSampleRateF));
  }
  for (int i = 0; i < kAllpasses; ++i)
    allpass_length_[i] = std::min(kAllpassSize - 1, static_cast<int>(kBaseAllpass[i] * size));
  damp_ = 1.0f - std::exp(-kTwoPi * DampingHz(gp[g::kReverbDamping]) / kSampleRateF);
  if (gp[g::kReverbLowCut] > 0)
    low_cut_.SetHighPass(ReverbLowCutHz(gp[g::kReverbLowCut]), 0.707f);
  else
    low_cut_.SetBypass();
  mod_depth_ = ReverbSwingSamples(gp[g::kReverbModulation]);
}

// Set-up work, once per tune or less: built for size.
[[gnu::cold]] void Reverb::Clear() {
  std::fill(memory_.get(), memory_.get() + kMemory, 0.0f);
  std::fill(damp_state_, damp_state_ + kLines, 0.0f);
  std::fill(mod_offset_, mod_offset_ + kLines, 0.0f);
  write_ = predelay_write_ = 0;
  std::fill(allpass_write_, allpass_write_ + kAllpasses, 0);
  mod_phase_ = 0;
  low_cut_.Clear();
  sleep_.Clear();
}

// Once in kSleepCheckFrames of silence: built for size. (Flushing denormals leaves a reverb
// tail circling at the smallest normal numbers forever instead of reaching zero.)
[[gnu::cold]] bool Reverb::FallAsleep() {
  if (!AllBelow(memory_.get(), kMemory, kSleepLevel) ||
      !AllBelow(damp_state_, kLines, kSleepLevel) || !(std::fabs(low_cut_.z1) < kSleepLevel) ||
      !(std::fabs(low_cut_.z2) < kSleepLevel))
    return false;
  std::fill(memory_.get(), memory_.get() + kMemory, 0.0f);
  std::fill(damp_state_, damp_state_ + kLines, 0.0f);
  low_cut_.Clear();
  return true;
}

void Reverb::Process(const float* in, float* out_left, float* out_right, int n) {
  const int mask = kLineSize - 1;
  const int pmask = kPreDelaySize - 1;
  const int amask = kAllpassSize - 1;
  // Four lines move slowly at different rates, so no mode rings steadily.
  mod_phase_ += static_cast<float>(n) / kSampleRateF;
  if (mod_phase_ > 1000.0f) mod_phase_ -= 1000.0f;
  float mod_step[4];
  for (int j = 0; j < 4; ++j) {
    const float target = mod_depth_ * (1.0f + SinCycles(mod_phase_ * kModRate[j]));
    mod_step[j] = (target - mod_offset_[j]) / static_cast<float>(n);
  }
  // A reverb whose tail has died away sleeps while its input is silent, doing only the
  // bookkeeping that a silent block would do.
  const bool silent = !stay_awake_ && AllZero(in, n);
  if (sleep_.Sleeps(silent, n, kSleepCheckFrames, [this] { return FallAsleep(); })) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < 4; ++j) mod_offset_[j] += mod_step[j];
    write_ = (write_ + n) & mask;
    predelay_write_ = (predelay_write_ + n) & pmask;
    for (int a = 0; a < kAllpasses; ++a) allpass_write_[a] = (allpass_write_[a] + n) & amask;
    return;
  }
  if (HaveV3())
    RunV3(in, out_left, out_right, n, mod_step);
  else
    RunBase(in, out_left, out_right, n, mod_step);
}

RN_TARGET_V3 void Reverb::RunV3(const float* in, float* out_left, float* out_right, int n,
                                const float* mod_step) {
  Run(in, out_left, out_right, n, mod_step);
}
RN_BASELINE_KERNEL void Reverb::RunBase(const float* in, float* out_left, float* out_right, int n,
                                        const float* mod_step) {
  Run(in, out_left, out_right, n, mod_step);
}

inline void Reverb::Run(const float* in, float* out_left, float* out_right, int n,
                        const float* mod_step) {
  const int mask = kLineSize - 1;
  const int pmask = kPreDelaySize - 1;
  const int amask = kAllpassSize - 1;
  // A block at a time: every line is longer than a block, so all of a block's reads come from
  // what earlier blocks wrote, and each stage runs over the whole block on its own.
  // Pre-delay, low cut and diffusion of the input, sample by sample.
  // (Positions and the low cut's state in locals: the stores into the lines cannot touch them.)
  float x[kBlockFrames];
  Biquad low_cut = low_cut_;
  int aw[kAllpasses];
  std::copy(allpass_write_, allpass_write_ + kAllpasses, aw);
  for (int i = 0; i < n; ++i) {
    const int pw = predelay_write_ + i;
    predelay_line_[pw & pmask] = in[i];
    float v = low_cut.Process(predelay_line_[(pw - predelay_) & pmask]);
    for (int a = 0; a < kAllpasses; ++a) {
      float* ap = allpass_[a];
      const int w = aw[a] + i;
      const float delayed = ap[(w - allpass_length_[a]) & amask];
      const float u = v + 0.6f * delayed;
      ap[w & amask] = u;
      v = delayed - 0.6f * u;
    }
    x[i] = v;
  }
  low_cut_ = low_cut;
  predelay_write_ += n;
  for (int a = 0; a < kAllpasses; ++a) allpass_write_[a] = aw[a] + n;
  // The lines' outputs: four moving, four fixed.
  float y[kLines][kBlockFrames];
  for (int j = 0; j < 4; ++j) {
    float offset = mod_offset_[j];
    const float length = static_cast<float>(length_[j]);
    for (int i = 0; i < n; ++i) {
      offset += mod_step[j];
      y[j][i] = ReadFrac(line_[j], mask, write_ + i, length + offset);
    }
    mod_offset_[j] = offset;
  }
  // A block of a line starts at `at` and may wrap once past its end.
  auto split = [n](int at) { return std::min(n, kLineSize - at); };
  for (int j = 4; j < kLines; ++j) {
    const float* line = line_[j];
    const int from = (write_ - length_[j]) & mask, first = split(from);
    std::copy(line + from, line + from + first, y[j]);
    std::copy(line, line + (n - first), y[j] + first);
  }
  // Damping in the loop: eight one-pole recursions side by side.
  float d[kLines];
  std::copy(damp_state_, damp_state_ + kLines, d);
  int damped = 0;
#ifdef RN_SYNTH_V3
  if (HaveV3()) damped = DampV3(y, d, gain_, damp_, n);
#endif
  for (int i = damped; i < n; ++i) {
    for (int j = 0; j < kLines; ++j) {
      d[j] += (y[j][i] - d[j]) * damp_;
      y[j][i] = d[j] * gain_[j];
    }
  }
  std::copy(d, d + kLines, damp_state_);
  // Outputs and the Hadamard mix (lossless, every line feeds every other), across the block.
  float mixed[kLines][kBlockFrames];
  for (int i = 0; i < n; ++i) {
    out_left[i] += (y[0][i] - y[2][i] + y[4][i] - y[6][i]) * level_;
    out_right[i] += (y[1][i] - y[3][i] + y[5][i] - y[7][i]) * level_;
    const float a0 = y[0][i] + y[1][i], a1 = y[0][i] - y[1][i];
    const float a2 = y[2][i] + y[3][i], a3 = y[2][i] - y[3][i];
    const float a4 = y[4][i] + y[5][i], a5 = y[4][i] - y[5][i];
    const float a6 = y[6][i] + y[7][i], a7 = y[6][i] - y[7][i];
    const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    constexpr float s = 0.35355339f;
    mixed[0][i] = (b0 + b4) * s + x[i];
    mixed[1][i] = (b1 + b5) * s - x[i];
    mixed[2][i] = (b2 + b6) * s + x[i];
    mixed[3][i] = (b3 + b7) * s - x[i];
    mixed[4][i] = (b0 - b4) * s + x[i];
    mixed[5][i] = (b1 - b5) * s - x[i];
    mixed[6][i] = (b2 - b6) * s + x[i];
    mixed[7][i] = (b3 - b7) * s - x[i];
  }
  const int first = split(write_);
  for (int j = 0; j < kLines; ++j) {
    std::copy(mixed[j], mixed[j] + first, line_[j] + write_);
    std::copy(mixed[j] + first, mixed[j] + n, line_[j]);
  }
  write_ += n;
  write_ &= mask;
  predelay_write_ &= pmask;
  for (int a = 0; a < kAllpasses; ++a) allpass_write_[a] &= amask;
}

// ---- Limiter ----

namespace {
// Modified Bessel function of the first kind, order 0, for the Kaiser window.
double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 32; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}
}  // namespace

// Set-up work, once: built for size.
[[gnu::cold]] Limiter::Limiter() {
  // Kaiser-windowed sinc (beta 5) through samples c - 7 .. c + 8 for the points a quarter, a half
  // and three quarters of the way from sample c to c + 1: flat within 0.02 dB to 16 kHz.
  constexpr double kBeta = 5.0;
  double l1_max = 1;
  for (int p = 0; p < 3; ++p) {
    const double d = (p + 1) / 4.0;
    double l1 = 0;
    for (int k = 0; k < kTaps; ++k) {
      const double t = static_cast<double>(k - (kDetectorDelay - 1)) - d;
      const double r = t / kDetectorDelay;
      const double window =
          BesselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / BesselI0(kBeta);
      const double h = std::sin(M_PI * t) / (M_PI * t) * window;
      coef_[p][k] = static_cast<float>(h);
      l1 += std::fabs(h);
    }
    l1_max = std::max(l1_max, l1);
  }
  // No point between samples can be larger than the sum of the taps' magnitudes times the largest
  // sample within the interpolator's reach, and the parabola adds at most a quarter on top.
  quiet_limit_ = static_cast<float>(kTarget / (l1_max * kParabolaReach));
  Clear();
}

// Set-up work, once per tune or less: built for size.
[[gnu::cold]] void Limiter::Clear() {
  std::fill(&ring_[0][0], &ring_[0][0] + 2 * 2 * kRing, 0.0f);
  std::fill(&box_[0][0], &box_[0][0] + 2 * kRamp, 1.0f);
  box_sum_[0] = box_sum_[1] = kRamp;
  head_ = tail_ = 0;
  frame_ = 0;
  env_ = 1;
  pos_ = 0;
  last_point_[0] = last_point_[1] = 0;
  silent_frames_ = 0;
  resting_ = false;
}

namespace {
// The top of a parabola through three neighbouring points whose middle one is the largest in
// magnitude, or that point itself. At most 1.25 times the middle point when the outer two lie
// within its magnitude.
inline float ParabolaTop(float a, float b, float c) {
  const float sign = b < 0 ? -1.0f : 1.0f;
  a *= sign;
  b *= sign;
  c *= sign;
  const float curve = 2.0f * b - a - c;
  if (!(b >= a && b >= c && curve > 1e-12f)) return b;
  return b + (a - c) * (a - c) / (8.0f * curve);
}

// The limiter's block loops below are written four frames at a time with SSE; the vectorizer,
// let loose on their few leftover frames, would only add code (the library has a size budget).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-tree-vectorize")
#endif

// A block of interleaved frames into both copies of the ring's two sides (ring + kRing is the
// second copy), four frames at a time.
[[gnu::noinline]] void Deinterleave(const float* x, float* l, float* r, int n) {
  constexpr int kCopy = Limiter::kRingSize;
  int i = 0;
#ifdef RN_SYNTH_HAVE_MXCSR
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_loadu_ps(x + 2 * i), b = _mm_loadu_ps(x + 2 * i + 4);
    const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(l + i, left);
    _mm_storeu_ps(l + i + kCopy, left);
    _mm_storeu_ps(r + i, right);
    _mm_storeu_ps(r + i + kCopy, right);
  }
#endif
  for (; i < n; ++i) {
    l[i] = l[i + kCopy] = x[2 * i];
    r[i] = r[i + kCopy] = x[2 * i + 1];
  }
}

// The largest magnitude in two runs: std::max's answer (whose first argument wins a tie and any
// comparison with NaN), four at a time.
[[gnu::noinline]] float LargestMagnitude(const float* a, const float* b, int n) {
  float m = 0;
  int i = 0;
#ifdef RN_SYNTH_HAVE_MXCSR
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 m4 = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(b + i)),
                                _mm_andnot_ps(sign, _mm_loadu_ps(a + i)));
    // maxps(v, m) is v > m ? v : m, that is std::max(m, v).
    m4 = _mm_max_ps(v, m4);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m4);
  for (const float v : lanes) m = std::max(m, v);
#endif
  for (; i < n; ++i)
    m = std::max(m, std::max(std::fabs(a[i]), std::fabs(b[i])));
  return m;
}

// The delayed block at its gains into the interleaved output, within the ceiling (Clamp's
// selections by mask), four frames at a time.
[[gnu::noinline]] void Release(const float* l, const float* r, const float* gain, float* x,
                                int n) {
  constexpr float kCeiling = Limiter::kCeiling;
  int i = 0;
#ifdef RN_SYNTH_HAVE_MXCSR
  const __m128 hi = _mm_set1_ps(kCeiling), lo = _mm_set1_ps(-kCeiling);
  auto clamp = [&](__m128 v) {
    const __m128 over = _mm_cmpgt_ps(v, hi), under = _mm_cmplt_ps(v, lo);
    return Select(under, lo, Select(over, hi, v));
  };
  for (; i + 4 <= n; i += 4) {
    const __m128 g = _mm_loadu_ps(gain + i);
    const __m128 left = clamp(_mm_mul_ps(_mm_loadu_ps(l + i), g));
    const __m128 right = clamp(_mm_mul_ps(_mm_loadu_ps(r + i), g));
    _mm_storeu_ps(x + 2 * i, _mm_unpacklo_ps(left, right));
    _mm_storeu_ps(x + 2 * i + 4, _mm_unpackhi_ps(left, right));
  }
#endif
  for (; i < n; ++i) {
    x[2 * i] = Clamp(l[i] * gain[i], -kCeiling, kCeiling);
    x[2 * i + 1] = Clamp(r[i] * gain[i], -kCeiling, kCeiling);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Phase p's point after each of n frames of x (x[i .. i + taps - 1] is frame i's window), for
// the three phases, vectorised across the frames.
void Interpolate(const float (&coef)[3][Limiter::kTaps], const float* __restrict x, int n,
                 float (*__restrict points)[kBlockFrames]) {
  for (int p = 0; p < 3; ++p) {
    float* __restrict y = points[p];
    for (int i = 0; i < n; ++i) y[i] = 0;
    for (int k = 0; k < Limiter::kTaps; ++k) {
      const float h = coef[p][k];
      for (int i = 0; i < n; ++i) y[i] += h * x[i + k];
    }
  }
}
}  // namespace

void Limiter::Detect(int n) {
  constexpr float kReach = kParabolaReach;
  std::fill(need_, need_ + n, 1.0f);
  float points[2][3][kBlockFrames];
  float loud[kBlockFrames];
  const float* x[2];
  for (int c = 0; c < 2; ++c) {
    // Frame i's window starts at pos_ + i - (kTaps - 1); the ring written twice keeps it whole.
    x[c] = ring_[c] + ((pos_ - (kTaps - 1)) & (kRing - 1));
    Interpolate(coef_, x[c], n, points[c]);
  }
  // The largest point of each frame, samples included: only frames that could pass the target
  // once refined are looked at closer.
  for (int i = 0; i < n; ++i) {
    float m = 0;
    for (int c = 0; c < 2; ++c) {
      const float s = std::fabs(x[c][i + kDetectorDelay - 1]);
      const float a = std::max(std::fabs(points[c][0][i]), std::fabs(points[c][1][i]));
      m = std::max(m, std::max(s, std::max(a, std::fabs(points[c][2][i]))));
    }
    loud[i] = m;
  }
  for (int i = 0; i < n; ++i) {
    if (loud[i] * kReach <= kTarget) continue;
    float peak = 0;
    for (int c = 0; c < 2; ++c) {
      // The 4x points from the one before sample c to sample c + 1; the largest of the middle
      // four is refined by a parabola through it and its neighbours.
      const float* y = x[c] + i + kDetectorDelay - 1;
      const float v[6] = {i > 0 ? points[c][2][i - 1] : last_point_[c],
                          y[0],
                          points[c][0][i],
                          points[c][1][i],
                          points[c][2][i],
                          y[1]};
      int top = 1;
      for (int k = 2; k <= 4; ++k)
        if (std::fabs(v[k]) > std::fabs(v[top])) top = k;
      peak = std::max(peak, std::fabs(ParabolaTop(v[top - 1], v[top], v[top + 1])));
    }
    if (peak > kTarget) need_[i] = kTarget / peak;
  }
  last_point_[0] = points[0][2][n - 1];
  last_point_[1] = points[1][2][n - 1];
}

void Limiter::Process(float* x, int n) {
  while (n > 0) {
    const int m = std::min(n, kBlockFrames);
    ProcessChunk(x, m);
    x += 2 * m;
    n -= m;
  }
}

// At rest: unity gain everywhere (the gain queue holds its one newest entry at 1) and a ring
// that has held nothing but +0 for a whole turn.
bool Limiter::AtRest() const {
  return silent_frames_ >= kRing && AtUnity();
}

bool Limiter::AtUnity() const {
  if (env_ != 1.0f || box_sum_[0] != kRamp || box_sum_[1] != kRamp || tail_ - head_ != 1 ||
      queue_gain_[head_ & (kRing - 1)] != 1.0f)
    return false;
  bool ones = true;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < kRamp; ++b) ones &= box_[c][b] == 1.0f;
  return ones;
}

void Limiter::ProcessChunk(float* x, int n) {
  constexpr int kMask = kRing - 1;
  // Silence at rest: every frame needs unity gain, which changes nothing but the newest entry's
  // frame, and a ring of +0 (all bits clear) gives back the +0 it takes, so the block passes
  // through as it came.
  const uint32_t bits = OrBits(x, 2 * n);
  if (bits == 0 && resting_) {
    frame_ += n;
    queue_frame_[head_ & kMask] = frame_ - 1;
    pos_ = (pos_ + n) & kMask;
    return;
  }
  resting_ = false;
  // Up to the ring's end, and the rest from its start.
  const int first = std::min(n, kRing - pos_);
  Deinterleave(x, ring_[0] + pos_, ring_[1] + pos_, first);
  Deinterleave(x + 2 * first, ring_[0], ring_[1], n - first);
  silent_frames_ = bits == 0 ? std::min(silent_frames_ + n, kRing) : 0;
  if (AtRest()) {
    // The ring now holds nothing but +0: the output is its input, and the next silent blocks
    // take the shortcut above.
    resting_ = true;
    frame_ += n;
    queue_frame_[head_ & kMask] = frame_ - 1;
    last_point_[0] = last_point_[1] = 0;
    pos_ = (pos_ + n) & kMask;
    return;
  }
  // The interpolator runs only when some sample within its reach is loud enough to matter.
  // (The ring written twice keeps the window contiguous.)
  const int from = (pos_ - (kTaps - 1)) & kMask;
  const float loudest = LargestMagnitude(ring_[0] + from, ring_[1] + from, n + kTaps - 1);
  const bool quiet = loudest <= quiet_limit_;
  if (quiet) {
    std::fill(need_, need_ + n, 1.0f);
    // The next loud block's first frame needs the point before it.
    last_point_[0] = last_point_[1] = 0;
  } else {
    Detect(n);
  }
  // Unity gain needed throughout (no frame is near the ceiling) with the gain at rest there:
  // the queue keeps one entry of 1 (each new one replaces it) and the averages add zeros, so
  // the block is the delayed input at unity gain.
  const bool at_unity = quiet && AtUnity();
  float gain[kBlockFrames];
  if (at_unity) {
    for (int i = 0; i < n; ++i) gain[i] = 1.0f;
    frame_ += n;
    queue_frame_[head_ & kMask] = frame_ - 1;
  } else {
    for (int i = 0; i < n; ++i) {
      gain[i] = Gain(need_[i]);
      ++frame_;
    }
  }
  const int out = (pos_ - kLookahead) & kMask;
  Release(ring_[0] + out, ring_[1] + out, gain, x, n);
  pos_ = (pos_ + n) & kMask;
  // Indices only matter modulo the ring; keep them small.
  const int shift = head_ & ~kMask;
  head_ -= shift;
  tail_ -= shift;
}

// One frame of the gain: the queue, the envelope and the two averages move on.
float Limiter::Gain(float need) {
  constexpr int kMask = kRing - 1;
  static const float kRelease = 1.0f - std::exp(-1.0f / (0.08f * kSampleRateF));
  // Keep the queue increasing so its head is the smallest gain within the lookahead.
  while (tail_ != head_ && queue_gain_[(tail_ - 1) & kMask] >= need) --tail_;
  queue_gain_[tail_ & kMask] = need;
  queue_frame_[tail_ & kMask] = frame_;
  ++tail_;
  while (queue_frame_[head_ & kMask] < frame_ - kLookahead) ++head_;
  const float window_min = queue_gain_[head_ & kMask];
  env_ = window_min < env_ ? window_min : env_ + (window_min - env_) * kRelease;
  // Two moving averages turn the steps into smooth ramps that still arrive in time: a peak
  // found at frame t (the detector looks kDetectorDelay frames back) leaves the delay line
  // kLookahead frames later, and the ramps are short enough to be down before the
  // interpolator's reach.
  const int b = static_cast<int>(frame_ % kRamp);
  box_sum_[0] += static_cast<double>(env_) - box_[0][b];
  box_[0][b] = env_;
  const float smooth = static_cast<float>(box_sum_[0] * (1.0 / kRamp));
  box_sum_[1] += static_cast<double>(smooth) - box_[1][b];
  box_[1][b] = smooth;
  return std::min(1.0f, static_cast<float>(box_sum_[1] * (1.0 / kRamp)));
}

}  // namespace rn::synth
