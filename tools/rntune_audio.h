// rntune: the audio files render writes (the format from the name or --type, through libsndfile)
// and the resampler that takes the render from 44.1 kHz to another rate (libsamplerate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rn::rntune {

// How samples are stored: --bits 16, 24 or 32f; lossy formats take none.
enum class SampleBits { kDefault, k16, k24, kFloat };

struct AudioFormat {
  int sndfile_format = 0;   // SF_FORMAT_* major | subtype
  std::string type;         // "flac"
  std::string description;  // "FLAC 24-bit"
  bool lossy = false;
  bool pcm16 = false;  // written as 16-bit integers, rounded by us as the disc rounds them
};

// The formats render can write, by type ("wav, flac, ogg, ..."), for messages and the help.
std::string WritableTypes();

// Picks the format for `path` by its extension, or by `type` when given (needed for "-" and a
// name without an extension). Returns "" with *format set, or why not (naming the formats).
std::string ChooseAudioFormat(const std::string& path, const std::string& type, SampleBits bits,
                              int rate, AudioFormat* format);
// "16", "24" or "32f". False for anything else.
bool ParseSampleBits(const std::string& text, SampleBits* bits);

// A stereo stream from 44.1 kHz to another rate, in pieces of any size.
class Resampler {
 public:
  // False (with *error) when libsamplerate refuses the ratio.
  bool Init(int from_rate, int to_rate, std::string* error);
  ~Resampler();
  // Resamples `frames` interleaved frames (the last piece with `end` set, which drains the
  // filter) and appends the output to *out.
  bool Process(const float* in, size_t frames, bool end, std::vector<float>* out,
               std::string* error);

 private:
  void* state_ = nullptr;  // SRC_STATE
  double ratio_ = 1;
  uint64_t in_frames_ = 0, out_frames_ = 0;
};

}  // namespace rn::rntune
