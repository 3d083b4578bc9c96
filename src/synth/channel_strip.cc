// A channel's strip: chorus, cuts, EQ, compressor, ducking, volume, pan and sends.
#include "synth/channel_strip.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace rn::synth {
namespace {

// Slots of the strip that controller entries may move. The duck source is a switch, taken from
// the patch alone.
constexpr bool IsStripSlot(int slot) {
  return slot == p::kPan || (slot >= p::kReverbSend && slot <= p::kHighCut) ||
         (slot >= p::kDuckDepth && slot <= p::kEqHighFreq);
}
constexpr int kStripSlotCount =
    1 + (p::kHighCut - p::kReverbSend + 1) + (p::kEqHighFreq - p::kDuckDepth + 1);
constexpr auto kStripSlots = [] {
  std::array<uint8_t, kStripSlotCount> slots{};
  int n = 0;
  for (int i = 0; i < kParamSlots; ++i)
    if (IsStripSlot(i)) slots[n++] = static_cast<uint8_t>(i);
  return slots;
}();

// What a one-pole covers of the way to its target in n frames with time constant `seconds`.
inline float BlockCoef(float seconds, int n) {
  return 1.0f - FastExp2(-1.442695f * static_cast<float>(n) / (seconds * kSampleRateF));
}

// Filters in series on each side (pairs[s][0] left, pairs[s][1] right), two stages to a pass:
// the four recursions of a pass overlap where one stage alone would wait on its own chain.
// The states live in locals, where stores to the buffers cannot touch them.
void RunChain(Biquad* const* pairs, int count, float* l, float* r, int n) {
  int s = 0;
  for (; s + 1 < count; s += 2) {
    Biquad a0 = pairs[s][0], a1 = pairs[s][1], b0 = pairs[s + 1][0], b1 = pairs[s + 1][1];
    for (int i = 0; i < n; ++i) {
      l[i] = b0.Process(a0.Process(l[i]));
      r[i] = b1.Process(a1.Process(r[i]));
    }
    pairs[s][0] = a0;
    pairs[s][1] = a1;
    pairs[s + 1][0] = b0;
    pairs[s + 1][1] = b1;
  }
  if (s < count) {
    Biquad a0 = pairs[s][0], a1 = pairs[s][1];
    for (int i = 0; i < n; ++i) {
      l[i] = a0.Process(l[i]);
      r[i] = a1.Process(r[i]);
    }
    pairs[s][0] = a0;
    pairs[s][1] = a1;
  }
}

// Gains at the start of a block and their steps per frame.
struct Ramps {
  float left, left_step, right, right_step, reverb, reverb_step, delay, delay_step;
};

// Adds the channel's block into the bus and the sends, each gain ramped across the block.
[[gnu::always_inline]] inline void MixInto(const float* __restrict l, const float* __restrict r,
                                           float* __restrict out_l, float* __restrict out_r,
                                           float* __restrict reverb, float* __restrict delay_l,
                                           float* __restrict delay_r, const Ramps& g, int n) {
  for (int i = 0; i < n; ++i) {
    const float k1 = static_cast<float>(i + 1);
    const float yl = l[i] * (g.left + g.left_step * k1), yr = r[i] * (g.right + g.right_step * k1);
    out_l[i] += yl;
    out_r[i] += yr;
    reverb[i] += (yl + yr) * 0.5f * (g.reverb + g.reverb_step * k1);
    delay_l[i] += yl * (g.delay + g.delay_step * k1);
    delay_r[i] += yr * (g.delay + g.delay_step * k1);
  }
}
// Built for x86-64-v3 and for the baseline.
RN_TARGET_V3 void MixIntoV3(const float* __restrict l, const float* __restrict r,
                            float* __restrict out_l, float* __restrict out_r,
                            float* __restrict reverb, float* __restrict delay_l,
                            float* __restrict delay_r, const Ramps& g, int n) {
  MixInto(l, r, out_l, out_r, reverb, delay_l, delay_r, g, n);
}
RN_BASELINE_KERNEL void MixIntoBase(const float* __restrict l, const float* __restrict r,
                                    float* __restrict out_l, float* __restrict out_r,
                                    float* __restrict reverb, float* __restrict delay_l,
                                    float* __restrict delay_r, const Ramps& g, int n) {
  MixInto(l, r, out_l, out_r, reverb, delay_l, delay_r, g, n);
}

}  // namespace

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] void ChannelStrip::Reset() {
  const auto neutral = NeutralPatch();
  uint8_t record[kPatchParams + 1] = {};
  std::copy(neutral.begin(), neutral.end(), record);
  LoadPatchSlots(record, base_);
  std::copy(base_, base_ + kParamSlots, settings_);
  patch_ = nullptr;
  duck_source_ = -1;
  chorus_.Clear();
  compressor_.Clear();
  eq_.Clear();
  for (Biquad& b : low_cut_) b = Biquad{};
  for (Biquad& b : high_cut_) b = Biquad{};
  low_cut_value_ = high_cut_value_ = -1;
  duck_level_ = 0;
  duck_from_ = duck_to_ = 1;
  gain_l_ = gain_r_ = reverb_ = delay_ = 0;
  fresh_ = true;
}

// At a program change: built for size.
[[gnu::cold]] void ChannelStrip::LoadPatch(const uint8_t* patch) {
  patch_ = patch;
  LoadPatchSlots(patch, base_);
  std::copy(base_, base_ + kParamSlots, settings_);
  const int source = static_cast<int>(base_[p::kDuckSource]);
  duck_source_ = source >= 1 && source <= kChannels ? source - 1 : -1;
}

