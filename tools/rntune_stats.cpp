// rntune: measuring a mix, the targets of a finished tune, and `rntune stats` for WAV files.
#include "rntune_stats.h"

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_options.h"
#include "rntune_output.h"

namespace rn::rntune {
namespace {

// -60 dBFS: below this a frame counts as silent.
constexpr double kSilence = 0.001;
// A sample at full scale in 16 bits: 32,767 of 32,768.
constexpr double kFullScale = 32767.0 / 32768.0;
// The cutoff of the low-band correlation, the 120 Hz that PrintStats names.
constexpr double kLowHz = 120.0;

// Zero gives -inf, so a silent signal's peaks print as -inf.
double Decibels(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -INFINITY; }

// Butterworth low pass (RBJ, Q = 1/sqrt 2), in double: at 120 Hz of 44.1 kHz the poles sit close
// to 1, where float coefficients lose the response.
struct LowPass {
  // Coefficients with a0 divided out, plus the two state words of the transposed direct form II
  // that Process runs.
  double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
  LowPass(double hz, double rate) {
    // alpha = sin w / (2Q) with Q = 1/sqrt 2; at 120 Hz of 44.1 kHz, w is about 0.0171 rad.
    const double w = 2 * M_PI * hz / rate, cw = std::cos(w), alpha = std::sin(w) / (2 * M_SQRT1_2);
    const double a0 = 1 + alpha;
    b0 = b2 = (1 - cw) / 2 / a0;
    b1 = (1 - cw) / a0;
    a1 = -2 * cw / a0;
    a2 = (1 - alpha) / a0;
  }
  double Process(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// Pearson correlation from running sums; NaN when a side does not vary.
struct Correlation {
  // Sums of left, right, their squares and their product; the count n comes from the caller in
  // Value.
  double l = 0, r = 0, ll = 0, rr = 0, lr = 0;
  void Add(double a, double b) {
    l += a;
    r += b;
    ll += a * a;
    rr += b * b;
    lr += a * b;
  }
  // Covariance and variances come from E[xy] - E[x]E[y]; the clamp keeps rounding from pushing the
  // ratio past +-1, and the 1e-20 bound turns a constant side, such as a silent channel, into NaN.
  double Value(double n) const {
    if (n <= 0) return NAN;
    const double cov = lr / n - (l / n) * (r / n);
    const double vl = ll / n - (l / n) * (l / n), vr = rr / n - (r / n) * (r / n);
    if (!(vl > 1e-20 && vr > 1e-20)) return NAN;
    return std::clamp(cov / std::sqrt(vl * vr), -1.0, 1.0);
  }
};

// The waveform between the samples, as a 4x oversampling converter draws it: a 49-tap windowed
// sinc (Hann) split into four phases; phase 0 is the samples themselves, the other three have
// 12 taps each. Filtered tap by tap over a block, so the loops run on whole vectors.
class TruePeak {
 public:
  // Of the 49 taps, those with j % 4 == 0 are sinc zeros or the centre 1, the samples themselves;
  // each other phase p takes j = 4i + p + 1 for i from 0 to 11.
  static constexpr int kTaps = 12;
  TruePeak() {
    for (int j = 0; j < 49; ++j) {
      const double m = j - 24.0, x = m * M_PI / 4;
      const double c = (m == 0 ? 1.0 : std::sin(x) / x) * 0.5 * (1 - std::cos(2 * M_PI * j / 48));
      if (j % 4 != 0) coefficients_[j % 4 - 1][j / 4] = float(c);
    }
  }
  // Each side runs on its own in blocks of up to 1024 frames; the kTaps - 1 samples of history
  // carry over between blocks and calls, so the result does not depend on how the stream is split.
  void Add(const float* interleaved, size_t frames) {
    constexpr size_t kBlock = 1024;
    for (size_t at = 0; at < frames; at += kBlock) {
      const size_t n = std::min(kBlock, frames - at);
      for (int side = 0; side < 2; ++side) {
        float* x = signal_[side];  // kTaps - 1 samples of history, then the block
        for (size_t i = 0; i < n; ++i) x[kTaps - 1 + i] = interleaved[2 * (at + i) + size_t(side)];
        // The largest square, in lanes of 8: a reduction the compiler turns into vector maxima.
        float top[8] = {};
        // Comparing squares avoids fabs; the square root is taken once per lane at the end.
        auto take = [&top](const float* v, size_t count) {
          for (size_t i = 0; i < count; ++i) top[i % 8] = std::max(top[i % 8], v[i] * v[i]);
        };
        // Phase 0: the samples themselves.
        take(x + kTaps - 1, n);
        for (const auto& c : coefficients_) {
          float y[kBlock] = {};
          for (int k = 0; k < kTaps; ++k) {
            // Tap k reads k samples back, from[i] = x[kTaps - 1 + i - k], so the first outputs of
            // a block reach into the carried history.
            const float* __restrict from = x + kTaps - 1 - k;
            for (size_t i = 0; i < n; ++i) y[i] += c[k] * from[i];
          }
          take(y, n);
        }
        for (float t : top) peak_ = std::max(peak_, std::sqrt(t));
        // The block's last kTaps - 1 samples sit at x[n .. n + kTaps - 2], because the block
        // starts at offset kTaps - 1; they become the next block's history.
        std::copy(x + n, x + n + kTaps - 1, x);
      }
    }
  }
  double peak() const { return peak_; }

 private:
  float coefficients_[3][kTaps] = {};
  float signal_[2][kTaps - 1 + 1024] = {};
  // A linear amplitude; Finish converts it to dB.
  float peak_ = 0;
};

}  // namespace

struct Analyzer::State {
  explicit State(uint32_t r) : rate(r) {}
  uint32_t rate;
  TruePeak true_peak;
  // Stays null if ebur128_init fails; every use checks it, and loudness then reads -inf.
  ebur128_state* meter = nullptr;
  double peak = 0;
  uint64_t clipped = 0;
  // full runs on the raw samples and low on the fourth-order filtered ones; both divide by the
  // same frame count in Finish.
  Correlation full, low;
  // Fourth order below kLowHz: two sections per side.
  LowPass low_l[2] = {LowPass(kLowHz, rate), LowPass(kLowHz, rate)},
          low_r[2] = {LowPass(kLowHz, rate), LowPass(kLowHz, rate)};
  uint64_t frames = 0;
  // Silence: where the current run of silent frames began (or frames when the last was loud),
  // the longest run closed by a loud frame, and the end of the last loud frame.
  uint64_t run_start = 0, longest = 0, longest_at = 0, loud_end = 0;
};

// The histogram mode keeps the loudness range in a histogram, so memory stays constant however
// long the stream is.
Analyzer::Analyzer(uint32_t rate) : s_(std::make_unique<State>(rate)) {
  s_->meter = ebur128_init(2, rate,
                           EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
}

Analyzer::~Analyzer() {
  if (s_->meter) ebur128_destroy(&s_->meter);
}

void Analyzer::Add(const float* x, size_t frames) {
  State& s = *s_;
  if (s.meter) ebur128_add_frames_float(s.meter, x, frames);
  s.true_peak.Add(x, frames);
  for (size_t i = 0; i < frames; ++i) {
    const double l = x[2 * i], r = x[2 * i + 1];
    const double al = std::fabs(l), ar = std::fabs(r);
    const double top = std::max(al, ar);
    s.peak = std::max(s.peak, top);
    // Counts samples, not frames: a frame at full scale on both sides adds 2.
    s.clipped += (al >= kFullScale) + (ar >= kFullScale);
    s.full.Add(l, r);
    // Two cascaded second-order sections per side give the fourth order.
    s.low.Add(s.low_l[1].Process(s.low_l[0].Process(l)), s.low_r[1].Process(s.low_r[0].Process(r)));
    // The frame's index from the start of the stream, across all calls.
    const uint64_t f = s.frames + i;
    // A loud frame closes the silent run [run_start, f); if silence starts at 0 and the first loud
    // frame is 30000, longest becomes 30000 at 0, and back-to-back loud frames close runs of
    // length 0.
    if (top >= kSilence) {
      if (f - s.run_start > s.longest) {
        s.longest = f - s.run_start;
        s.longest_at = s.run_start;
      }
      s.run_start = f + 1;
      s.loud_end = f + 1;
    }
  }
  s.frames += frames;
}

MixStats Analyzer::Finish(uint64_t last_event_frame) {
  State& s = *s_;
  MixStats m;
  // Without a meter, loudness stays -inf and loudness_range 0.
  m.loudness = -INFINITY;
  if (s.meter) {
    ebur128_loudness_global(s.meter, &m.loudness);
    ebur128_loudness_range(s.meter, &m.loudness_range);
  }
  m.true_peak = Decibels(s.true_peak.peak());
  m.sample_peak = Decibels(s.peak);
  m.clipped = s.clipped;
  const double n = double(s.frames);
  m.correlation = s.full.Value(n);
  m.low_correlation = s.low.Value(n);
  // dc reuses full's sums: a mean of 0.01 with an RMS of 0.1 gives -20 dB, which PrintStats shows
  // as 20 dB below RMS.
  const double sums[2] = {s.full.l, s.full.r}, squares[2] = {s.full.ll, s.full.rr};
  for (int c = 0; c < 2; ++c) {
    const double mean = n > 0 ? sums[c] / n : 0, rms = n > 0 ? std::sqrt(squares[c] / n) : 0;
    m.dc[c] = rms > 0 ? Decibels(std::fabs(mean) / rms) : -INFINITY;
  }
  // With last_event_frame 0, as for a file, the end is the last loud frame.
  const uint64_t end = std::max(last_event_frame, s.loud_end);
  uint64_t longest = s.longest, longest_at = s.longest_at;
  // The quiet stretch after the last loud frame counts up to the end: a last event after it.
  if (end > s.loud_end && end - s.loud_end > longest) {
    // With the loud part ending at 10 s and the last event at 13 s, the 3 s tail counts when it
    // beats every closed run.
    longest = end - s.loud_end;
    longest_at = s.loud_end;
  }
  m.heard_seconds = double(end) / s.rate;
  m.longest_silence = double(longest) / s.rate;
  m.silence_at = double(longest_at) / s.rate;
  m.seconds = n / s.rate;
  return m;
}

// Rounds to tenths before splitting, so 59.96 s gives 600 tenths and prints 1:00.0, not 0:60.0;
// negative times print as 0:00.0.
std::string MinutesSeconds(double seconds) {
  if (!std::isfinite(seconds)) return "-";
  // In doubles: a --length past what a long holds (99999999999999999999) prints as well.
  const double tenths = std::round(std::max(0.0, seconds) * 10);
  // Bounds the number of minute digits, so the text fits its 64 bytes.
  if (tenths >= 1e30) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f:%02d.%d", std::floor(tenths / 600), int(std::fmod(tenths, 600)) / 10,
                int(std::fmod(tenths, 10)));
  return text;
}

// After a colon the seconds need two leading digits and must stay below 60, so 1:05.5 passes while
// 1:5 and 1:60 fail; without a colon the whole text is one strtod number.
bool ParseTime(const std::string& text, double* seconds) {
  const size_t colon = text.find(':');
  const std::string tail = colon == std::string::npos ? text : text.substr(colon + 1);
  char* end = nullptr;
  double minutes = 0;
  if (colon != std::string::npos) {
    const std::string head = text.substr(0, colon);
    // Digits only, so a sign or space before the colon fails.
    if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return false;
    minutes = std::strtod(head.c_str(), nullptr);
    if (tail.size() < 2 || !std::isdigit(static_cast<unsigned char>(tail[0])) ||
        !std::isdigit(static_cast<unsigned char>(tail[1])))
      return false;
  }
  // A leading digit or dot rules out signs, spaces and the words strtod would take for infinity or
  // NaN.
  if (tail.empty() || !(std::isdigit(static_cast<unsigned char>(tail[0])) || tail[0] == '.')) return false;
  const double s = std::strtod(tail.c_str(), &end);
  // strtod has to use the whole tail, and !(s >= 0) also rejects NaN.
  if (*end != 0 || !(s >= 0) || (colon != std::string::npos && s >= 60)) return false;
  *seconds = minutes * 60 + s;
  // *seconds is written before this test, so a huge minute count that overflows to infinity still
  // returns false.
  return std::isfinite(*seconds);
}

// A NaN correlation prints as nan; dc is negated, so the lines read as positive dB below RMS.
void PrintStats(const MixStats& m) {
  std::printf("sample peak: %.2f dBFS\n", m.sample_peak);
  std::printf("true peak: %.2f dBTP\n", m.true_peak);
  std::printf("clipped samples: %" PRIu64 "\n", m.clipped);
  std::printf("integrated loudness: %.1f LUFS\n", m.loudness);
  std::printf("loudness range: %.1f LU\n", m.loudness_range);
  std::printf("correlation: %.3f\n", m.correlation);
  std::printf("correlation below 120 Hz: %.3f\n", m.low_correlation);
  std::printf("DC left: %.1f dB below RMS\n", -m.dc[0]);
  std::printf("DC right: %.1f dB below RMS\n", -m.dc[1]);
  std::printf("heard length: %s (%.2f s)\n", MinutesSeconds(m.heard_seconds).c_str(), m.heard_seconds);
  std::printf("longest silence: %.2f s from %s\n", m.longest_silence, MinutesSeconds(m.silence_at).c_str());
}

// Every line prints even after a failure, because all is combined rather than returned early; NaN
// figures fail their comparisons, for instance heard 151.5 s against 150 passes with 1.5 <= 2.
bool CheckTargets(const MixStats& m, double length) {
  bool all = true;
  auto line = [&](bool pass, const std::string& what) {
    std::printf("%s  %s\n", pass ? "PASS" : "FAIL", what.c_str());
    all = all && pass;
  };
  // snprintf cuts a longer line at 159 characters.
  char text[160];
  if (length >= 0) {
    std::snprintf(text, sizeof text, "length %s (target %s +-2 s)", MinutesSeconds(m.heard_seconds).c_str(),
                  MinutesSeconds(length).c_str());
    line(std::fabs(m.heard_seconds - length) <= 2.0, text);
  }
  std::snprintf(text, sizeof text, "loudness %.1f LUFS (target -14 +-2)", m.loudness);
  line(std::fabs(m.loudness + 14) <= 2, text);
  std::snprintf(text, sizeof text, "true peak %.2f dBTP (target at most -1)", m.true_peak);
  line(m.true_peak <= -1.0, text);
  std::snprintf(text, sizeof text, "clipped samples %" PRIu64 " (target none)", m.clipped);
  line(m.clipped == 0, text);
  std::snprintf(text, sizeof text, "loudness range %.1f LU (target at least 4)", m.loudness_range);
  line(m.loudness_range >= 4, text);
  std::snprintf(text, sizeof text, "correlation %.3f (target 0.2 to 0.85)", m.correlation);
  line(m.correlation >= 0.2 && m.correlation <= 0.85, text);
  std::snprintf(text, sizeof text, "longest silence %.2f s from %s (target at most 1 s before the end)",
                m.longest_silence, MinutesSeconds(m.silence_at).c_str());
  line(m.longest_silence <= 1.0, text);
  return all;
}

// True for all four names even when the value is bad, so a bad value shows only in *error.
bool MeasureOptions::Take(const std::string& name, const std::string& value, std::string* error) {
  if (name == "stats") {
    stats = true;
  } else if (name == "check") {
    check = true;
  } else if (name == "png") {
    png = value;
  } else if (name == "length") {
    if (!ParseTime(value, &length)) *error = "--length takes a time such as 2:30 or 150";
  } else {
    return false;
  }
  return true;
}

OptionGroup MeasureGroup() {
  return {"Figures",
          {{"stats", 0, nullptr, "print the figures: peaks, loudness, correlation, DC, heard length, silences"},
           {"check", 0, nullptr, "test the figures against a finished tune's targets (exit 1 when one fails)"},
           {"length", 0, "T", "with --check: the heard length to expect, m:ss or seconds"},
           {"png", 0, "FILE", "draw a spectrogram into FILE"}}};
}

// True without --png, so callers can call it either way.
bool Measurement::WritePicture(OutputFile* file, std::string* error) {
  return !spectrogram_ || spectrogram_->WritePng(file, error);
}

// With only --png there is no analyzer and nothing to report; the figures print before the PASS
// and FAIL lines.
int Measurement::Report(uint64_t last_event_frame) {
  if (!analyzer_) return kExitFine;
  const MixStats stats = analyzer_->Finish(last_event_frame);
  if (options_.stats) PrintStats(stats);
  if (options_.check && !CheckTargets(stats, options_.length)) return kExitBroken;
  return kExitFine;
}

// The picture is fixed at 1200 by 480; an expected_frames of 0 gives the minimum hop of 256, and
// the width then follows the stream.
Measurement::Measurement(const MeasureOptions& options, uint64_t expected_frames, uint32_t rate)
    : options_(options) {
  if (options.stats || options.check) analyzer_ = std::make_unique<Analyzer>(rate);
  if (!options.png.empty()) spectrogram_ = std::make_unique<Spectrogram>(expected_frames, 1200, 480, rate);
}

void Measurement::Add(const float* interleaved, size_t frames) {
  if (analyzer_) analyzer_->Add(interleaved, frames);
  if (spectrogram_) spectrogram_->Add(interleaved, frames);
}

int RunStats(const std::vector<std::string>& args) {
  const CommandLine line = {
      "stats", "AUDIO",
      "The figures of --stats, the targets of --check and the picture of --png for an audio file that\n"
      "libsndfile reads (WAV, FLAC, Ogg ...), at any rate: a mono file counts as both sides, a file of\n"
      "more channels by its first two. The heard length counts no events.",
      {MeasureGroup()}};
  MeasureOptions options;
  std::vector<std::string> operands;
  const int parsed = ParseCommandLine(
      line, args,
      [&](const std::string& name, const std::string& value) {
        std::string error;
        // Take's bool is dropped; the parser sees only the error text, which stays empty when the
        // value is accepted.
        options.Take(name, value, &error);
        return error;
      },
      &operands);
  // A non-negative result is the exit code to stop with; a negative one means go on.
  if (parsed >= 0) return parsed;
  if (const int wrong = OneOperand("stats", "AUDIO file", operands); wrong >= 0) return wrong;
  const std::string input = operands[0];
  // With neither --check nor --png, --stats is implied, so a bare run prints the figures.
  if (!options.check && options.png.empty()) options.stats = true;
  OutputFile png;
  std::string error;
  if (!options.png.empty()) {
    // Checked before the output file is opened.
    if (const int code = RefuseInputsAsOutputs("stats", {input}, {options.png}); code >= 0) return code;
    if (!png.Open(options.png, &error)) {
      Complain(error);
      return kExitUsage;
    }
  }
  SF_INFO info{};
  // "-" reads standard input; SF_FALSE tells libsndfile not to close descriptor 0 in sf_close.
  SNDFILE* file = input == "-" ? sf_open_fd(0, SFM_READ, &info, SF_FALSE) : sf_open(input.c_str(), SFM_READ, &info);
  if (!file) {
    // With a null handle, sf_strerror reports why the last open failed.
    Complain("cannot read " + input + ": " + sf_strerror(nullptr));
    return kExitUsage;
  }
  const int channels = info.channels;
  if (channels < 1 || info.samplerate < 1) {
    sf_close(file);
    Complain("cannot read " + input + ": no channels or no rate");
    return kExitUsage;
  }
  if (channels > 2) Complain("stats: " + input + " has " + std::to_string(channels) + " channels; measuring the first two");
  // A frame count that is not positive becomes 0.
  Measurement measurement(options, info.frames > 0 ? uint64_t(info.frames) : 0, uint32_t(info.samplerate));
  constexpr sf_count_t kFrames = 4096;
  std::vector<float> chunk(size_t(kFrames) * size_t(channels)), stereo(2 * size_t(kFrames));
  sf_count_t got = 0;
  while ((got = sf_readf_float(file, chunk.data(), kFrames)) > 0) {
    // Mono as both sides; of more channels, the first two (front left and right).
    for (sf_count_t i = 0; i < got; ++i) {
      const float* frame = chunk.data() + size_t(i) * size_t(channels);
      stereo[2 * size_t(i)] = frame[0];
      // A mono file feeds channel 0 to both sides.
      stereo[2 * size_t(i) + 1] = frame[channels > 1 ? 1 : 0];
    }
    measurement.Add(stereo.data(), size_t(got));
  }
  sf_close(file);
  // Commit runs only after the picture is written.
  if (!options.png.empty() && (!measurement.WritePicture(&png, &error) || !png.Commit(&error))) {
    Complain(error);
    return kExitUsage;
  }
  // A file has no events, so the heard length ends at the last loud frame.
  return measurement.Report(0);
}

}  // namespace rn::rntune
