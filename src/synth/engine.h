// The synthesizer engine: 16 channels of MIDI in, 44.1 kHz stereo out; no threads, no I/O, no
// allocation while rendering.
#pragma once

#include <cstdint>
#include <memory>

#include "synth/dsp.h"
#include "synth/effects.h"
#include "synth/params.h"
#include "synth/singer.h"
#include "synth/voice.h"

namespace rn::synth {

// Where the engine finds what a tune carries besides its events. The engine reads the records in
// place for as long as it plays, so they must stay valid until the next Reset.
class TuneSource {
 public:
  virtual ~TuneSource() = default;
  // Patch record of a program (85 parameter bytes, K, K entries of 3 bytes), or nullptr.
  virtual const uint8_t* Patch(uint32_t program) const = 0;
  // Speech text i, NUL-ended; never nullptr.
  virtual const char* Text(uint32_t index) const = 0;
};

// Hears the mix for a mixing tool (solo, mute, stems): each channel's share of the master bus and
// the effects' return, as they reach the bus, before the master's cuts, gain, compressor and
// limiter. Called from Render, on its thread.
class MixTap {
 public:
  virtual ~MixTap() = default;
  // A block of n frames begins; the calls until the next one belong to it.
  virtual void BeginBlock(int n) = 0;
  // What an audible channel's strip added to the dry bus this block (its sends went on too).
  virtual void ChannelOut(int channel, const float* left, const float* right, int n) = 0;
  // What the delay and the reverb added to the dry bus this block.
  virtual void EffectsOut(const float* left, const float* right, int n) = 0;
};

class Engine {
 public:
  static constexpr int kVoices = 64;       // voices that may sound at once
  static constexpr int kFadeSlots = 16;    // extra slots where stolen voices fade out
  static_assert(kVoices + kFadeSlots <= 128, "sounding_slots_ has a bit a slot");
  static constexpr int kStreamEnd = tune::kStreamEnd;

  // Allocates every buffer the engine will ever use.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts over: silence, every channel on program 0 with its controllers at their initial
  // values, effects cleared and configured from the global parameters (bytes beyond `size`
  // count as 0). `source` may be nullptr: then no channel has a patch and every text is " ".
  void Reset(const TuneSource* source, const uint8_t* globals, uint32_t size);

  // Takes one stream of channel messages with running status, ended by 0xFD or by `size`.
  // Unknown and incomplete messages are skipped; nothing in a stream can make the engine fail.
  void Midi(const uint8_t* bytes, uint32_t size);
  void NoteOn(int channel, int note, int velocity);
  void NoteOff(int channel, int note);
  void Controller(int channel, int controller, int value);
  void ProgramChange(int channel, int program);
  // value 0..16383, 8192 = centre.
  void PitchBend(int channel, int value);

  // The tune's tempo from now on, in microseconds per quarter note (0 is ignored); Reset starts
  // at 500,000. Tempo-synced delay times move to their new length.
  void SetTempo(uint32_t us_per_quarter);

  // Renders interleaved stereo frames. Output never exceeds the limiter ceiling (-1 dBTP), not
  // even between samples.
  void Render(float* interleaved, uint32_t frames);
  void Render(int16_t* interleaved, uint32_t frames);

  // For mixing tools: `tap` (may be nullptr) hears the bus; a channel whose bit (1 << channel) is
  // clear in `audible` reaches neither the bus nor the sends, though it still ducks the channels
  // that listen to it. Reset keeps both. Allocates on first use; the usual render loop is
  // unchanged while no tap is set and every channel is audible.
  void SetMixTap(MixTap* tap, uint16_t audible);

  // Voices sounding now (the singer counts as one).
  int ActiveVoices() const;
  // Output delay of the lookahead limiter, in frames.
  static constexpr int Latency() { return Limiter::kLookahead; }

 private:
  struct Channel;
  struct Bus;

  void RenderBlock(float* interleaved, int n);
  // Moves a channel's controllers and pitch bend one block towards their targets; k is the
  // share of the way that a block covers.
  void SmoothControls(Channel& ch, float k);
  // Sets a channel's patch record and what the engine reads of it every block.
  static void SetChannelPatch(Channel& ch, const uint8_t* patch);
  void ProcessChannel(int index, int n);
  // A channel's share of the bus into the bus, and to the tap, while a mixing tool listens.
  void AddShare(int index, int n);
  Voice* AllocateVoice();
  const uint8_t* PatchFor(uint32_t program) const;

  const TuneSource* source_ = nullptr;
  uint8_t globals_[kGlobalSlots] = {};
  std::unique_ptr<Channel[]> channels_;
  std::unique_ptr<Voice[]> voices_;
  // A bit a slot whose voice is active: the render finds them without touching every slot.
  uint64_t sounding_slots_[2] = {};
  std::unique_ptr<Bus> bus_;
  // A channel's or the effects' own share while a mixing tool listens (SetMixTap).
  std::unique_ptr<Bus> share_;
  MixTap* tap_ = nullptr;
  uint16_t audible_ = 0xFFFF;
  bool mixing_ = false;
  Singer singer_;
  StereoDelay delay_;
  Reverb reverb_;
  Compressor compressor_;
  Limiter limiter_;
  Biquad low_cut_[2], high_cut_[2];
  bool low_cut_on_ = false, high_cut_on_ = false;
  float master_gain_ = 1;
  float quarter_seconds_ = 0.5f;
  uint64_t note_counter_ = 0;
  uint32_t seed_ = 1;
};

}  // namespace rn::synth
