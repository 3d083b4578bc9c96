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
RN_BASELINE_KERNEL void RunChain(Biquad* const* pairs, int count, float* l, float* r, int n) {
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

#ifdef RN_SYNTH_V3
// One side of a channel's chain: which filter of each stage's pair it runs.
struct ChainLane {
  const StripChain* chain;
  int side;
};

// Up to eight sides' chains side by side, a lane each, three stages to a pass (their recursions
// overlap); a stage that a lane's chain lacks leaves the lane as it was (by mask), so every lane
// computes exactly what its own chain alone would, in the same order. A block's last eight
// frames may reach past n (the channels' buffers hold kBlockFrames); they go back unchanged.
[[gnu::noinline]] RN_TARGET_V3 void RunLanesV3(const ChainLane* lanes, float* const* bufs,
                                               int count, int n) {
  constexpr int kStages = 6;  // a chain's five, in passes of three
  // Per stage and lane: b0, b1, b2, a1, a2, z1, z2 and the mask (-0: the lane has the stage).
  // Lanes without a stage run it on zeros, which stay zeros.
  alignas(32) float k[kStages][8][8] = {};
  alignas(32) float io[kBlockFrames * 8];
  int depth = 0;
  for (int j = 0; j < count; ++j) {
    const StripChain& chain = *lanes[j].chain;
    depth = std::max(depth, chain.count);
    for (int s = 0; s < chain.count; ++s) {
      const Biquad& f = chain.stages[s][lanes[j].side];
      const float v[8] = {f.b0, f.b1, f.b2, f.a1, f.a2, f.z1, f.z2, -0.0f};
      for (int q = 0; q < 8; ++q) k[s][q][j] = v[q];
    }
  }
  GatherLanes8(bufs, count, io, n);
  for (int s = 0; s < depth; s += 3) {
    float(*c)[8][8] = k + s;
    __m256 z1[3], z2[3];
#pragma GCC unroll 3
    for (int t = 0; t < 3; ++t) {
      z1[t] = _mm256_load_ps(c[t][5]);
      z2[t] = _mm256_load_ps(c[t][6]);
    }
    for (int i = 0; i < n; ++i) {
      __m256 x = _mm256_load_ps(io + i * 8);
#pragma GCC unroll 3
      for (int t = 0; t < 3; ++t) {
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(c[t][0]), x), z1[t]);
        z1[t] = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_load_ps(c[t][1]), x),
                                            _mm256_mul_ps(_mm256_load_ps(c[t][3]), y)),
                              z2[t]);
        z2[t] = _mm256_sub_ps(_mm256_mul_ps(_mm256_load_ps(c[t][2]), x),
                              _mm256_mul_ps(_mm256_load_ps(c[t][4]), y));
        x = _mm256_blendv_ps(x, y, _mm256_load_ps(c[t][7]));
      }
      _mm256_store_ps(io + i * 8, x);
    }
#pragma GCC unroll 3
    for (int t = 0; t < 3; ++t) {
      _mm256_store_ps(c[t][5], z1[t]);
      _mm256_store_ps(c[t][6], z2[t]);
    }
  }
  for (int j = 0; j < count; ++j) {
    const StripChain& chain = *lanes[j].chain;
    for (int s = 0; s < chain.count; ++s) {
      Biquad& f = chain.stages[s][lanes[j].side];
      f.z1 = k[s][5][j];
      f.z2 = k[s][6][j];
    }
  }
  ScatterLanes8(bufs, count, io, n);
}
#endif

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

void RunStripChains(const StripChain* chains, int count, int n) {
#ifdef RN_SYNTH_V3
  if (HaveV3()) {
    ChainLane lanes[8];
    float* bufs[8];
    int used = 0;
    for (int c = 0; c < count; ++c) {
      if (chains[c].count == 0) continue;
      for (int side = 0; side < 2; ++side, ++used) {
        lanes[used] = {&chains[c], side};
        bufs[used] = side == 0 ? chains[c].left : chains[c].right;
      }
      if (used == 8) {
        RunLanesV3(lanes, bufs, used, n);
        used = 0;
      }
    }
    if (used > 0) RunLanesV3(lanes, bufs, used, n);
    return;
  }
#endif
  for (int c = 0; c < count; ++c)
    RunChain(chains[c].stages, chains[c].count, chains[c].left, chains[c].right, n);
}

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

// Once a block, and only while ducking: built for size.
[[gnu::cold]] void ChannelStrip::FollowDuck(float source_level, int n) {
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

// When the patch or a controller moves a cut: built for size.
[[gnu::cold]] void ChannelStrip::SetCut(Biquad* pair, float* value, float setting, bool low) {
  *value = setting;
  for (int side = 0; side < 2; ++side) {
    if (low)
      pair[side].SetHighPass(LowCutHz(setting), 0.707f);
    else
      pair[side].SetLowPass(CutoffHz(setting), 0.707f);
  }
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

void ChannelStrip::Begin(float* l, float* r, int n, const float* controllers, StripChain* chain) {
  UpdateSettings(controllers);
  const float* s = settings_;

  chorus_.Process(l, r, n, s[p::kChorusMix], s[p::kChorusRate], s[p::kChorusDepth],
                  s[p::kChorusFeedback]);
  // Low cut, high cut and the EQ's bands: one chain of filters on each side.
  Biquad** stages = chain->stages;
  int count = 0;
  const float low = s[p::kLowCut];
  if (low > 0) {
    if (low != low_cut_value_) SetCut(low_cut_, &low_cut_value_, low, true);
    stages[count++] = low_cut_;
  }
  const float high = s[p::kHighCut];
  if (high < 127) {
    if (high != high_cut_value_) SetCut(high_cut_, &high_cut_value_, high, false);
    stages[count++] = high_cut_;
  }
  eq_.Set(s[p::kEqLowGain], s[p::kEqLowFreq], s[p::kEqMidGain], s[p::kEqMidFreq], s[p::kEqMidQ],
          s[p::kEqHighGain], s[p::kEqHighFreq]);
  count += eq_.Bands(stages + count);
  chain->count = count;
  chain->left = l;
  chain->right = r;
}

void ChannelStrip::End(float* l, float* r, int n, const float* controllers, bool pan_controller,
                       const StripBus& bus) {
  const float* s = settings_;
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
  const float k = SmoothingStep(n);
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
