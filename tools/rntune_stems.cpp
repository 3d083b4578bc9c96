// rntune render --stems: the engine's bus, channel by channel, written in step with the mix.
#include "rntune_stems.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "rntune_output.h"
#include "synth/params.h"

namespace rn::rntune {

struct StemWriter::Stem {
  std::string path;
  OutputFile output;  // the file renamed into place at the end
  SNDFILE* file = nullptr;
  synth::Biquad low_cut[2], high_cut[2];
  // Output frames not yet written, interleaved, from frame drained_ on (fifo[head] onwards).
  std::vector<float> fifo;
  size_t head = 0;
  uint64_t block = UINT64_MAX;  // the last block it heard
};

std::string StemWriter::PathOf(const std::string& dir, int index, const std::string& name) {
  if (index == kEffects) return dir + "/effects.wav";
  char number[16];
  std::snprintf(number, sizeof number, "%02d", index + 1);
  // A name is one word of the source; anything that could leave the directory is kept out.
  std::string word = name;
  for (char& c : word)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return dir + "/" + number + (word.empty() ? "" : "-" + word) + ".wav";
}

StemWriter::StemWriter(std::vector<std::string> paths, const uint8_t* globals, uint32_t global_size,
                       uint64_t from, uint64_t to)
    : paths_(std::move(paths)), from_(from), to_(to) {
  // The master's linear stages, as the engine sets them up from the global bytes.
  auto byte = [&](int i) { return uint32_t(i) < global_size ? globals[i] : uint8_t(0); };
  low_cut_on_ = byte(synth::g::kMasterLowCut) > 0;
  high_cut_on_ = byte(synth::g::kMasterHighCut) > 0;
  low_cut_hz_ = synth::MasterLowCutHz(byte(synth::g::kMasterLowCut));
  high_cut_hz_ = synth::MasterHighCutHz(byte(synth::g::kMasterHighCut));
  gain_ = synth::DbToGain(synth::MasterGainDb(byte(synth::g::kMasterAttenuation), byte(synth::g::kMasterBoost)));
}

StemWriter::~StemWriter() { Close(); }

void StemWriter::BeginBlock(int n) {
  Settle();
  block_start_ += uint64_t(block_frames_);
  ++block_;
  block_frames_ = n;
}

void StemWriter::ChannelOut(int channel, const float* left, const float* right, int n) {
  Take(channel, left, right, n);
}

void StemWriter::EffectsOut(const float* left, const float* right, int n) { Take(kEffects, left, right, n); }

void StemWriter::Take(int index, const float* left, const float* right, int n) {
  std::unique_ptr<Stem>& slot = stems_[index];
  if (!slot) {
    // A stem begins with its first sound: silence before it, up to this block as the mix has it.
    if (std::all_of(left, left + n, [](float v) { return v == 0; }) &&
        std::all_of(right, right + n, [](float v) { return v == 0; }))
      return;
    slot = std::make_unique<Stem>();
    Stem& s = *slot;
    s.path = paths_[size_t(index)];
    for (int side = 0; side < 2; ++side) {
      if (low_cut_on_) s.low_cut[side].SetHighPass(low_cut_hz_, 0.707f);
      if (high_cut_on_) s.high_cut[side].SetLowPass(high_cut_hz_, 0.707f);
    }
    // Output frame k holds bus frame k - lookahead.
    const uint64_t first = block_start_ + uint64_t(synth::Engine::Latency());
    s.fifo.assign(2 * (first - drained_), 0.0f);
    SF_INFO info{};
    info.samplerate = int(synth::kSampleRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::string why;
    if (!s.output.Open(s.path, &why)) {
      if (error_.empty()) error_ = why;
    } else if ((s.file = sf_open_fd(s.output.fd(), SFM_WRITE, &info, SF_FALSE)) == nullptr) {
      if (error_.empty()) error_ = "cannot write " + s.path + ": " + sf_strerror(nullptr);
    } else {
      ++files_;
      // The part of the section that the mix has already written: silence.
      const uint64_t passed = std::clamp(drained_, from_, to_) - from_;
      const std::vector<float> zeros(2 * 4096, 0.0f);
      for (uint64_t done = 0; done < passed;) {
        const uint64_t k = std::min<uint64_t>(4096, passed - done);
        if (sf_writef_float(s.file, zeros.data(), sf_count_t(k)) != sf_count_t(k) && error_.empty())
          error_ = "cannot write " + s.path + ": " + sf_strerror(s.file);
        done += k;
      }
    }
  }
  Stem& s = *slot;
  s.block = block_;
  for (int i = 0; i < n; ++i) {
    float l = left[i], r = right[i];
    if (low_cut_on_) l = s.low_cut[0].Process(l), r = s.low_cut[1].Process(r);
    if (high_cut_on_) l = s.high_cut[0].Process(l), r = s.high_cut[1].Process(r);
    s.fifo.push_back(l * gain_);
    s.fifo.push_back(r * gain_);
  }
}

void StemWriter::Settle() {
  static const float kSilence[2 * synth::kBlockFrames] = {};
  for (int index = 0; index <= kEffects; ++index) {
    const std::unique_ptr<Stem>& stem = stems_[index];
    // Silence runs through the cuts too: their ringing belongs to the stem.
    if (stem && stem->block != block_ && block_frames_ > 0)
      Take(index, kSilence, kSilence + synth::kBlockFrames, block_frames_);
  }
}

bool StemWriter::Write(Stem& stem, const float* frames, uint64_t first, uint32_t n) {
  const uint64_t begin = std::max(first, from_), end = std::min(first + n, to_);
  if (!stem.file || begin >= end) return true;
  const sf_count_t count = sf_count_t(end - begin);
  if (sf_writef_float(stem.file, frames + 2 * (begin - first), count) == count) return true;
  if (error_.empty()) error_ = "cannot write " + stem.path + ": " + sf_strerror(stem.file);
  return false;
}

bool StemWriter::Drain(const float* mix, uint32_t n) {
  Settle();
  std::vector<float> sum(2 * size_t(n), 0.0f);
  for (const std::unique_ptr<Stem>& slot : stems_) {
    if (!slot) continue;
    Stem& s = *slot;
    // The engine renders ahead of the mix that leaves the player, and the stems carry the
    // lookahead: what the mix has put out, each stem holds.
    const size_t have = (s.fifo.size() - s.head) / 2;
    if (have < n) s.fifo.resize(s.fifo.size() + 2 * (n - have), 0.0f);
    const float* frames = s.fifo.data() + s.head;
    for (size_t i = 0; i < 2 * size_t(n); ++i) sum[i] += frames[i];
    Write(s, frames, drained_, n);
    s.head += 2 * size_t(n);
    if (s.head > s.fifo.size() / 2) {
      s.fifo.erase(s.fifo.begin(), s.fifo.begin() + ptrdiff_t(s.head));
      s.head = 0;
    }
  }
  // The comparison covers the section that is written.
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t frame = drained_ + i;
    if (frame < from_ || frame >= to_) continue;
    for (int side = 0; side < 2; ++side) {
      const float m = mix[2 * i + side];
      mix_peak_ = std::max(mix_peak_, double(std::fabs(m)));
      difference_ = std::max(difference_, double(std::fabs(m - sum[2 * i + side])));
    }
  }
  drained_ += n;
  return error_.empty();
}

bool StemWriter::Close() {
  for (std::unique_ptr<Stem>& slot : stems_) {
    if (!slot || !slot->file) continue;
    if (sf_close(slot->file) != 0 && error_.empty()) error_ = "cannot finish " + slot->path;
    slot->file = nullptr;
  }
  return error_.empty();
}

std::vector<OutputFile*> StemWriter::outputs() const {
  std::vector<OutputFile*> files;
  for (const std::unique_ptr<Stem>& slot : stems_)
    if (slot && slot->output.fd() >= 0) files.push_back(&slot->output);
  return files;
}

}  // namespace rn::rntune
