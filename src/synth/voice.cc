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

}  // namespace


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
  drift_ = noise_.Next() * 0.15f * Unit(base_[p::kDrift]);
  target_pitch_ = static_cast<float>(note_);
  glide_seconds_ = GlideSeconds(base_[p::kGlideTime]);
  pitch_ = (s.glide_from >= 0 && glide_seconds_ > 0) ? s.glide_from : target_pitch_;

  const bool free_phase = base_[p::kPhaseMode] >= 64;
  for (Osc& o : osc_) {
    for (float& ph : o.phase) ph = free_phase ? 0.5f * (noise_.Next() + 1.0f) : 0.0f;
    for (int c = 0; c < 3; ++c) {
      o.prev_q[c] = o.phase[c];
      o.blep[c].Clear();
    }
    o.level = 0;
    o.last = 0;
  }
  sub_phase_ = 0;
  sub_level_ = 0;
  sub_blep_.Clear();
  for (FilterState& f : filter_) f = FilterState{};
  for (Lfo& l : lfo_) {
    l.phase = 0;
    l.held = noise_.Next();
  }
  lfo_time_ = 0;
  tone_state_ = 0;
  hold_value_ = 0;
  hold_count_ = 0;

  // Key pan spread places low notes left and high notes right around the channel's own pan.
  const float spread = Unit(base_[p::kKeyPanSpread]) * Clamp((note_ - 60) / 48.0f, -1.0f, 1.0f);
  const float pan = Clamp(0.5f + 0.5f * spread, 0.0f, 1.0f);
  pan_left_ = std::min(1.0f, 2.0f * (1.0f - pan));
  pan_right_ = std::min(1.0f, 2.0f * pan);

  env1_.Reset();
  env2_.Reset();
  env1_.Trigger(base_ + p::kEnv1);
  env2_.Trigger(base_ + p::kEnv2);
  active_ = true;
  released_ = false;
  killing_ = false;
  kill_gain_ = 1;
  first_block_ = true;
  amp_gain_ = 0;
}