void ChannelStrip::FollowDuck(float source_level, int n) {
  const float level = Clamp(source_level, 0.0f, 1.0f);
  // Fast attack, so the dip lands with the source's hit; the way back at the patch's speed.
  const float seconds =
      level > duck_level_ ? kDuckAttackSeconds : DuckReleaseSeconds(settings_[p::kDuckRelease]);
  duck_level_ += (level - duck_level_) * BlockCoef(seconds, n);
  if (duck_level_ < 1e-5f) duck_level_ = 0;
  duck_from_ = duck_to_;
  duck_to_ =
      duck_level_ > 0 ? DbToGain(-DuckDepthDb(settings_[p::kDuckDepth]) * duck_level_) : 1.0f;
}

void ChannelStrip::UpdateSettings(const float* controllers) {
  if (!patch_) return;
  for (const int i : kStripSlots) settings_[i] = base_[i];
  const uint8_t* m = patch_ + kPatchParams + 1;
  const int count = patch_[kPatchParams];
  for (int i = 0; i < count; ++i, m += 3) {
    const int src = m[0];
    if (src < kSrcController1 || src >= kSrcController1 + kControllers || m[2] >= kParamSlots ||
        !IsStripSlot(m[2]))
      continue;
    settings_[m[2]] += Bipolar(m[1]) * controllers[src - kSrcController1];
  }
}

void ChannelStrip::Process(float* l, float* r, int n, const float* controllers, bool pan_controller,
                           const StripBus& bus) {
  UpdateSettings(controllers);
  const float* s = settings_;

  chorus_.Process(l, r, n, s[p::kChorusMix], s[p::kChorusRate], s[p::kChorusDepth],
                  s[p::kChorusFeedback]);
  // Low cut, high cut and the EQ's bands: one chain of filters on each side.
  Biquad* chain[5];
  int stages = 0;
  const float low = s[p::kLowCut];
  if (low > 0) {
    if (low != low_cut_value_) {
      low_cut_value_ = low;
      for (Biquad& f : low_cut_) f.SetHighPass(LowCutHz(low), 0.707f);
    }
    chain[stages++] = low_cut_;
  }
  const float high = s[p::kHighCut];
  if (high < 127) {
    if (high != high_cut_value_) {
      high_cut_value_ = high;
      for (Biquad& f : high_cut_) f.SetLowPass(CutoffHz(high), 0.707f);
    }
    chain[stages++] = high_cut_;
  }
  eq_.Set(s[p::kEqLowGain], s[p::kEqLowFreq], s[p::kEqMidGain], s[p::kEqMidFreq], s[p::kEqMidQ],
          s[p::kEqHighGain], s[p::kEqHighFreq]);
  stages += eq_.Bands(chain + stages);
  RunChain(chain, stages, l, r, n);
  if (s[p::kCompThreshold] > 0) {
    compressor_.Process(l, r, n, CompThresholdDb(s[p::kCompThreshold]), CompRatio(s[p::kCompRatio]),
                        ChannelCompAttackSeconds(s[p::kCompSpeed]),
                        ChannelCompReleaseSeconds(s[p::kCompSpeed]),
                        ChannelCompMakeupDb(s[p::kCompMakeup]));
  }

  // Volume, expression and pan as a balance.
  const float gain =
      VolumeGain(controllers[cc::kVolume]) * ExpressionGain(controllers[cc::kExpression]);
  float pan = s[p::kPan];
  if (pan_controller) pan += controllers[cc::kPan] - 64.0f;
  pan = Unit(pan);
  const float tl = gain * BalanceLeft(pan);
  const float tr = gain * BalanceRight(pan);
  const float trev = LevelGain(s[p::kReverbSend]) * SendScale(controllers[cc::kReverbSend]);
  const float tdly = LevelGain(s[p::kDelaySend]) * SendScale(controllers[cc::kDelaySend]);
  if (fresh_) {
    gain_l_ = tl;
    gain_r_ = tr;
    reverb_ = trev;
    delay_ = tdly;
    fresh_ = false;
  }
  // One-pole towards the targets per block, ramped linearly inside it: no zipper, no click.
  const float k = 1.0f - std::exp(-static_cast<float>(n) / (kSmoothSeconds * kSampleRateF));
  const float inv_n = 1.0f / static_cast<float>(n);
  const float nl = gain_l_ + (tl - gain_l_) * k, nr = gain_r_ + (tr - gain_r_) * k;
  const float nrev = reverb_ + (trev - reverb_) * k, ndly = delay_ + (tdly - delay_) * k;
  const float sl = (nl - gain_l_) * inv_n, sr = (nr - gain_r_) * inv_n;
  const float srev = (nrev - reverb_) * inv_n, sdly = (ndly - delay_) * inv_n;
  const float gl = gain_l_, gr = gain_r_, grev = reverb_, gdly = delay_;
  gain_l_ = nl;
  gain_r_ = nr;
  reverb_ = nrev;
  delay_ = ndly;

  // Ducking: its own ramp across the block, from where the last block left it.
  if (duck_from_ != 1.0f || duck_to_ != 1.0f) {
    const float step = (duck_to_ - duck_from_) * inv_n;
    for (int i = 0; i < n; ++i) {
      const float d = duck_from_ + step * static_cast<float>(i + 1);
      l[i] *= d;
      r[i] *= d;
    }
  }

  const Ramps ramps{gl, sl, gr, sr, grev, srev, gdly, sdly};
  if (HaveV3())
    MixIntoV3(l, r, bus.left, bus.right, bus.reverb, bus.delay_l, bus.delay_r, ramps, n);
  else
    MixIntoBase(l, r, bus.left, bus.right, bus.reverb, bus.delay_l, bus.delay_r, ramps, n);
}

}  // namespace rn::synth
