// Reading and writing renders as FLAC: 16-bit stereo at 44.1 kHz.
#include "synth_test_util.h"

#include <sndfile.h>

namespace rn::synth::testing {

// Writes size/2 frames, so an odd trailing sample is dropped. The file is closed even after a
// short write, and the result is true only if both the write and the close succeed.
bool WriteFlac16(const std::string& path, const std::vector<int16_t>& interleaved) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const auto frames = static_cast<sf_count_t>(interleaved.size() / 2);
  const bool ok = sf_writef_short(f, interleaved.data(), frames) == frames;
  return sf_close(f) == 0 && ok;
}

bool ReadFlac16(const std::string& path, std::vector<int16_t>* interleaved) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  // A file with another channel count or rate is rejected, and the output vector is left
  // untouched.
  bool ok = info.channels == 2 && info.samplerate == kSampleRate;
  if (ok) {
    // Two shorts per frame: 44100 frames fill 88200 entries.
    interleaved->resize(2 * static_cast<size_t>(info.frames));
    ok = sf_readf_short(f, interleaved->data(), info.frames) == info.frames;
  }
  sf_close(f);
  return ok;
}

}  // namespace rn::synth::testing
