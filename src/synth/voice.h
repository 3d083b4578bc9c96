// One sounding note of a patch: composes three oscillators, two filters, distortion, two envelopes
// and two LFOs, and applies the patch's modulation entries.
#pragma once

#include <cstdint>

#include "synth/blep.h"
#include "synth/distortion.h"
#include "synth/dsp.h"
#include "synth/envelope.h"
#include "synth/filter.h"
#include "synth/lfo.h"
#include "synth/params.h"

namespace rn::synth {

// What a voice reads from its channel while it renders a block.
struct ChannelContext {
  float controllers[kControllers] = {};  // smoothed values, 0..127
  float free_lfo[2] = {};                // channel-wide LFO values for free-running mode
  float bend = 0;                        // smoothed pitch bend, -1 .. 1 of the patch's range
  float quarter_seconds = 0.5f;          // the tune's tempo, for synced LFOs
};

class Voice {
 public:
  // Once per engine: built for size.
  [[gnu::cold]] Voice();

  struct NoteStart {
    const uint8_t* patch = nullptr;           // 85 parameter bytes, K, then K entries
    const ChannelContext* context = nullptr;  // the channel's controllers at the note's start
    int channel = 0;
    int note = 60;
    int velocity = 100;
    float glide_from = -1;  // pitch to glide from, or negative for none
    uint32_t seed = 1;
    uint64_t order = 0;  // larger = started later
  };

  void Start(const NoteStart& start);
  // A mono patch moves its one voice to a new note without restarting the envelopes.
  void Legato(int note, int velocity, uint64_t order);
  void Release();
  // Stolen or choked: fades out within a few milliseconds instead of cutting.
  void Kill();
  // Several voices at once, with the same result as rendering them one by one in this order:
  // their filter recursions share loops in pairs, so the CPU overlaps two latency-bound chains.
  // voices[i] adds into left[i]/right[i] and must be active; the voices must differ.
  static void RenderMany(Voice* const* voices, const ChannelContext* const* channels,
                         float* const* left, float* const* right, int count, int n);

  bool active() const { return active_; }
  bool released() const { return released_; }
  bool killed() const { return killing_; }
  int channel() const { return channel_; }
  int note() const { return note_; }
  const uint8_t* patch() const { return patch_; }
  uint64_t order() const { return order_; }
  float pitch() const { return pitch_; }
  int choke_group() const { return choke_group_; }
  float loudness() const { return env1_.level() * kill_gain_; }

 private:
  struct Osc {
    float phase[3] = {};
    float prev_q[3] = {};  // phase of the last sample, to find the edges between samples
    BlepBuffer blep[3];
    float level = 0;        // smoothed gain reached at the end of the last block
    float last = 0;         // last output, for feedback
    float before_last = 0;  // the one before, for averaged feedback
    float noise[3] = {};    // coloured noise state of each copy
    float decay = 1;        // the oscillator's own decay, reached at the end of the last block
    float decay_power = 1;  // what a whole block keeps of it
  };
  // A voice's block between its stages: the oscillator mix and the filters still to run.
  struct Work {
    float mix[kBlockFrames];
    float second[kBlockFrames];
    float side[kBlockFrames];  // the stereo difference of unison copies, when they are spread
    FilterJob jobs[4];
    int job_count = 0;
    bool parallel = false;
    bool stereo = false;
  };

  void ComputeEffective();
  void SetSources(const ChannelContext& channel);
  // Oscillators into mix (and the copies' stereo difference into side when stereo).
  void RenderOscillators(float* __restrict mix, float* __restrict side, bool stereo, int n,
                         const float* pitches);
  // Everything up to the filters: controls, oscillators and the filter settings.
  void Begin(const ChannelContext& channel, Work& w, int n);
  // Everything after the filters: routing blend, distortion, amplifier and output.
  bool Finish(Work& w, float* left, float* right, int n);

  bool active_ = false, released_ = false, killing_ = false, first_block_ = true;
  int channel_ = 0, note_ = 0, choke_group_ = 0;
  float velocity_ = 0;  // 0..1
  const uint8_t* patch_ = nullptr;
  const uint8_t* mods_ = nullptr;
  int mod_count_ = 0;
  uint64_t order_ = 0;

  float base_[kParamSlots] = {};
  float eff_[kParamSlots] = {};  // base plus modulation, this block
  float source_[kSrcCount] = {};

  float pitch_ = 60, target_pitch_ = 60, glide_seconds_ = 0;
  float pitch_env_ = 0, pitch_env_power_ = 0;  // pitch envelope offset and its decay per block
  float drift_ = 0, random_ = 0;
  float kill_gain_ = 1;
  float pan_left_ = 1, pan_right_ = 1;
  float amp_gain_ = 0;  // smoothed velocity x volume gain
  DistState dist_;
  DcBlocker dc_blocker_;  // after the stages that can make DC
  float side_gain_ = 0;   // smoothed unison width

  Envelope env1_, env2_;
  Lfo lfo_[2];
  bool lfo_used_[2] = {true, true};
  float lfo_time_ = 0;  // seconds since the note started, for the LFO delays
  Osc osc_[3];
  // Each oscillator's pitch of the last block and its frequency: a held note keeps its pitch
  // for many blocks, and the exponential is then not worked out again.
  float hz_pitch_[3] = {}, hz_[3] = {};
  float sub_phase_ = 0, sub_level_ = 0;
  BlepBuffer sub_blep_;
  FilterState filter_[2], side_filter_[2];
  Noise noise_;
  Work work_;  // between the stages of a block
};

}  // namespace rn::synth
