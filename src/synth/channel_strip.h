// A channel's strip: chorus, low and high cut, EQ, compressor and ducking, then volume,
// expression and pan into the master bus, with sends to the delay and the reverb.
#pragma once

#include <cstdint>

#include "synth/dsp.h"
#include "synth/effects.h"
#include "synth/params.h"

namespace rn::synth {

// Where a strip adds its block: the dry stereo sum and the two sends.
struct StripBus {
  float* left;
  float* right;
  float* reverb;   // mono
  float* delay_l;  // stereo
  float* delay_r;
};

// A channel's cuts and EQ for one block: filters in series on each side (stages[s][0] on the
// left, stages[s][1] on the right), run in place on its buffers.
struct StripChain {
  Biquad* stages[5];
  int count;
  float* left;
  float* right;
};
// Runs the chains of a block (each channel's own, in any order: they share nothing).
void RunStripChains(const StripChain* chains, int count, int n);

class ChannelStrip {
 public:
  // Silent, effects cleared, settings of a neutral patch; the first block sets the gains at once.
  void Reset();
  // The channel's current patch record; nothing to do when it is the one already set, and a
  // channel without one (nullptr) keeps the settings it had.
  void SetPatch(const uint8_t* patch) {
    if (patch && patch != patch_) LoadPatch(patch);
  }

  // The channel whose voices duck this one (0..15), or -1.
  int duck_source() const { return duck_source_; }
  // True while FollowDuck has work: a source is set, or the gain is still on its way back.
  bool ducking() const { return duck_source_ >= 0 || duck_to_ != 1.0f || duck_from_ != 1.0f; }
  // Moves the ducking by one block of n frames towards what the source's level asks: the level of
  // its loudest voice (0..1) at the end of this block. Runs every block while ducking(), whether
  // or not this channel sounds, so the gain is where the source has put it when a note comes.
  void FollowDuck(float source_level, int n);

  // Runs the strip on the channel's block (changed in place) and adds it into the bus, in three
  // steps so that the filter chains of all channels run side by side: Begin (settings, chorus,
  // and the chain of cuts and EQ to run), RunStripChains for every channel, then End (compressor,
  // ducking, gains, into the bus). `controllers` are the channel's (0..127); the pan controller
  // applies when `pan_controller`.
  void Begin(float* left, float* right, int n, const float* controllers, StripChain* chain);
  void End(float* left, float* right, int n, const float* controllers, bool pan_controller,
           const StripBus& bus);

 private:
  void LoadPatch(const uint8_t* patch);
  // The strip's settings for this block: the patch's, moved by its controller entries.
  void UpdateSettings(const float* controllers);
  // A low cut (high pass) or high cut (low pass) pair set to a new setting, kept in *value.
  void SetCut(Biquad* pair, float* value, float setting, bool low);

  const uint8_t* patch_ = nullptr;
  float base_[kParamSlots] = {};      // the patch's slots
  float settings_[kParamSlots] = {};  // this block's, strip slots only
  int duck_source_ = -1;

  Chorus chorus_;
  Biquad low_cut_[2], high_cut_[2];
  float low_cut_value_ = -1, high_cut_value_ = -1;
  Equalizer eq_;
  Compressor compressor_;
  float duck_level_ = 0;               // the source's level as the follower has it
  float duck_from_ = 1, duck_to_ = 1;  // this block's ducking gain ramp
  float gain_l_ = 0, gain_r_ = 0, reverb_ = 0, delay_ = 0;  // smoothed gains
  bool fresh_ = true;
};

}  // namespace rn::synth
