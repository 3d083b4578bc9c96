// One sounding note of a patch: composes the oscillators, filters, distortion, envelopes and LFOs,
// and applies its modulation.
#include "synth/voice.h"

#include <algorithm>
#include <cmath>

#include "synth/oscillator.h"

namespace rn::synth {
namespace {

// Share of the mix that one voice at full level takes, leaving headroom for chords.
constexpr float kVoiceGain = 0.25f;
constexpr float kKillSeconds = 0.004f;
// The highest partial that phase modulation may reach: deeper modulation of a high note would
// only fold back as noise.
constexpr float kPmBandHz = 18000.0f;

// The amplified block into the output, panned: the centre alone, or centre plus and minus the
// side signal (side not null).
[[gnu::always_inline]] inline void AmpInto(const float* __restrict mix,
                                           const float* __restrict side,
                                           const float* __restrict amp, BlockRamp gain, float pl,
                                           float pr, float* __restrict left,
                                           float* __restrict right, int n) {
  if (side) {
    for (int i = 0; i < n; ++i) {
      const float g = amp[i] * gain.At(i);
      left[i] += (mix[i] + side[i]) * g * pl;
      right[i] += (mix[i] - side[i]) * g * pr;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const float y = mix[i] * amp[i] * gain.At(i);
      left[i] += y * pl;
      right[i] += y * pr;
    }
  }
}
// Built for x86-64-v3 and for the baseline.
RN_TARGET_V3 void AmpIntoV3(const float* __restrict mix, const float* __restrict side,
                            const float* __restrict amp, BlockRamp gain, float pl, float pr,
                            float* __restrict left, float* __restrict right, int n) {
  AmpInto(mix, side, amp, gain, pl, pr, left, right, n);
}
RN_BASELINE_KERNEL void AmpIntoBase(const float* __restrict mix, const float* __restrict side,
                                    const float* __restrict amp, BlockRamp gain, float pl, float pr,
                                    float* __restrict left, float* __restrict right, int n) {
  AmpInto(mix, side, amp, gain, pl, pr, left, right, n);
}

// A unison copy spread to one side: into the centre, and by its level and the signed width into
// the side signal.
inline void SpreadInto(const float* __restrict spread, BlockRamp level, float signed_width,
                       float* __restrict cur, float* __restrict side, int n) {
  for (int i = 0; i < n; ++i) {
    cur[i] += spread[i];
    side[i] += signed_width * level.At(i) * spread[i];
  }
}

// What an exponential decay that falls 60 dB in `seconds` keeps over one full block.
float DecayPerBlock(float seconds) {
  return std::exp(-6.9078f * static_cast<float>(kBlockFrames) / (seconds * kSampleRateF));
}

}  // namespace

Voice::Voice() = default;

void Voice::SetSources(const ChannelContext& channel) {
  source_[kSrcVelocity] = velocity_;
  source_[kSrcNote] = (static_cast<float>(note_) - 60.0f) * (1.0f / 64.0f);
  source_[kSrcEnv1] = env1_.level();
  source_[kSrcEnv2] = env2_.level();
  for (int c = 0; c < kControllers; ++c)
    source_[kSrcController1 + c] = channel.controllers[c] * (1.0f / 127.0f);
  source_[kSrcRandom] = random_;
  source_[kSrcGate] = released_ ? 0.0f : 1.0f;
}

// Once per note: built for size, the render loop for speed.
[[gnu::cold]] void Voice::Start(const NoteStart& s) {
  patch_ = s.patch;
  LoadPatchSlots(patch_, base_);
  mod_count_ = patch_[kPatchParams];
  mods_ = patch_ + kPatchParams + 1;
  std::copy(base_, base_ + kParamSlots, eff_);
  // An LFO that nothing listens to is not computed.
  lfo_used_[0] = base_[p::kLfo1 + p::kLfoDepth] > 0;
  lfo_used_[1] = base_[p::kLfo2 + p::kLfoDepth] != 64;
  for (int i = 0; i < mod_count_; ++i) {
    const uint8_t* m = mods_ + 3 * i;
    if (m[0] == kSrcLfo1 || m[2] == p::kLfo1 + p::kLfoDepth) lfo_used_[0] = true;
    if (m[0] == kSrcLfo2 || m[2] == p::kLfo2 + p::kLfoDepth) lfo_used_[1] = true;
  }
  channel_ = s.channel;
  note_ = s.note;
  velocity_ = static_cast<float>(s.velocity) * (1.0f / 127.0f);
  order_ = s.order;
  noise_.Seed(s.seed);
  random_ = noise_.Next();
  drift_ = noise_.Next() * 0.01f * DriftCents(base_[p::kDrift]);
  choke_group_ = static_cast<int>(base_[p::kChokeGroup]);

  env1_.Reset();
  env2_.Reset();
  released_ = false;
  // The settings a note takes once (envelope times, pitch envelope, decays) are read through the
  // modulation entries too, with the sources a note has at its start: velocity or key can
  // shorten a decay. Envelopes and LFOs count as 0 there.
  source_[kSrcLfo1] = source_[kSrcLfo2] = 0.0f;
  if (s.context) {
    SetSources(*s.context);
  } else {
    static const ChannelContext kNoChannel{};
    SetSources(kNoChannel);
  }
  ComputeEffective();

  target_pitch_ = static_cast<float>(note_);
  glide_seconds_ = GlideSeconds(eff_[p::kGlideTime]);
  pitch_ = (s.glide_from >= 0 && glide_seconds_ > 0) ? s.glide_from : target_pitch_;
  pitch_env_ = PitchEnvSemitones(eff_[p::kPitchEnvAmount]);
  pitch_env_power_ = DecayPerBlock(PitchEnvSeconds(eff_[p::kPitchEnvTime]));

  const bool free_phase = base_[p::kPhaseMode] >= 64;
  for (int k = 0; k < 3; ++k) {
    Osc& o = osc_[k];
    for (float& ph : o.phase) ph = free_phase ? 0.5f * (noise_.Next() + 1.0f) : 0.0f;
    for (int c = 0; c < 3; ++c) {
      o.prev_q[c] = o.phase[c];
      o.blep[c].Clear();
      o.noise[c] = 0;
    }
    o.level = 0;
    o.last = 0;
    o.before_last = 0;
    o.decay = 1;
    const float decay_byte = eff_[p::kOscDecay + k];
    o.decay_power = decay_byte > 0 ? DecayPerBlock(OscDecaySeconds(decay_byte)) : 1.0f;
  }
  sub_phase_ = 0;
  sub_level_ = 0;
  sub_blep_.Clear();
  for (int k = 0; k < 3; ++k) hz_[k] = NoteHz(hz_pitch_[k]);
  for (FilterState& f : filter_) f = FilterState{};
  for (FilterState& f : side_filter_) f = FilterState{};
  for (Lfo& l : lfo_) {
    l.phase = 0;
    l.held = noise_.Next();
  }
  lfo_time_ = 0;
  dist_.Clear();
  dc_blocker_ = DcBlocker{};
  side_gain_ = 0;

  // Key pan spread places low notes left and high notes right around the channel's own pan.
  const float spread = Unit(base_[p::kKeyPanSpread]) * Clamp((note_ - 60) / 48.0f, -1.0f, 1.0f);
  const float pan = Clamp(0.5f + 0.5f * spread, 0.0f, 1.0f);
  pan_left_ = std::min(1.0f, 2.0f * (1.0f - pan));
  pan_right_ = std::min(1.0f, 2.0f * pan);

  env1_.Trigger(eff_ + p::kEnv1);
  env2_.Trigger(eff_ + p::kEnv2);
  active_ = true;
  killing_ = false;
  kill_gain_ = 1;
  first_block_ = true;
  amp_gain_ = 0;
}

// Once a note: built for size.
[[gnu::cold]] void Voice::Legato(int note, int velocity, uint64_t order) {
  note_ = note;
  target_pitch_ = static_cast<float>(note);
  if (glide_seconds_ <= 0) pitch_ = target_pitch_;
  velocity_ = static_cast<float>(velocity) * (1.0f / 127.0f);
  order_ = order;
  if (released_) {
    env1_.Trigger(eff_ + p::kEnv1);
    env2_.Trigger(eff_ + p::kEnv2);
  }
  released_ = false;
}

void Voice::Release() {
  if (!active_ || released_) return;
  released_ = true;
  env1_.Release(eff_ + p::kEnv1);
  env2_.Release(eff_ + p::kEnv2);
}

void Voice::Kill() {
  if (!active_) return;
  killing_ = true;
  released_ = true;
}

void Voice::ComputeEffective() {
  if (mod_count_ == 0) return;  // eff_ holds the patch slots since Start
  std::copy(base_, base_ + kParamSlots, eff_);
  const uint8_t* m = mods_;
  for (int i = 0; i < mod_count_; ++i, m += 3) {
    const int src = m[0];
    const int dest = m[2];
    if (src >= kSrcCount || dest >= kParamSlots || src == kSrcNone) continue;
    eff_[dest] += Bipolar(m[1]) * source_[src] * 127.0f;
  }
}

void Voice::RenderMany(Voice* const* voices, const ChannelContext* const* channels,
                       float* const* left, float* const* right, int count, int n) {
  for (int v = 0; v < count; ++v) voices[v]->Begin(*channels[v], voices[v]->work_, n);
  // A job that filters a buffer an earlier job of its voice filtered (the second filter in
  // series, on the centre or on the side signal) runs after every first one; all others are
  // independent (the centre, the parallel copy and the side signal are buffers of their own), so
  // two passes cover every voice, and a pass gathers as many lanes as it can.
  const FilterJob* jobs[2 * 64];
  for (int level = 0; level < 2; ++level) {
    int jc = 0;
    for (int v = 0; v < count; ++v) {
      const Work& w = voices[v]->work_;
      for (int j = 0; j < w.job_count; ++j) {
        bool follows = false;
        for (int e = 0; e < j; ++e) follows |= w.jobs[e].buf == w.jobs[j].buf;
        if (follows != (level == 1)) continue;
        jobs[jc++] = &w.jobs[j];
        if (jc == 2 * 64) {
          RunFilterJobs(jobs, jc, n);
          jc = 0;
        }
      }
    }
    if (jc > 0) RunFilterJobs(jobs, jc, n);
  }
  for (int v = 0; v < count; ++v) voices[v]->Finish(voices[v]->work_, left[v], right[v], n);
}

void Voice::Begin(const ChannelContext& channel, Work& w, int n) {
  const float dt = static_cast<float>(n) / kSampleRateF;

  // Control sources at the start of the block.
  SetSources(channel);
  for (int i = 0; i < 2; ++i) {
    if (!lfo_used_[i]) {
      source_[kSrcLfo1 + i] = 0.0f;
      continue;
    }
    const int base = i == 0 ? p::kLfo1 : p::kLfo2;
    const int wave = static_cast<int>(std::min(4.0f, base_[base + p::kLfoWave]));
    float v = base_[base + p::kLfoMode] >= 64 ? channel.free_lfo[i] : lfo_[i].Value(wave);
    // The delay fades the LFO in, so vibrato grows on a held note instead of starting at once.
    const float delay = base_[base + p::kLfoDelay] > 0 ? EnvSeconds(base_[base + p::kLfoDelay]) : 0;
    if (lfo_time_ < delay) v *= lfo_time_ / delay;
    source_[kSrcLfo1 + i] = v;
  }
  ComputeEffective();

  // Per-voice LFOs advance at their own (modulatable) rates, or in note values of the tempo.
  for (int i = 0; i < 2; ++i) {
    if (!lfo_used_[i]) continue;
    const int base = i == 0 ? p::kLfo1 : p::kLfo2;
    const float beats = SyncBeats(eff_[p::kLfo1Sync + i]);
    const float hz =
        beats > 0 ? 1.0f / (beats * channel.quarter_seconds) : LfoHz(eff_[base + p::kLfoRate]);
    lfo_[i].Advance(hz * dt, &noise_);
  }
  lfo_time_ += dt;

  GlideStep(&pitch_, target_pitch_, glide_seconds_, dt);
  // The pitch envelope falls away exponentially; the block takes its mean.
  const float pitch_env_start = pitch_env_;
  if (pitch_env_ != 0.0f) {
    pitch_env_ *= n == kBlockFrames ? pitch_env_power_
                                    : std::pow(pitch_env_power_, dt * kSampleRateF / kBlockFrames);
    if (std::fabs(pitch_env_) < 1e-3f) pitch_env_ = 0.0f;
  }

  const float env2_start = env2_.level();
  env2_.Advance(n);
  const float env2 = 0.5f * (env2_start + env2_.level());
  const float pitch =
      pitch_ + drift_ + source_[kSrcLfo1] * VibratoSemitones(eff_[p::kLfo1 + p::kLfoDepth]) +
      Env2PitchSemitones(eff_[p::kEnv2Pitch]) * env2 + 0.5f * (pitch_env_start + pitch_env_) +
      channel.bend * Clamp(eff_[p::kBendRange], 0.0f, 48.0f);
  float pitches[3];
  for (int k = 0; k < 3; ++k) {
    const float* o = eff_ + k * p::kOscStride;
    pitches[k] = pitch + (std::floor(o[p::kOscTranspose] + 0.5f) - 64.0f) +
                 (o[p::kOscDetune] - 64.0f) * 0.01f;
  }

  float* mix = w.mix;
  // Unison copies spread across the stereo field: the voice carries the copies' difference as a
  // side signal through its own filters.
  const float width = Unit(eff_[p::kUnisonWidth]);
  w.stereo = width > 0 || side_gain_ > 0;
  RenderOscillators(mix, w.side, w.stereo, n, pitches);

  // Filters: cutoff in steps, moved by key, envelope 2, LFO 2, velocity and the brightness
  // controller.
  const float shared_cutoff = Lfo2CutoffSteps(eff_[p::kLfo2 + p::kLfoDepth]) * source_[kSrcLfo2] +
                              Bipolar(eff_[p::kVelocityCutoff]) * 64.0f * velocity_ +
                              (channel.controllers[cc::kBrightness] - 64.0f);
  float cutoff[2];
  for (int f = 0; f < 2; ++f) {
    const float* fb = eff_ + p::kFilterType + f * p::kFilterStride;
    cutoff[f] = fb[1] +
                Unit(fb[4]) * (static_cast<float>(note_) - 60.0f) * kCutoffStepsPerSemitone +
                FilterEnvSteps(fb[3]) * env2_.level() + shared_cutoff;
  }
  w.job_count = 0;
  w.parallel = eff_[p::kFilterRouting] >= 64;
  float* const inputs[2] = {mix, w.parallel ? w.second : mix};
  if (w.parallel) std::copy(mix, mix + n, w.second);
  int types[2];
  for (int f = 0; f < 2; ++f) {
    const int at = p::kFilterType + f * p::kFilterStride;
    types[f] = static_cast<int>(Clamp(base_[at], 0.0f, 5.0f) + 0.5f);
    if (types[f] == 0) continue;
    PrepareFilterJob(w.jobs[w.job_count++], inputs[f], filter_[f], types[f], cutoff[f],
                     eff_[at + 2], eff_[at + 5], first_block_);
  }
  // The side signal takes the same filters in series (in parallel routing, filter 1 alone).
  if (w.stereo) {
    for (int f = 0; f < (w.parallel ? 1 : 2); ++f) {
      if (types[f] == 0) continue;
      const int at = p::kFilterType + f * p::kFilterStride;
      PrepareFilterJob(w.jobs[w.job_count++], w.side, side_filter_[f], types[f], cutoff[f],
                       eff_[at + 2], eff_[at + 5], first_block_);
    }
  }
}

bool Voice::Finish(Work& w, float* left, float* right, int n) {
  float* mix = w.mix;
  if (w.parallel) {
    const float* second = w.second;
    const float b = Unit(eff_[p::kFilterBalance]);
    const float a0 = std::min(1.0f, 2.0f * (1.0f - b)), a1 = std::min(1.0f, 2.0f * b);
    for (int i = 0; i < n; ++i) mix[i] = a0 * mix[i] + a1 * second[i];
  }

  // Distortion (on the centre of a spread voice).
  const int dist = static_cast<int>(Clamp(base_[p::kDistType], 0.0f, 5.0f) + 0.5f);
  if (dist != 0) {
    const float drive = eff_[p::kDistDrive];
    DistParams dp;
    dp.drive = dist == 3   ? FoldDriveGain(drive)
               : dist == 4 ? CrushLevels(drive)
                           : ClipDriveGain(drive);
    dp.hold = RateHoldSamples(drive);
    dp.tone_open = eff_[p::kDistTone] >= 127;
    const float tone = Cutoffs().G(eff_[p::kDistTone]);
    dp.tone_coef = tone / (1.0f + tone);
    const float target_mix = Unit(eff_[p::kDistMix]);
    if (first_block_) dist_.mix = target_mix;
    dp.mix_step = (target_mix - dist_.mix) / static_cast<float>(n);
    Distort(dist, mix, n, dp, dist_);
    dist_.mix = target_mix;
  }
  // Distortion, filter drive and feedback FM can leave DC; the blocker runs while any of them is
  // set, and on for the rest of the note once it has run.
  if (dist != 0 || eff_[p::kFilterDrive] > 0 || eff_[p::kFilterDrive + p::kFilterStride] > 0 ||
      eff_[p::kOscPm] > 0 || dc_blocker_.y1 != 0.0f)
    dc_blocker_.Process(mix, n);

  // Amplifier: envelope 1 per sample, level ramped across the block so changes never step.
  const float vsens = Unit(eff_[p::kVelocityAmp]);
  const float target_gain =
      kVoiceGain * LevelGain(eff_[p::kVolume]) * (1.0f - vsens + vsens * velocity_ * velocity_);
  if (first_block_) amp_gain_ = target_gain;
  const BlockRamp gain = BlockRamp::Across(amp_gain_, target_gain, n);
  float amp[kBlockFrames];
  env1_.Render(amp, n);
  if (killing_) {
    const float kill_step = 1.0f / (kKillSeconds * kSampleRateF);
    for (int i = 0; i < n; ++i) {
      kill_gain_ = std::max(0.0f, kill_gain_ - kill_step);
      amp[i] *= kill_gain_;
    }
  }
  if (HaveV3())
    AmpIntoV3(mix, w.stereo ? w.side : nullptr, amp, gain, pan_left_, pan_right_, left, right, n);
  else
    AmpIntoBase(mix, w.stereo ? w.side : nullptr, amp, gain, pan_left_, pan_right_, left, right, n);
  amp_gain_ = target_gain;
  first_block_ = false;
  if (env1_.stage() == Envelope::kIdle || (killing_ && kill_gain_ <= 0.0f)) {
    active_ = false;
    return false;
  }
  return true;
}

void Voice::RenderOscillators(float* __restrict mix, float* __restrict side, bool stereo, int n,
                              const float* pitches) {
  std::fill(mix, mix + n, 0.0f);
  if (stereo) std::fill(side, side + n, 0.0f);
  // Output of the previous oscillator (the modulator of the next) and of this one; oscillator 1
  // has no modulator, so prev is first read after it has been written.
  float buf_a[kBlockFrames], buf_b[kBlockFrames], spread[kBlockFrames];
  float* prev = buf_a;
  float* cur = buf_b;
  const float inv_n = 1.0f / static_cast<float>(n);
  const float target_width = Unit(eff_[p::kUnisonWidth]);
  const float width_step = (target_width - side_gain_) * inv_n;
  bool side_used = false;
  float hz[3];
  for (int k = 0; k < 3; ++k) {
    if (pitches[k] != hz_pitch_[k]) {
      hz_pitch_[k] = pitches[k];
      hz_[k] = NoteHz(pitches[k]);
    }
    hz[k] = hz_[k];
  }

  for (int k = 0; k < 3; ++k) {
    Osc& o = osc_[k];
    const float* b = eff_ + k * p::kOscStride;
    // The oscillator's own decay multiplies its level, block by block.
    const float decay_end =
        o.decay *
        (n == kBlockFrames ? o.decay_power : std::pow(o.decay_power, n * (1.0f / kBlockFrames)));
    const float target_level = LevelGain(b[p::kOscLevel]) * decay_end;
    o.decay = decay_end < 1e-4f ? 0.0f : decay_end;
    // Oscillator 2 and 3 may be silent yet still modulate the next one.
    const bool audible = target_level > 0 || o.level > 0;
    const bool needed_as_modulator = k < 2 && (eff_[(k + 1) * p::kOscStride + p::kOscPm] > 0 ||
                                               eff_[(k + 1) * p::kOscStride + p::kOscRing] > 0);
    const bool sub = k == 0 && (b[p::kOscRing] > 0 || sub_level_ > 0);
    if (!audible && !needed_as_modulator && !sub) {
      std::fill(prev, prev + n, 0.0f);
      continue;
    }
    const int wave = static_cast<int>(Clamp(b[p::kOscWave], 0.0f, 4.0f) + 0.5f);
    const float dt = std::min(0.45f, hz[k] / kSampleRateF);
    // Phase modulation stays inside the band: the depth that would push the modulated partials
    // past kPmBandHz is cut back (about Carson's rule), and feedback is gentler still.
    float pm = 0;
    if (b[p::kOscPm] > 0) {
      float limit;
      if (k == 0) {
        // Feedback makes partials that fall off by a ratio of about 1.36 x depth (in radians)
        // each: the partial at kPmBandHz must be 55 dB down.
        const float partials = std::max(1.0f, kPmBandHz / hz[0]);
        limit = std::exp(-6.32f / partials) * (1.0f / 1.359f) * (1.0f / kTwoPi);
      } else {
        const float room = std::max(0.0f, (kPmBandHz - hz[k]) / std::max(hz[k - 1], 1.0f) - 1.0f);
        limit = room * (1.0f / kTwoPi);
      }
      pm = std::min(k == 0 ? FeedbackCycles(b[p::kOscPm]) : PmCycles(b[p::kOscPm]), limit);
    }
    const float ring = k == 0 ? 0.0f : Unit(b[p::kOscRing]);
    const float width = PulseWidth(b[p::kOscWidth]);
    const float spread_u = Unit(b[p::kOscUnison]);
    const int copies = spread_u > 0 ? 3 : 1;
    float incs[3] = {dt, dt, dt};
    if (copies == 3) {
      const float ratio = FastExp2(UnisonCents(b[p::kOscUnison]) * (1.0f / 1200.0f));
      incs[1] = std::min(0.45f, dt * ratio);
      incs[2] = dt / ratio;
    }
    const float copy_gain = copies == 3 ? 0.57735f : 1.0f;
    const bool spread_copies = stereo && copies == 3;

    // Level ramps from the last block's value so modulated levels never step.
    const BlockRamp level = BlockRamp::Across(o.level, target_level, n);
    // A lone copy without phase or ring modulation, whose output nothing else reads, goes
    // straight into the mix with its level ramp: the same sums without the pass through cur.
    const bool direct =
        copies == 1 && pm <= 0 && ring <= 0 && wave != kWaveNoise && !needed_as_modulator;
    float* const out = direct ? mix : cur;
    const float g = direct ? level.from : copy_gain, g_step = direct ? level.step : 0.0f;
    if (!direct) std::fill(cur, cur + n, 0.0f);
    OscInput in{pm, width, k == 0 ? nullptr : prev, &noise_};
    if (wave == kWaveNoise && b[p::kOscWidth] > 0) {
      const float c = 1.0f - std::exp(-kTwoPi * NoiseColourHz(b[p::kOscWidth]) / kSampleRateF);
      in.noise_coef = c;
      in.noise_gain = std::sqrt((2.0f - c) / c);
    }
    const bool per_sample = PerSampleCopy(wave, in);
    for (int c = 0; c < copies; ++c) {
      CopyState st{o.phase[c], o.prev_q[c], o.last, &o.blep[c], o.before_last};
      if (wave == kWaveNoise) st.last = o.noise[c];
      // Spread copies: copy 1 to the right, copy 2 to the left, by the difference they make.
      float* target = out;
      if (spread_copies && c > 0) {
        std::fill(spread, spread + n, 0.0f);
        target = spread;
      }
      if (per_sample)
        RenderOscCopy(wave, st, in, incs[c], copy_gain, 0.0f, target, n);
      else
        RenderOscCopy(wave, st, in, incs[c], g, g_step, target, n);
      if (target == spread) {
        const float sign = c == 1 ? 1.0f : -1.0f;
        if (width_step == 0.0f) {
          // A steady width: the gain after its first step of zero is the gain of every frame,
          // and the loop has no chain from frame to frame.
          const float sg = side_gain_ + width_step;
          SpreadInto(spread, level, sign * sg, cur, side, n);
        } else {
          float sg = side_gain_;
          for (int i = 0; i < n; ++i) {
            const float l = level.At(i);
            sg += width_step;
            cur[i] += spread[i];
            side[i] += sign * sg * l * spread[i];
          }
        }
        side_used = true;
      }
      o.phase[c] = st.phase;
      o.prev_q[c] = st.prev_q;
      if (wave == kWaveNoise) o.noise[c] = st.last;
      if (c == 0) {
        o.last = st.last;
        o.before_last = st.before_last;
      }
    }
    if (ring > 0) {
      for (int i = 0; i < n; ++i) cur[i] += ring * (cur[i] * prev[i] - cur[i]);
    }
    if (!direct) {
      for (int i = 0; i < n; ++i) mix[i] += cur[i] * level.At(i);
    }
    o.level = target_level;

    if (k == 0 && sub) {
      RenderSubOctave(&sub_phase_, &sub_level_, &sub_blep_, dt, LevelGain(b[p::kOscRing]), mix, n);
    }
    if (!direct) std::swap(prev, cur);
  }
  side_gain_ = side_used ? target_width : 0.0f;
}

}  // namespace rn::synth
