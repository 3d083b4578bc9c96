// rntune: measuring a mix (loudness, peaks, correlation, DC, heard length, silences), the targets
// a finished tune should meet, and the spectrogram picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rn::rntune {

class OutputFile;

inline constexpr uint32_t kRate = 44100;

// What `--stats` prints, measured over the frames given to an Analyzer.
struct MixStats {
  double loudness = 0;        // integrated, LUFS (-inf for silence)
  double loudness_range = 0;  // LU
  double true_peak = 0;       // dBTP
  double sample_peak = 0;     // dBFS
  uint64_t clipped = 0;       // samples at full scale
  double correlation = 0;     // Pearson of left and right; NaN when a side is constant
  double low_correlation = 0;  // the same below 120 Hz
  double dc[2] = {};          // mean relative to RMS, dB, per channel
  double heard_seconds = 0;   // to the end of the last event and the tail after it
  double longest_silence = 0;  // seconds below -60 dBFS before that end
  double silence_at = 0;       // where that silence starts, seconds
  double seconds = 0;          // frames measured
};

// Measures a stereo stream in one pass, O(1) work and memory per frame (loudness range keeps a
// histogram, not the blocks).
class Analyzer {
 public:
  explicit Analyzer(uint32_t rate = kRate);
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Interleaved stereo, full scale at +-1.
  void Add(const float* interleaved, size_t frames);
  // `last_event_frame`: where the last event falls, counted from the first frame measured (0 for a
  // recording without events); the heard length runs at least to there.
  MixStats Finish(uint64_t last_event_frame);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// "2:31.4"
std::string MinutesSeconds(double seconds);
// Seconds from "83", "83.5", "1:23" or "1:23.5"; false for anything else or a negative time.
bool ParseTime(const std::string& text, double* seconds);

// Prints the figures, one "name: value" line each.
void PrintStats(const MixStats& stats);

// The targets of a finished tune; `length` < 0 leaves the length out. Prints one line per target
// with PASS or FAIL and returns whether every one passed.
bool CheckTargets(const MixStats& stats, double length);

// A spectrogram of a stereo stream (the mid signal), drawn as an indexed-colour PNG: time across,
// log frequency up (20 Hz to 20 kHz), level in colour from -120 to 0 dBFS. Keeps one column per
// hop, so a stream of any length fits.
class Spectrogram {
 public:
  // `expected_frames` sets the hop so that the picture is about `width` columns wide.
  Spectrogram(uint64_t expected_frames, int width, int height, uint32_t rate = kRate);
  ~Spectrogram();
  Spectrogram(const Spectrogram&) = delete;
  Spectrogram& operator=(const Spectrogram&) = delete;
  void Add(const float* interleaved, size_t frames);
  // Writes the picture into `file`, which the caller commits.
  bool WritePng(OutputFile* file, std::string* error);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The measuring options that render and stats share: --stats, --check, --length T, --png FILE.
struct MeasureOptions {
  bool stats = false;
  bool check = false;
  double length = -1;  // the heard length --check expects, seconds; < 0: none
  std::string png;
  // Takes the option `name` (its long name) with its value when it is one of these. Returns false
  // for any other option; a bad value sets *error.
  bool Take(const std::string& name, const std::string& value, std::string* error);
  bool any() const { return stats || check || !png.empty(); }
};

struct OptionGroup;
// The help of these options, as render and stats list them.
OptionGroup MeasureGroup();

// Runs the analyses that the options ask for over one stream, then reports them.
class Measurement {
 public:
  // `rate`: of the stream measured.
  Measurement(const MeasureOptions& options, uint64_t expected_frames, uint32_t rate = kRate);
  void Add(const float* interleaved, size_t frames);
  // With --png: draws the picture into `file` (not yet committed: the caller renames it into place
  // with the run's other outputs). False with *error set.
  bool WritePicture(OutputFile* file, std::string* error);
  // Prints the figures and the targets. Returns the exit code: 1 when a target failed.
  int Report(uint64_t last_event_frame);

 private:
  MeasureOptions options_;
  std::unique_ptr<Analyzer> analyzer_;
  std::unique_ptr<Spectrogram> spectrogram_;
};

int RunStats(const std::vector<std::string>& args);

// Writes an 8-bit indexed-colour PNG (stored deflate blocks: no compression library needed) into
// `file`. `palette` holds 3 bytes per colour, `pixels` one index per pixel, row by row.
bool WriteIndexedPng(OutputFile* file, int width, int height, const std::vector<uint8_t>& palette,
                     const std::vector<uint8_t>& pixels, std::string* error);

}  // namespace rn::rntune