void Voice::Legato(int note, int velocity, uint64_t order) {
  note_ = note;
  target_pitch_ = static_cast<float>(note);
  if (glide_seconds_ <= 0) pitch_ = target_pitch_;
  velocity_ = static_cast<float>(velocity) * (1.0f / 127.0f);
  order_ = order;
  if (released_) {
    env1_.Trigger(base_ + p::kEnv1);
    env2_.Trigger(base_ + p::kEnv2);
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
  if (mod_count_ == 0) return;  // eff_ holds the patch bytes since Start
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
  // A voice's second job may filter its first one's output, so the first jobs all run before
  // any second one; across voices the jobs are independent.
  const FilterJob* jobs[2 * 64];
  for (int stage = 0; stage < 2; ++stage) {
    int jc = 0;
    for (int v = 0; v < count; ++v) {
      const Work& w = voices[v]->work_;
      if (w.job_count > stage) {
        jobs[jc++] = &w.jobs[stage];
        if (jc == 2 * 64) {
          RunFilterJobs(jobs, jc, n);
          jc = 0;
        }
      }
    }
    RunFilterJobs(jobs, jc, n);
  }
  for (int v = 0; v < count; ++v) voices[v]->Finish(voices[v]->work_, left[v], right[v], n);
}


void Voice::Begin(const ChannelContext& channel, Work& w, int n) {
  const float dt = static_cast<float>(n) / kSampleRateF;

  // Control sources at the start of the block.
  source_[kSrcVelocity] = velocity_;
  source_[kSrcNote] = (static_cast<float>(note_) - 60.0f) * (1.0f / 64.0f);
  source_[kSrcEnv1] = env1_.level();
  source_[kSrcEnv2] = env2_.level();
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
  for (int c = 0; c < kControllers; ++c)
    source_[kSrcController1 + c] = channel.controllers[c] * (1.0f / 127.0f);
  source_[kSrcRandom] = random_;
  source_[kSrcGate] = released_ ? 0.0f : 1.0f;
  ComputeEffective();

  // Per-voice LFOs advance at their own (modulatable) rates.
  for (int i = 0; i < 2; ++i) {
    if (!lfo_used_[i]) continue;
    const int base = i == 0 ? p::kLfo1 : p::kLfo2;
    lfo_[i].Advance(LfoHz(eff_[base + p::kLfoRate]) * dt, &noise_);
  }
  lfo_time_ += dt;

  GlideStep(&pitch_, target_pitch_, glide_seconds_, dt);

  const float env2_start = env2_.level();
  env2_.Advance(n);
  const float env2 = 0.5f * (env2_start + env2_.level());
  const float vib_depth = LevelGain(eff_[p::kLfo1 + p::kLfoDepth]) * 2.0f;  // semitones
  const float pitch =
      pitch_ + drift_ + source_[kSrcLfo1] * vib_depth + Bipolar(eff_[p::kEnv2Pitch]) * 32.0f * env2;
  float pitches[3];
  for (int k = 0; k < 3; ++k) {
    const float* o = eff_ + k * p::kOscStride;
    pitches[k] = pitch + (std::floor(o[p::kOscTranspose] + 0.5f) - 64.0f) +
                 (o[p::kOscDetune] - 64.0f) * 0.01f;
  }

  float* mix = w.mix;
  RenderOscillators(mix, n, pitches);

  // Filters: cutoff in steps, moved by key, envelope 2, LFO 2, velocity and the brightness
  // controller.
  const float shared_cutoff = Bipolar(eff_[p::kLfo2 + p::kLfoDepth]) * 64.0f * source_[kSrcLfo2] +
                              Bipolar(eff_[p::kVelocityCutoff]) * 64.0f * velocity_ +
                              (channel.controllers[cc::kBrightness] - 64.0f);
  float cutoff[2];
  for (int f = 0; f < 2; ++f) {
    const float* fb = eff_ + p::kFilterType + f * p::kFilterStride;
    cutoff[f] = fb[1] +
                Unit(fb[4]) * (static_cast<float>(note_) - 60.0f) * kCutoffStepsPerSemitone +
                (fb[3] - 64.0f) * 2.0f * env2_.level() + shared_cutoff;
  }
  w.job_count = 0;
  w.parallel = eff_[p::kFilterRouting] >= 64;
  float* const inputs[2] = {mix, w.parallel ? w.second : mix};
  if (w.parallel) std::copy(mix, mix + n, w.second);
  for (int f = 0; f < 2; ++f) {
    const int at = p::kFilterType + f * p::kFilterStride;
    const int type = static_cast<int>(Clamp(base_[at], 0.0f, 5.0f) + 0.5f);
    if (type == 0) continue;
    PrepareFilterJob(w.jobs[w.job_count++], inputs[f], filter_[f], type, cutoff[f],
                     eff_[at + 2], eff_[at + 5], first_block_);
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

  // Distortion.
  const int dist = static_cast<int>(Clamp(base_[p::kDistType], 0.0f, 5.0f) + 0.5f);
  if (dist != 0) {
    const float du = Unit(eff_[p::kDistDrive]);
    DistParams dp;
    dp.drive = FastExp2(du * 6.0f);
    dp.steps = FastExp2(16.0f - du * 14.0f);
    dp.hold = 1 + static_cast<int>(du * 63.0f);
    dp.tone_open = eff_[p::kDistTone] >= 127;
    const float tone = Cutoffs().G(eff_[p::kDistTone]);
    dp.tone_coef = tone / (1.0f + tone);
    const float target_mix = Unit(eff_[p::kDistMix]);
    if (first_block_) dist_mix_ = target_mix;
    dp.mix_step = (target_mix - dist_mix_) / static_cast<float>(n);
    DistState ds{dist_mix_, tone_state_, hold_value_, hold_count_};
    Distort(dist, mix, n, dp, ds);
    dist_mix_ = target_mix;
    tone_state_ = ds.tone;
    hold_value_ = ds.hold_value;
    hold_count_ = ds.hold_count;
  }

  // Amplifier: envelope 1 per sample, level ramped across the block so changes never step.
  const float vsens = Unit(eff_[p::kVelocityAmp]);
  const float target_gain =
      kVoiceGain * LevelGain(eff_[p::kVolume]) * (1.0f - vsens + vsens * velocity_ * velocity_);
  if (first_block_) amp_gain_ = target_gain;
  const float gain_step = (target_gain - amp_gain_) / static_cast<float>(n);
  float amp[kBlockFrames];
  env1_.Render(amp, n);
  if (killing_) {
    const float kill_step = 1.0f / (kKillSeconds * kSampleRateF);
    for (int i = 0; i < n; ++i) {
      kill_gain_ = std::max(0.0f, kill_gain_ - kill_step);
      amp[i] *= kill_gain_;
    }
  }
  const float gain = amp_gain_;
  const float pl = pan_left_, pr = pan_right_;
  for (int i = 0; i < n; ++i) {
    const float y = mix[i] * amp[i] * (gain + gain_step * static_cast<float>(i + 1));
    left[i] += y * pl;
    right[i] += y * pr;
  }
  amp_gain_ = target_gain;
  first_block_ = false;
  if (env1_.stage() == Envelope::kIdle || (killing_ && kill_gain_ <= 0.0f)) {
    active_ = false;
    return false;
  }
  return true;
}

void Voice::RenderOscillators(float* __restrict mix, int n, const float* pitches) {
  std::fill(mix, mix + n, 0.0f);
  // Output of the previous oscillator (the modulator of the next) and of this one; oscillator 1
  // has no modulator, so prev is first read after it has been written.
  float buf_a[kBlockFrames], buf_b[kBlockFrames];
  float* prev = buf_a;
  float* cur = buf_b;
  const float inv_n = 1.0f / static_cast<float>(n);

  for (int k = 0; k < 3; ++k) {
    Osc& o = osc_[k];
    const float* b = eff_ + k * p::kOscStride;
    const float target_level = LevelGain(b[p::kOscLevel]);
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
    const float dt = std::min(0.45f, NoteHz(pitches[k]) / kSampleRateF);
    const float pm_u = Unit(b[p::kOscPm]);
    const float pm = pm_u * pm_u * 2.0f;  // in cycles
    const float ring = k == 0 ? 0.0f : Unit(b[p::kOscRing]);
    const float width = PulseWidth(b[p::kOscWidth]);
    const float spread_u = Unit(b[p::kOscUnison]);
    const int copies = spread_u > 0 ? 3 : 1;
    float incs[3] = {dt, dt, dt};
    if (copies == 3) {
      const float ratio = FastExp2(spread_u * spread_u * 50.0f / 1200.0f);
      incs[1] = std::min(0.45f, dt * ratio);
      incs[2] = dt / ratio;
    }
    const float copy_gain = copies == 3 ? 0.57735f : 1.0f;

    // Level ramps from the last block's value so modulated levels never step.
    const float step = (target_level - o.level) * inv_n;
    const float level = o.level;
    // A lone copy without phase or ring modulation, whose output nothing else reads, goes
    // straight into the mix with its level ramp: the same sums without the pass through cur.
    const bool direct = copies == 1 && pm <= 0 && ring <= 0 && wave != 4 && !needed_as_modulator;
    float* const out = direct ? mix : cur;
    const float g = direct ? level : copy_gain, g_step = direct ? step : 0.0f;
    if (!direct) std::fill(cur, cur + n, 0.0f);
    OscInput in{pm, width, k == 0 ? nullptr : prev, &noise_};
    const bool per_sample = PerSampleCopy(wave, in);
    for (int c = 0; c < copies; ++c) {
      CopyState st{o.phase[c], o.prev_q[c], o.last, &o.blep[c]};
      if (per_sample)
        RenderOscCopy(wave, st, in, incs[c], copy_gain, 0.0f, cur, n);
      else
        RenderOscCopy(wave, st, in, incs[c], g, g_step, out, n);
      o.phase[c] = st.phase;
      o.prev_q[c] = st.prev_q;
      if (c == 0) o.last = st.last;
    }
    if (ring > 0) {
      for (int i = 0; i < n; ++i) cur[i] += ring * (cur[i] * prev[i] - cur[i]);
    }
    if (!direct) {
      for (int i = 0; i < n; ++i) mix[i] += cur[i] * (level + step * static_cast<float>(i + 1));
    }
    o.level = target_level;

    if (k == 0 && sub) {
      RenderSubOctave(&sub_phase_, &sub_level_, &sub_blep_, dt, LevelGain(b[p::kOscRing]), mix, n);
    }
    if (!direct) std::swap(prev, cur);
  }
}

}  // namespace rn::synth
