// rntune render --stems: one WAV per channel that sounds and one for the effects' return, in step
// with the mix.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "synth/dsp.h"
#include "synth/engine.h"

namespace rn::rntune {

class OutputFile;

// Hears the engine's bus and writes the stems. Each stem is its channel's (or the effects') share
// of the bus through the master's linear stages (low cut, high cut, gain) and delayed by the
// limiter's lookahead, so the stems line up with the mix and add up to it wherever the master's
// compressor and limiter leave the sound alone. 32-bit float: a stem may pass full scale where
// the limiter holds the mix below it.
class StemWriter final : public synth::MixTap {
 public:
  static constexpr int kEffects = 16;
  // Where stem `index` (a channel 0..15, or kEffects) goes: DIR/NN-NAME.wav after the channel's
  // name in the source ("03-arp.wav"), DIR/NN.wav for a channel without one, DIR/effects.wav.
  static std::string PathOf(const std::string& dir, int index, const std::string& name);

  // Writes output frames [from, to) of each stem into paths[index] (kEffects + 1 of them), each
  // through an OutputFile that the caller commits once the whole run has gone well.
  StemWriter(std::vector<std::string> paths, const uint8_t* globals, uint32_t global_size, uint64_t from,
             uint64_t to);
  ~StemWriter() override;
  StemWriter(const StemWriter&) = delete;
  StemWriter& operator=(const StemWriter&) = delete;

  void BeginBlock(int n) override;
  void ChannelOut(int channel, const float* left, const float* right, int n) override;
  void EffectsOut(const float* left, const float* right, int n) override;

  // The mix's next n frames have been rendered: writes the stems' same frames and compares their
  // sum with `mix` (interleaved). False on a write error (see error()).
  bool Drain(const float* mix, uint32_t n);
  // Closes the WAV writers (each header then counts what the stem holds). False on a write error.
  bool Close();
  // The stems' files, to commit after Close.
  std::vector<OutputFile*> outputs() const;

  const std::string& error() const { return error_; }
  int files() const { return files_; }
  // The largest difference between the mix and the stems' sum, and the mix's peak.
  double largest_difference() const { return difference_; }
  double mix_peak() const { return mix_peak_; }

 private:
  struct Stem;
  void Take(int index, const float* left, const float* right, int n);
  // Stems that heard nothing in the current block get its frames as silence.
  void Settle();
  bool Write(Stem& stem, const float* frames, uint64_t first, uint32_t n);

  std::vector<std::string> paths_;
  uint64_t from_, to_;
  bool low_cut_on_ = false, high_cut_on_ = false;
  float low_cut_hz_ = 0, high_cut_hz_ = 0, gain_ = 1;
  std::unique_ptr<Stem> stems_[kEffects + 1];
  uint64_t block_ = 0, block_start_ = 0;  // the current block's number and first bus frame
  int block_frames_ = 0;
  uint64_t drained_ = 0;  // output frames written (or passed) so far
  int files_ = 0;
  double difference_ = 0, mix_peak_ = 0;
  std::string error_;
};

}  // namespace rn::rntune
