// Player: a tune block's sequencer driving the engine, rendering exactly the frames between two
// moments.
#pragma once

#include <cstdint>

#include "synth/engine.h"
#include "tune/block.h"
#include "tune/sequencer.h"

namespace rn::synth {

// The engine's view of a block: patch records and speech texts read in place.
class BlockSource final : public TuneSource {
 public:
  void Set(const tune::Block* block) { block_ = block; }
  const uint8_t* Patch(uint32_t program) const override;
  const char* Text(uint32_t index) const override;

 private:
  const tune::Block* block_ = nullptr;
};

class Player {
 public:
  Player() = default;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Takes a block that was read (a copy of the small view; the bytes stay where they are) and
  // prepares it at its beginning, stopped. A block with data == nullptr plays nothing.
  void Load(const tune::Block& block);
  // Starts from tick 0 with a fresh engine.
  void Start();
  // Load and Start in one, with one reset of the engine (its delay lines are large).
  void Start(const tune::Block& block);
  // Renders the next frames: every moment's messages reach the engine at their own frame.
  // Before Start this is silence.
  void Render(int16_t* interleaved, uint32_t frames);
  void Render(float* interleaved, uint32_t frames);

  // True once the last moment has gone out; the sound may still be dying away.
  bool ended() const { return started_ && !pending_; }
  uint64_t frame() const { return frame_; }
  Engine& engine() { return engine_; }

 private:
  template <typename Sample>
  void RenderFrames(Sample* out, uint32_t frames);
  // Renders the next block into buffer_: up to kBlockFrames frames, cut at the next moment. The
  // block grid depends on the tune alone, never on how callers slice their requests.
  void RenderBlock();

  tune::Block block_;
  BlockSource source_;
  tune::Sequencer sequencer_;
  Engine engine_;
  tune::Moment moment_;
  uint32_t moment_tempo_ = tune::kDefaultTempo;  // the tempo from moment_ on
  uint32_t engine_tempo_ = tune::kDefaultTempo;  // the last tempo the engine was told
  bool started_ = false;
  bool pending_ = false;  // moment_ holds a moment not yet handed to the engine
  uint64_t wait_ = 0;     // frames until moment_ is due
  uint64_t frame_ = 0;
  float buffer_[2 * kBlockFrames] = {};
  uint32_t buffer_size_ = 0, buffer_pos_ = 0;
};

}  // namespace rn::synth
