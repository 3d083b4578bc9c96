// Channel and master effects: chorus, compressor, stereo delay, reverb and the lookahead limiter.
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

}  // namespace

// ---- Chorus ----

void Chorus::Clear() {
  std::fill(&line_[0][0], &line_[0][0] + 2 * kSize, 0.0f);
  write_ = 0;
  phase_ = 0;
  delay_[0] = delay_[1] = 0;
  mix_ = 0;
}

void Chorus::Process(float* left, float* right, int n, float mix, float rate, float depth,
                     float feedback) {
  const float target_mix = Unit(mix);
  if (target_mix <= 0.0f && mix_ <= 0.0f) return;
  const float hz = 0.05f * FastExp2(Unit(rate) * 7.3f);
  phase_ += hz * static_cast<float>(n) / kSampleRateF;
  phase_ -= std::floor(phase_);
  const float base = 0.010f * kSampleRateF;
  const float swing = Unit(depth) * 0.008f * kSampleRateF;
  const float fb = Bipolar(feedback) * 0.9f;
  float target[2] = {base + swing * SinCycles(phase_), base + swing * SinCycles(phase_ + 0.25f)};
  if (delay_[0] <= 0) {
    delay_[0] = target[0];
    delay_[1] = target[1];
  }
  const float inv_n = 1.0f / static_cast<float>(n);
  const float mix_step = (target_mix - mix_) * inv_n;
  float* io[2] = {left, right};
  const int mask = kSize - 1;
  for (int c = 0; c < 2; ++c) {
    float* x = io[c];
    float* line = line_[c];
    float d = delay_[c];
    const float dstep = (target[c] - d) * inv_n;
    float m = mix_;
    int w = write_;
    for (int i = 0; i < n; ++i) {
      d += dstep;
      m += mix_step;
      const float wet = ReadFrac(line, mask, w, d);
      line[w & mask] = x[i] + fb * wet;
      x[i] = x[i] * (1.0f - 0.5f * m) + wet * (0.8f * m);
      ++w;
    }
    delay_[c] = target[c];
  }
  write_ = (write_ + n) & mask;
  mix_ = target_mix;
}

// ---- Compressor ----

