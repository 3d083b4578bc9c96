// Player: a tune block's sequencer driving the engine, rendering exactly the frames between two
// moments.
#include "synth/player.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Once a tune: built for size.
[[gnu::cold]] void Player::Start() {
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

[[gnu::cold]] void Player::Start(const tune::Block& block) {
  block_ = block;
  source_.Set(&block_);
  Start();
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
inline int16_t ToInt16(float v) { return static_cast<int16_t>(std::lrint(v * 32767.0f)); }

void Store(const float* src, float* out, uint32_t count) {
  std::copy(src, src + count, out);
}
// Four at a time where the rounding to 32 bits cannot overflow, with the same result as ToInt16:
// rounding by the current mode like lrint, then the low 16 bits.
void Store(const float* src, int16_t* out, uint32_t count) {
  uint32_t i = 0;
#ifdef __SSE2__
  const __m128 scale = _mm_set1_ps(32767.0f), limit = _mm_set1_ps(2147483520.0f);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_mul_ps(_mm_loadu_ps(src + i), scale);
    if (_mm_movemask_ps(_mm_cmpnlt_ps(_mm_and_ps(v, magnitude), limit)) != 0) break;
    __m128i w = _mm_cvtps_epi32(v);
    w = _mm_srai_epi32(_mm_slli_epi32(w, 16), 16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(w, w));
  }
#endif
  for (; i < count; ++i) out[i] = ToInt16(src[i]);
}
}  // namespace

template <typename Sample>
void Player::RenderFrames(Sample* out, uint32_t frames) {
  while (frames > 0) {
    if (buffer_pos_ == buffer_size_) RenderBlock();
    const uint32_t take = std::min(frames, buffer_size_ - buffer_pos_);
    const float* src = buffer_ + 2 * buffer_pos_;
    Store(src, out, 2 * take);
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
