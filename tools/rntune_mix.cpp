// rntune mix: renders a tune as rntune render does and shows its mix: octave balance against a
// corridor, the sub, each channel at its own hits, the singer against the band, left/right by
// section, and a section table. --across compares the scores of several tunes instead.
#include "rntune_mix.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rntune_options.h"
#include "rntune_output.h"
#include "rntune_stats.h"
#include "synth/dsp.h"
#include "synth/engine.h"
#include "synth/player.h"
#include "tune/summary.h"

namespace rn::rntune {
namespace {

using mix::Score;

constexpr uint32_t kChunk = 4410;
// The render runs past the last event until this much silence, at most this long (as render).
constexpr uint64_t kSilentTail = kRate;
constexpr uint64_t kMaxTailFrames = 60 * uint64_t(kRate);
constexpr double kLongestTune = 1800.0;

constexpr uint32_t kHop = 441;  // 10 ms: the grain of every level over time
constexpr int kHitHops = 5;     // a hit is measured over 50 ms from its onset
constexpr size_t kFft = 32768;  // 1.3 Hz a bin: a 41 Hz bass must not leak below 40 Hz
constexpr size_t kFftHop = kFft / 2;
constexpr int kSectionBars = 8;
constexpr int kStems = 17;  // 16 channels and the effects' return
constexpr int kSinger = tune::kSpeechChannelIndex;

// Octave bands by their nominal centres, and the corridor of a balanced mix: each band's share of
// the whole mix in dB (docs/mixing.md says where the numbers come from).
constexpr int kBands = 10;
constexpr double kCentre[kBands] = {31.25, 62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr const char* kBandName[kBands] = {"31.5 Hz", "63 Hz", "125 Hz", "250 Hz", "500 Hz",
                                           "1 kHz",   "2 kHz", "4 kHz",  "8 kHz",  "16 kHz"};
struct Range {
  double min, max;
};
constexpr Range kCorridor[kBands] = {{-24, -9}, {-11, -3}, {-11, -3}, {-14, -6}, {-16, -8},
                                     {-18, -10}, {-21, -12}, {-24, -14}, {-28, -16}, {-40, -22}};
constexpr int k1k = 5, k4k = 7, k8k = 8;
constexpr Range kTopTarget = {-9, -2};      // 4 kHz octave minus 1 kHz octave, dB
constexpr Range kSlopeTarget = {-4.5, -1};  // 1-8 kHz, dB an octave
constexpr double kSub40Most = 4, kSub60Most = 25;  // percent of the whole
constexpr double kHitLeast = -6;    // kick, snare, clap, rim: median level at their hits
constexpr double kSingerLeast = 0;  // the singer against the band, 300 Hz - 3 kHz
constexpr double kLeanMost = 3;     // left/right, dB a section
// The singer counts as sounding in a 10 ms hop above both of these.
constexpr double kSingerGateBelowPeak = 40;  // dB under its loudest hop
constexpr double kSingerGateFloor = -70;     // dBFS

int Usage(const std::string& why) { return UsageError("mix", why); }

double Db(double ratio) { return ratio > 0 ? 10 * std::log10(ratio) : -INFINITY; }

// A biquad in doubles, set from its coefficients (a0 = 1).
struct Filter {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  double Process(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// BS.1770's K-weighting at 44.1 kHz: the head's shelf, then the high pass (the analogue
// prototypes' constants, as libebur128 derives them for any rate).
void KWeighting(Filter* shelf, Filter* high_pass) {
  const double rate = kRate;
  double f0 = 1681.974450955533, g = 3.999843853973347, q = 0.7071752369554196;
  double k = std::tan(M_PI * f0 / rate);
  const double vh = std::pow(10.0, g / 20.0), vb = std::pow(vh, 0.4996667741545416);
  double a0 = 1.0 + k / q + k * k;
  *shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
            2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  f0 = 38.13547087602444;
  q = 0.5003270373238773;
  k = std::tan(M_PI * f0 / rate);
  a0 = 1.0 + k / q + k * k;
  *high_pass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

// In-place radix-2 FFT of a fixed size.
class Fft {
 public:
  explicit Fft(size_t n) : n_(n), twiddle_(n / 2), order_(n) {
    for (size_t i = 0; i < n / 2; ++i) twiddle_[i] = std::polar(1.0, -2 * M_PI * double(i) / double(n));
    int bits = 0;
    while ((size_t(1) << bits) < n) ++bits;
    for (size_t i = 0; i < n; ++i) {
      size_t r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      order_[i] = r;
    }
  }
  void Run(std::vector<std::complex<double>>* data) const {
    auto& x = *data;
    for (size_t i = 0; i < n_; ++i)
      if (i < order_[i]) std::swap(x[i], x[order_[i]]);
    for (size_t len = 2; len <= n_; len <<= 1) {
      const size_t step = n_ / len;
      for (size_t i = 0; i < n_; i += len) {
        for (size_t j = 0; j < len / 2; ++j) {
          const std::complex<double> t = twiddle_[j * step] * x[i + j + len / 2];
          x[i + j + len / 2] = x[i + j] - t;
          x[i + j] += t;
        }
      }
    }
  }

 private:
  size_t n_;
  std::vector<std::complex<double>> twiddle_;
  std::vector<size_t> order_;
};

// One analysis window of the mix: energy by octave band, below 40 and 60 Hz, in all, and the
// frequency-weighted sum for the centroid.
struct Spectrum {
  uint64_t centre = 0;  // output frame
  double band[kBands] = {};
  double below40 = 0, below60 = 0, total = 0, hz_weighted = 0;
  Spectrum& operator+=(const Spectrum& o) {
    for (int b = 0; b < kBands; ++b) band[b] += o.band[b];
    below40 += o.below40, below60 += o.below60, total += o.total, hz_weighted += o.hz_weighted;
    return *this;
  }
};

// 10 ms of the mix that leaves the player.
struct MixHop {
  float left = 0, right = 0, k_weighted = 0;  // energies
};

// Listens to the mix as it leaves the player: 10 ms energies (sides and K-weighted) and a
// spectrum every 0.37 s (Hann windows of 32768 frames, half overlapping). Left and right go through
// one complex FFT as its real and imaginary parts.
class MixListener {
 public:
  MixListener() : fft_(kFft), window_(kFft), buffer_(kFft) {
    for (size_t i = 0; i < kFft; ++i) window_[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(kFft));
    for (int side = 0; side < 2; ++side) KWeighting(&shelf_[side], &high_pass_[side]);
  }
  void Add(const float* x, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const double l = x[2 * i], r = x[2 * i + 1];
      const size_t hop = size_t(frames_ / kHop);
      if (hop >= hops.size()) hops.resize(hop + 1);
      MixHop& h = hops[hop];
      h.left += float(l * l);
      h.right += float(r * r);
      const double kl = high_pass_[0].Process(shelf_[0].Process(l));
      const double kr = high_pass_[1].Process(shelf_[1].Process(r));
      h.k_weighted += float(kl * kl + kr * kr);
      pending_l_.push_back(float(l));
      pending_r_.push_back(float(r));
      ++frames_;
      if (pending_l_.size() == kFft) Analyse();
    }
  }

  std::vector<MixHop> hops;
  std::vector<Spectrum> spectra;

 private:
  void Analyse() {
    for (size_t i = 0; i < kFft; ++i) buffer_[i] = {pending_l_[i] * window_[i], pending_r_[i] * window_[i]};
    fft_.Run(&buffer_);
    Spectrum s;
    s.centre = frames_ - kFft / 2;
    for (size_t k = 1; k < kFft / 2; ++k) {
      // |L|^2 + |R|^2 from the spectrum of l + i r.
      const double p = 0.5 * (std::norm(buffer_[k]) + std::norm(buffer_[kFft - k]));
      const double hz = double(k) * kRate / double(kFft);
      s.total += p;
      s.hz_weighted += p * hz;
      if (hz < 40) s.below40 += p;
      if (hz < 60) s.below60 += p;
      const int b = int(std::floor(std::log2(hz / kCentre[0]) + 0.5));
      if (b >= 0 && b < kBands) s.band[b] += p;
    }
    spectra.push_back(s);
    pending_l_.erase(pending_l_.begin(), pending_l_.begin() + kFftHop);
    pending_r_.erase(pending_r_.begin(), pending_r_.begin() + kFftHop);
  }

  Fft fft_;
  std::vector<double> window_;
  std::vector<std::complex<double>> buffer_;
  std::vector<float> pending_l_, pending_r_;
  Filter shelf_[2], high_pass_[2];
  uint64_t frames_ = 0;
};

// 10 ms of the engine's bus, stem by stem.
struct BusHop {
  float stem[kStems] = {};
  float bus = 0;  // all stems together
  float singer_band = 0, rest_band = 0;  // 300 Hz - 3 kHz: the singer, the bus without it
};

// Hears the bus through the engine's mix tap, before the master (cuts, gain, compressor and
// limiter act on the whole bus and leave the channels' shares of it as they are).
class BusListener final : public synth::MixTap {
 public:
  explicit BusListener(bool singer) : with_singer_(singer) {
    for (int i = 0; i < 2; ++i) {
      for (synth::Biquad* f : {&singer_cut_[2 * i], &rest_cut_[2 * i]}) f->SetHighPass(300, 0.7071f);
      for (synth::Biquad* f : {&singer_cut_[2 * i + 1], &rest_cut_[2 * i + 1]}) f->SetLowPass(3000, 0.7071f);
    }
  }
  void BeginBlock(int n) override {
    Flush();
    n_ = n;
    std::fill(sum_, sum_ + 2 * n, 0.0f);
    std::fill(singer_, singer_ + 2 * n, 0.0f);
  }
  void ChannelOut(int channel, const float* left, const float* right, int n) override {
    Take(channel, left, right, n);
    if (channel == kSinger) {
      std::copy(left, left + n, singer_);
      std::copy(right, right + n, singer_ + n);
    }
  }
  void EffectsOut(const float* left, const float* right, int n) override { Take(kStems - 1, left, right, n); }
  void Flush() {
    for (int i = 0; i < n_; ++i) {
      BusHop& h = HopAt(frame_ + uint64_t(i));
      const float l = sum_[i], r = sum_[n_ + i];
      h.bus += l * l + r * r;
      if (!with_singer_) continue;
      float s = 0.5f * (singer_[i] + singer_[n_ + i]), rest = 0.5f * (l + r) - s;
      for (synth::Biquad& f : singer_cut_) s = f.Process(s);
      for (synth::Biquad& f : rest_cut_) rest = f.Process(rest);
      h.singer_band += s * s;
      h.rest_band += rest * rest;
    }
    frame_ += uint64_t(n_);
    n_ = 0;
  }

  std::vector<BusHop> hops;

 private:
  BusHop& HopAt(uint64_t frame) {
    const size_t hop = size_t(frame / kHop);
    if (hop >= hops.size()) hops.resize(hop + 1);
    return hops[hop];
  }
  void Take(int stem, const float* left, const float* right, int n) {
    for (int i = 0; i < n; ++i) {
      HopAt(frame_ + uint64_t(i)).stem[stem] += left[i] * left[i] + right[i] * right[i];
      sum_[i] += left[i];
      sum_[n_ + i] += right[i];
    }
  }

  bool with_singer_;
  int n_ = 0;
  uint64_t frame_ = 0;
  // The block's bus and the singer's share, left half then right half.
  float sum_[2 * synth::kBlockFrames] = {}, singer_[2 * synth::kBlockFrames] = {};
  synth::Biquad singer_cut_[4], rest_cut_[4];
};

struct Options {
  std::vector<std::string> files, include_dirs;
  bool across = false, check = false;
  double from = 0, to = -1;
};

int ParseOptions(const std::vector<std::string>& args, Options* o) {
  const CommandLine line = {
      "mix", "FILE | --across FILE...",
      "Show a mix: octave balance against a corridor, sub, each channel at its hits, the singer against\n"
      "the band, left/right and sections (docs/mixing.md). FILE: a block or a .rtune source.",
      {{"What to show",
        {{"from", 0, "T", "analyse from time T (seconds or m:ss); the tune still plays from its start"},
         {"to", 0, "T", "analyse up to time T"},
         {"check", 0, nullptr, "exit 1 when a target fails"},
         {"across", 0, nullptr, "list the chord progressions and drum bars that two or more tunes share"}}},
       IncludeGroup()}};
  const auto take = [&](const std::string& name, const std::string& value) -> std::string {
    if (name == "include") {
      o->include_dirs.push_back(value);
    } else if (name == "from" || name == "to") {
      double t = 0;
      if (!ParseTime(value, &t) || t > kLongestTune) return "--" + name + " takes a time in seconds or m:ss, such as 95 or 1:35.5";
      (name == "from" ? o->from : o->to) = t;
    } else if (name == "across") {
      o->across = true;
    } else if (name == "check") {
      o->check = true;
    }
    return "";
  };
  if (const int code = ParseCommandLine(line, args, take, &o->files); code >= 0) return code;
  if (o->files.empty()) return Usage("no FILE given");
  if (o->across) {
    if (o->files.size() < 2) return Usage("--across compares two or more FILEs");
    if (o->check || o->from > 0 || o->to >= 0) return Usage("--across takes no --check, --from or --to");
    return -1;
  }
  if (o->files.size() > 1) return Usage("one FILE only (--across compares several)");
  if (o->to >= 0 && o->to <= o->from) return Usage("--to must come after --from");
  return -1;
}

// What the report needs besides the listeners.
struct Analysis {
  uint64_t from = 0, to = 0;  // the analysed frames
  uint64_t last_event = 0;
  uint64_t rendered = 0;
};

// Targets that failed, for the closing line and --check.
struct Verdicts {
  int checked = 0, failed = 0;
  const char* Mark(bool pass) {
    ++checked;
    if (!pass) ++failed;
    return pass ? "PASS" : "FAIL";
  }
};

std::string Time(uint64_t frame) { return MinutesSeconds(double(frame) / kRate); }

// A hop lies in [from, to) when its first frame does.
bool InRange(size_t hop, const Analysis& a) {
  const uint64_t f = uint64_t(hop) * kHop;
  return f >= a.from && f < a.to;
}

Spectrum SumSpectra(const std::vector<Spectrum>& spectra, uint64_t from, uint64_t to) {
  Spectrum sum;
  for (const Spectrum& s : spectra)
    if (s.centre >= from && s.centre < to) sum += s;
  return sum;
}

double TopMinusMid(const Spectrum& s) { return Db(s.band[k4k] / s.band[k1k]); }

void ReportBalance(const Spectrum& s, Verdicts* v) {
  std::printf("\noctave balance (energy share of the whole mix, dB, against the corridor):\n");
  std::printf("  %-8s %7s  %s\n", "band", "share", "corridor");
  double share[kBands];
  for (int b = 0; b < kBands; ++b) {
    share[b] = Db(s.band[b] / s.total);
    const char* mark = share[b] < kCorridor[b].min ? "LOW" : share[b] > kCorridor[b].max ? "HIGH" : "";
    v->Mark(mark[0] == 0);
    std::printf("  %-8s %7.1f  %.0f..%.0f %s\n", kBandName[b], share[b], kCorridor[b].min, kCorridor[b].max, mark);
  }
  const double top = share[k4k] - share[k1k];
  std::printf("4k-1k: %.1f dB (target %.0f..%.0f) %s\n", top, kTopTarget.min, kTopTarget.max,
              v->Mark(top >= kTopTarget.min && top <= kTopTarget.max));
  // Least squares of the share over log2 of the centre, 1 to 8 kHz.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const int count = k8k - k1k + 1;
  for (int b = k1k; b <= k8k; ++b) {
    const double x = b - k1k, y = share[b];
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
  std::printf("slope 1-8 kHz: %.1f dB/octave (target %.1f..%.1f) %s\n", slope, kSlopeTarget.min, kSlopeTarget.max,
              v->Mark(std::isfinite(slope) && slope >= kSlopeTarget.min && slope <= kSlopeTarget.max));
  std::printf("centroid: %.0f Hz\n", s.total > 0 ? s.hz_weighted / s.total : 0.0);
  const double below40 = 100 * s.below40 / s.total, below60 = 100 * s.below60 / s.total;
  std::printf("below 40 Hz: %.1f %% (target at most %.0f %%) %s\n", below40, kSub40Most,
              v->Mark(below40 <= kSub40Most));
  std::printf("below 60 Hz: %.1f %% (target at most %.0f %%) %s\n", below60, kSub60Most,
              v->Mark(below60 <= kSub60Most));
}

// Kick, snare, clap and rim are heard at their hits or not at all.
bool IsBackbeat(const std::string& name) {
  for (const char* word : {"kick", "snare", "clap", "rim"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * double(values.size() - 1);
  const size_t lo = size_t(std::floor(at)), hi = size_t(std::ceil(at));
  return values[lo] + (values[hi] - values[lo]) * (at - double(lo));
}

void ReportHits(const Score& score, const BusListener& bus, const Analysis& a, Verdicts* v) {
  std::printf("\nchannels at their hits (the channel against the whole mix over %d ms from each onset, dB):\n",
              kHitHops * int(kHop) * 1000 / int(kRate));
  std::printf("  %-3s %-10s %6s %7s %14s\n", "ch", "name", "hits", "median", "loudest tenth");
  for (int c = 0; c < 16; ++c) {
    std::vector<double> levels;
    size_t last_hop = SIZE_MAX;
    for (const mix::Note& n : score.notes) {
      if (n.channel != c || n.on_frame < a.from || n.on_frame >= a.to) continue;
      const size_t hop = size_t(n.on_frame / kHop);
      if (hop == last_hop) continue;  // a chord is one hit
      last_hop = hop;
      double mine = 0, all = 0;
      for (size_t h = hop; h < hop + kHitHops && h < bus.hops.size(); ++h) {
        mine += bus.hops[h].stem[c];
        all += bus.hops[h].bus;
      }
      if (all <= 1e-12 || mine <= 0) continue;  // nothing heard: a muted or silent note
      levels.push_back(Db(mine / all));
    }
    if (levels.empty()) continue;
    const std::string& name = score.channels[size_t(c)].name;
    const double median = Percentile(levels, 0.5);
    std::string mark;
    if (score.channels[size_t(c)].drums && IsBackbeat(name)) {
      char text[64];
      std::snprintf(text, sizeof text, "  (target at least %.0f) %s", kHitLeast, v->Mark(median >= kHitLeast));
      mark = text;
    }
    std::printf("  %-3d %-10s %6zu %7.1f %14.1f%s\n", c + 1, name.c_str(), levels.size(), median,
                Percentile(levels, 0.9), mark.c_str());
  }
}

void ReportSinger(const Score& score, const BusListener& bus, const Analysis& a, Verdicts* v) {
  if (!score.channels[kSinger].plays) {
    std::printf("\nsinger: none (channel 16 plays no note)\n");
    return;
  }
  double peak = 0;
  for (size_t h = 0; h < bus.hops.size(); ++h)
    if (InRange(h, a)) peak = std::max(peak, double(bus.hops[h].stem[kSinger]));
  const double gate = std::max(peak * std::pow(10.0, -kSingerGateBelowPeak / 10),
                               double(kHop) * 2 * std::pow(10.0, kSingerGateFloor / 10));
  double singer = 0, rest = 0;
  size_t sounding = 0, length = 0;
  const uint64_t end = std::min(a.to, std::max(a.last_event, a.from + 1));
  for (size_t h = 0; h < bus.hops.size(); ++h) {
    if (!InRange(h, a)) continue;
    if (uint64_t(h) * kHop < end) ++length;
    if (bus.hops[h].stem[kSinger] <= gate || peak <= 0) continue;
    ++sounding;
    singer += bus.hops[h].singer_band;
    rest += bus.hops[h].rest_band;
  }
  std::printf("\n");
  if (sounding == 0) {
    std::printf("singer: silent in the section analysed\n");
    return;
  }
  const double level = Db(singer / rest);
  std::printf("singer: %.1f dB against the band in 300 Hz-3 kHz while it sings (target at least %.0f) %s\n", level,
              kSingerLeast, v->Mark(level >= kSingerLeast));
  std::printf("singer sounds: %.0f %% of the tune (%s of %s)\n", 100.0 * double(sounding) / double(std::max<size_t>(length, 1)),
              MinutesSeconds(double(sounding) * kHop / kRate).c_str(),
              MinutesSeconds(double(length) * kHop / kRate).c_str());
}

struct Section {
  int first_bar = 0, last_bar = 0;  // from 1
  uint64_t from = 0, to = 0;        // frames
  double loudness = -INFINITY, top = NAN, centroid = 0, lean = 0;
  std::vector<int> channels;
};

std::vector<Section> CutSections(const Score& score, const MixListener& mixed, const Analysis& a) {
  std::vector<Section> sections;
  const auto& bars = score.bars;
  for (size_t first = 0; first < bars.size(); first += kSectionBars) {
    const size_t last = std::min(bars.size(), first + kSectionBars) - 1;
    Section s;
    s.first_bar = int(first) + 1;
    s.last_bar = int(last) + 1;
    s.from = std::max(bars[first].frame, a.from);
    s.to = std::min(score.FrameOf(bars[last].tick + bars[last].ticks), a.to);
    if (s.to <= s.from) continue;
    double k = 0, l = 0, r = 0;
    size_t hops = 0;
    for (size_t h = size_t(s.from / kHop); h < mixed.hops.size() && uint64_t(h) * kHop < s.to; ++h) {
      k += mixed.hops[h].k_weighted;
      l += mixed.hops[h].left;
      r += mixed.hops[h].right;
      ++hops;
    }
    // BS.1770 without its gates: the mean square of the K-weighted sides.
    if (hops > 0) s.loudness = -0.691 + Db(k / (double(hops) * kHop));
    s.lean = Db(l / r);
    const Spectrum spectrum = SumSpectra(mixed.spectra, s.from, s.to);
    if (spectrum.total > 0) {
      s.top = TopMinusMid(spectrum);
      s.centroid = spectrum.hz_weighted / spectrum.total;
    }
    for (int c = 0; c < 16; ++c) {
      for (const mix::Note& n : score.notes) {
        if (n.on_frame >= s.to) break;
        if (n.channel == c && n.off_frame > s.from) {
          s.channels.push_back(c);
          break;
        }
      }
    }
    sections.push_back(std::move(s));
  }
  return sections;
}

// Alike: the same channels, loudness within 1 dB, 4k-1k within 1.5 dB.
bool LooksAlike(const Section& a, const Section& b) {
  return a.channels == b.channels && std::fabs(a.loudness - b.loudness) <= 1.0 &&
         std::isfinite(a.top) && std::isfinite(b.top) && std::fabs(a.top - b.top) <= 1.5;
}

void ReportBalanceOverTime(const Score& score, const MixListener& mixed, const std::vector<Section>& sections,
                           const Analysis& a, Verdicts* v) {
  double l = 0, r = 0;
  for (size_t h = 0; h < mixed.hops.size(); ++h)
    if (InRange(h, a)) l += mixed.hops[h].left, r += mixed.hops[h].right;
  std::printf("\nleft/right: %+.1f dB over the whole (left minus right; a section over %.0f dB leans)\n", Db(l / r),
              kLeanMost);
  int leans = 0;
  for (const Section& s : sections) {
    if (!(std::fabs(s.lean) > kLeanMost)) continue;
    ++leans;
    std::printf("lean: %s bars %d-%d %.1f dB to the %s\n", Time(s.from).c_str(), s.first_bar, s.last_bar,
                std::fabs(s.lean), s.lean > 0 ? "left" : "right");
  }
  std::printf("leans: %d %s\n", leans, v->Mark(leans == 0));

  std::printf("\nsections (%d bars each; = looks like the one before: same channels, loudness within 1 dB, "
              "4k-1k within 1.5 dB):\n",
              kSectionBars);
  std::printf("  %-3s %-9s %-8s %6s %6s %9s %5s  %s\n", "#", "bars", "start", "LUFS", "4k-1k", "centroid", "L-R",
              "channels");
  int alike = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const bool same = i > 0 && LooksAlike(sections[i - 1], s);
    alike += same;
    std::string names;
    for (int c : s.channels) names += (names.empty() ? "" : " ") + score.channels[size_t(c)].name;
    char bars[32];
    std::snprintf(bars, sizeof bars, "%d-%d%s", s.first_bar, s.last_bar, same ? " =" : "");
    std::printf("  %-3zu %-9s %-8s %6.1f %6.1f %6.0f Hz %+5.1f  %s\n", i + 1, bars, Time(s.from).c_str(), s.loudness,
                s.top, s.centroid, s.lean, names.c_str());
  }
  std::printf("sections: %zu, %d like the one before\n", sections.size(), alike);
}

int RunOne(const Options& o) {
  LoadedBlock loaded;
  const std::string& path = o.files[0];
  if (const int code = LoadTune(path, o.include_dirs, &loaded); code >= 0) return code;
  Score score;
  std::string error;
  if (!mix::ReadScore(loaded, &score, &error)) {
    Complain(path + ": " + error);
    return kExitBroken;
  }
  const tune::Summary summary = tune::Summarize(loaded.block);
  if (summary.seconds > kLongestTune) {
    Complain("mix: " + path + " plays past " + MinutesSeconds(kLongestTune) + "; too long to analyse");
    return kExitUsage;
  }
  // The whole tune plays from its start, as render plays it, to --to or to its end and tail.
  const bool to_the_end = o.to < 0;
  const uint64_t limit = to_the_end ? summary.last_frame + kMaxTailFrames : uint64_t(std::llround(o.to * kRate));
  MixListener mixed;
  BusListener bus(score.channels[kSinger].plays);
  auto player = std::make_unique<synth::Player>();
  player->Load(loaded.block);
  player->Start();
  player->engine().SetMixTap(&bus, 0xFFFF);
  std::vector<float> out(2 * kChunk);
  uint64_t frames = 0, silent_run = 0;
  while (frames < limit) {
    if (to_the_end && player->ended() && silent_run >= kSilentTail) break;
    const uint32_t n = uint32_t(std::min<uint64_t>(kChunk, limit - frames));
    const bool was_ended = player->ended();
    player->Render(out.data(), n);
    bool silent = true;
    // 16 bits, as the file of a render holds them.
    for (uint32_t i = 0; i < 2 * n; ++i) {
      const long v = std::lrint(out[i] * 32767.0f);
      out[i] = float(v) * (1.0f / 32768.0f);
      if (v > 1 || v < -1) silent = false;
    }
    silent_run = was_ended && silent ? silent_run + n : 0;
    mixed.Add(out.data(), n);
    frames += n;
  }
  bus.Flush();
  Analysis a;
  a.rendered = frames;
  a.from = uint64_t(std::llround(o.from * kRate));
  a.to = frames;
  a.last_event = summary.last_frame;
  if (a.from >= a.to) {
    Complain("mix: the tune ends at " + Time(frames) + ", before --from");
    return kExitUsage;
  }
  const Spectrum whole = SumSpectra(mixed.spectra, a.from, a.to);
  std::printf("mix of %s: %s analysed (%s to %s), %.0f BPM, %d/%d, %zu bars\n", path.c_str(),
              Time(a.to - a.from).c_str(), Time(a.from).c_str(), Time(a.to).c_str(), score.first_bpm,
              score.bars.empty() ? 4 : score.bars[0].numerator, score.bars.empty() ? 4 : score.bars[0].denominator,
              score.bars.size());
  if (whole.total <= 0) {
    std::printf("the mix is silent: nothing to measure\n");
    return o.check ? kExitBroken : kExitFine;
  }
  Verdicts v;
  ReportBalance(whole, &v);
  ReportHits(score, bus, a, &v);
  ReportSinger(score, bus, a, &v);
  ReportBalanceOverTime(score, mixed, CutSections(score, mixed, a), a, &v);
  std::printf("\ntargets: %d of %d fail\n", v.failed, v.checked);
  return o.check && v.failed > 0 ? kExitBroken : kExitFine;
}

}  // namespace

int RunMix(const std::vector<std::string>& args) {
  Options o;
  if (const int code = ParseOptions(args, &o); code >= 0) return code;
  if (o.across) return mix::RunAcross(o.files, o.include_dirs);
  return RunOne(o);
}

}  // namespace rn::rntune
