// Player: a tune block's sequencer driving the engine, rendering exactly the frames between two
// moments.
#include "synth/player.h"

#include <algorithm>
#include <cmath>

namespace rn::synth {

const uint8_t* BlockSource::Patch(uint32_t program) const {
  return block_ && block_->data ? block_->Patch(program) : nullptr;
}

const char* BlockSource::Text(uint32_t index) const {
  return block_ && block_->data ? block_->Text(index) : " ";
}

void Player::Load(const tune::Block& block) {
  block_ = block;
  source_.Set(&block_);
  started_ = false;
  pending_ = false;
  frame_ = 0;
  buffer_size_ = buffer_pos_ = 0;
  engine_.Reset(nullptr, nullptr, 0);
}

void Player::Start() {
  frame_ = 0;
  buffer_size_ = buffer_pos_ = 0;
  wait_ = 0;
  started_ = true;
  if (!block_.data) {
    engine_.Reset(nullptr, nullptr, 0);
    pending_ = false;
    return;
  }
  engine_.Reset(&source_, block_.global_params, block_.global_param_size);
  engine_tempo_ = tune::kDefaultTempo;
  sequencer_.Start(block_);
  pending_ = sequencer_.Next(&moment_);
  moment_tempo_ = sequencer_.tempo();
  // Ticks before the earliest event take no time: it sounds at the first frame.
  wait_ = 0;
}

void Player::RenderBlock() {
  while (pending_ && wait_ == 0) {
    // A tempo event goes out first in its moment.
    if (moment_tempo_ != engine_tempo_) {
      engine_tempo_ = moment_tempo_;
      engine_.SetTempo(engine_tempo_);
    }
    engine_.Midi(moment_.bytes, moment_.size);
    pending_ = sequencer_.Next(&moment_);
    moment_tempo_ = sequencer_.tempo();
    if (pending_) wait_ = moment_.gap_frames;
  }
  uint32_t n = kBlockFrames;
  if (pending_) n = static_cast<uint32_t>(std::min<uint64_t>(n, wait_));
  engine_.Render(buffer_, n);
  if (pending_) wait_ -= n;
  buffer_size_ = n;
  buffer_pos_ = 0;
}

namespace {
inline void Store(float v, float* out) {
  *out = v;
}
inline void Store(float v, int16_t* out) {
  *out = static_cast<int16_t>(std::lrint(v * 32767.0f));
}
}  // namespace

template <typename Sample>
void Player::RenderFrames(Sample* out, uint32_t frames) {
  while (frames > 0) {
    if (buffer_pos_ == buffer_size_) RenderBlock();
    const uint32_t take = std::min(frames, buffer_size_ - buffer_pos_);
    const float* src = buffer_ + 2 * buffer_pos_;
    for (uint32_t i = 0; i < 2 * take; ++i) Store(src[i], out + i);
    out += 2 * static_cast<size_t>(take);
    frames -= take;
    buffer_pos_ += take;
    frame_ += take;
  }
}

void Player::Render(int16_t* out, uint32_t frames) {
  RenderFrames(out, frames);
}
void Player::Render(float* out, uint32_t frames) {
  RenderFrames(out, frames);
}

}  // namespace rn::synth