void Compressor::Process(float* left, float* right, int n, float threshold_db, float ratio,
                         float attack, float release, float makeup_db) {
  const float a = FastCoef(attack), r = FastCoef(release);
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

StereoDelay::StereoDelay() {
  for (auto& l : line_) l = std::make_unique<float[]>(kSize);
  Clear();
}

void StereoDelay::Configure(const uint8_t* gp) {
  level_ = LevelGain(gp[g::kDelayLevel]);
  time_[0] = (gp[g::kDelayTimeLeft] % 128 + 1) * (kSampleRate / 200);
  time_[1] = (gp[g::kDelayTimeRight] % 128 + 1) * (kSampleRate / 200);
  feedback_ = Unit(gp[g::kDelayFeedback]) * 0.95f;
  const float damp_hz = 20000.0f * FastExp2(-Unit(gp[g::kDelayDamping]) * 5.32f);
  damp_ = 1.0f - std::exp(-kTwoPi * damp_hz / kSampleRateF);
  pingpong_ = Unit(gp[g::kDelayPingPong]);
  to_reverb_ = LevelGain(gp[g::kDelayToReverb]);
}

void StereoDelay::Clear() {
  for (auto& l : line_) std::fill(l.get(), l.get() + kSize, 0.0f);
  write_ = 0;
  lp_[0] = lp_[1] = 0;
}

void StereoDelay::Process(const float* in_left, const float* in_right, float* out_left,
                          float* out_right, float* reverb_in, int n) {
  const int mask = kSize - 1;
  float* l = line_[0].get();
  float* r = line_[1].get();
  int w = write_;
  for (int i = 0; i < n; ++i) {
    const float dl = l[(w - time_[0]) & mask];
    const float dr = r[(w - time_[1]) & mask];
    lp_[0] += (dl - lp_[0]) * damp_;
    lp_[1] += (dr - lp_[1]) * damp_;
    const float fl = (1.0f - pingpong_) * lp_[0] + pingpong_ * lp_[1];
    const float fr = (1.0f - pingpong_) * lp_[1] + pingpong_ * lp_[0];
    // With full ping-pong the mono sum enters on the left only, so echoes alternate sides.
    const float mono = 0.5f * (in_left[i] + in_right[i]);
    l[w & mask] = (1.0f - pingpong_) * in_left[i] + pingpong_ * mono * 2.0f + feedback_ * fl;
    r[w & mask] = (1.0f - pingpong_) * in_right[i] + feedback_ * fr;
    out_left[i] += dl * level_;
    out_right[i] += dr * level_;
    reverb_in[i] += (dl + dr) * 0.5f * to_reverb_;
    ++w;
  }
  write_ = w & mask;
}

// ---- Reverb ----

namespace {
constexpr int kBaseLength[Reverb::kLines] = {1433, 1601, 1867, 2053, 2251, 2399, 2617, 2773};
constexpr int kBaseAllpass[Reverb::kAllpasses] = {142, 107, 379, 277};
constexpr float kModRate[4] = {0.31f, 0.43f, 0.57f, 0.71f};
}  // namespace

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] Reverb::Reverb() {
  const size_t total = static_cast<size_t>(kLines) * kLineSize + kPreDelaySize +
                       static_cast<size_t>(kAllpasses) * kAllpassSize;
  memory_ = std::make_unique<float[]>(total);
  float* m = memory_.get();
  for (auto& line : line_) {
    line = m;
    m += kLineSize;
  }
  predelay_line_ = m;
  m += kPreDelaySize;
  for (auto& ap : allpass_) {
    ap = m;
    m += kAllpassSize;
  }
  Clear();
}

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] void Reverb::Configure(const uint8_t* gp) {
  level_ = LevelGain(gp[g::kReverbLevel]) * 0.7f;
  const float t60 = 0.2f * FastExp2(Unit(gp[g::kReverbDecay]) * 6.644f);  // 0.2 .. 20 s
  const float size = 0.5f * FastExp2(Unit(gp[g::kReverbSize]) * 2.0f);    // 0.5 .. 2
  predelay_ = static_cast<int>(Unit(gp[g::kReverbPreDelay]) * 0.2f * kSampleRateF);
  for (int i = 0; i < kLines; ++i) {
    length_[i] = std::min(kLineSize - 64, static_cast<int>(kBaseLength[i] * size));
    gain_[i] = std::pow(10.0f, -3.0f * static_cast<float>(length_[i]) / (t60 * kSampleRateF));
  }
  for (int i = 0; i < kAllpasses; ++i)
    allpass_length_[i] = std::min(kAllpassSize - 1, static_cast<int>(kBaseAllpass[i] * size));
  const float damp_hz = 20000.0f * FastExp2(-Unit(gp[g::kReverbDamping]) * 5.32f);
  damp_ = 1.0f - std::exp(-kTwoPi * damp_hz / kSampleRateF);
  const float cut =
      gp[g::kReverbLowCut] > 0 ? 20.0f * FastExp2(Unit(gp[g::kReverbLowCut]) * 5.64f) : 0.0f;
  if (cut > 0)
    low_cut_.SetHighPass(cut, 0.707f);
  else
    low_cut_.SetBypass();
  mod_depth_ = Unit(gp[g::kReverbModulation]) * 12.0f + 1.0f;
}

void Reverb::Clear() {
  const size_t total = static_cast<size_t>(kLines) * kLineSize + kPreDelaySize +
                       static_cast<size_t>(kAllpasses) * kAllpassSize;
  std::fill(memory_.get(), memory_.get() + total, 0.0f);
  std::fill(damp_state_, damp_state_ + kLines, 0.0f);
  std::fill(mod_offset_, mod_offset_ + kLines, 0.0f);
  write_ = predelay_write_ = 0;
  std::fill(allpass_write_, allpass_write_ + kAllpasses, 0);
  mod_phase_ = 0;
  low_cut_.Clear();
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
  float y[kLines];
  for (int i = 0; i < n; ++i) {
    // Pre-delay, low cut and diffusion of the input.
    predelay_line_[predelay_write_ & pmask] = in[i];
    float x = low_cut_.Process(predelay_line_[(predelay_write_ - predelay_) & pmask]);
    ++predelay_write_;
    for (int a = 0; a < kAllpasses; ++a) {
      float* ap = allpass_[a];
      const int w = allpass_write_[a];
      const float delayed = ap[(w - allpass_length_[a]) & amask];
      const float v = x + 0.6f * delayed;
      ap[w & amask] = v;
      x = delayed - 0.6f * v;
      allpass_write_[a] = w + 1;
    }
    for (int j = 0; j < 4; ++j) {
      mod_offset_[j] += mod_step[j];
      y[j] = ReadFrac(line_[j], mask, write_, static_cast<float>(length_[j]) + mod_offset_[j]);
    }
    for (int j = 4; j < kLines; ++j) y[j] = line_[j][(write_ - length_[j]) & mask];
    for (int j = 0; j < kLines; ++j) {
      damp_state_[j] += (y[j] - damp_state_[j]) * damp_;
      y[j] = damp_state_[j] * gain_[j];
    }
    out_left[i] += (y[0] - y[2] + y[4] - y[6]) * level_;
    out_right[i] += (y[1] - y[3] + y[5] - y[7]) * level_;
    // Hadamard mix: lossless, every line feeds every other.
    float a0 = y[0] + y[1], a1 = y[0] - y[1], a2 = y[2] + y[3], a3 = y[2] - y[3];
    float a4 = y[4] + y[5], a5 = y[4] - y[5], a6 = y[6] + y[7], a7 = y[6] - y[7];
    float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    constexpr float s = 0.35355339f;
    const int w = write_ & mask;
    line_[0][w] = (b0 + b4) * s + x;
    line_[1][w] = (b1 + b5) * s - x;
    line_[2][w] = (b2 + b6) * s + x;
    line_[3][w] = (b3 + b7) * s - x;
    line_[4][w] = (b0 - b4) * s + x;
    line_[5][w] = (b1 - b5) * s - x;
    line_[6][w] = (b2 - b6) * s + x;
    line_[7][w] = (b3 - b7) * s - x;
    ++write_;
  }
  write_ &= mask;
  predelay_write_ &= pmask;
  for (int a = 0; a < kAllpasses; ++a) allpass_write_[a] &= amask;
}

// ---- Limiter ----

void Limiter::Clear() {
  std::fill(delay_, delay_ + 2 * kRing, 0.0f);
  std::fill(box_, box_ + kRing, 1.0f);
  box_sum_ = kLookahead;
  head_ = tail_ = 0;
  frame_ = 0;
  env_ = 1;
  pos_ = 0;
}

void Limiter::Process(float* x, int n) {
  constexpr int kMask = kRing - 1;
  static const float kRelease = 1.0f - std::exp(-1.0f / (0.08f * kSampleRateF));
  for (int i = 0; i < n; ++i) {
    const float l = x[2 * i], r = x[2 * i + 1];
    const float peak = std::max(std::fabs(l), std::fabs(r));
    const float need = peak > kCeiling ? kCeiling / peak : 1.0f;
    // Keep the queue increasing so its head is the smallest gain within the lookahead.
    while (tail_ != head_ && queue_gain_[(tail_ - 1) & kMask] >= need) --tail_;
    queue_gain_[tail_ & kMask] = need;
    queue_frame_[tail_ & kMask] = frame_;
    ++tail_;
    while (queue_frame_[head_ & kMask] < frame_ - kLookahead) ++head_;
    const float window_min = queue_gain_[head_ & kMask];
    env_ = window_min < env_ ? window_min : env_ + (window_min - env_) * kRelease;
    // A moving average over the lookahead turns the steps into ramps that still arrive in time.
    const int b = static_cast<int>(frame_ % kLookahead);
    box_sum_ += static_cast<double>(env_) - box_[b];
    box_[b] = env_;
    const float gain = std::min(1.0f, static_cast<float>(box_sum_ * (1.0 / kLookahead)));
    const int slot = pos_ & kMask;
    delay_[2 * slot] = l;
    delay_[2 * slot + 1] = r;
    const int out = (pos_ - kLookahead) & kMask;
    x[2 * i] = Clamp(delay_[2 * out] * gain, -kCeiling, kCeiling);
    x[2 * i + 1] = Clamp(delay_[2 * out + 1] * gain, -kCeiling, kCeiling);
    pos_ = (pos_ + 1) & kMask;
    ++frame_;
  }
  // Indices only matter modulo the ring; keep them small.
  const int shift = head_ & ~kMask;
  head_ -= shift;
  tail_ -= shift;
}

}  // namespace rn::synth
