// rntune render: plays a tune block through the synthesizer's own player into a 16-bit WAV file.
#include <ebur128.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rntune.h"
#include "synth/player.h"
#include "tune/checker.h"
#include "tune/summary.h"

namespace rn::rntune {
namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChunk = 4410;  // 100 ms
constexpr uint32_t kBytesPerFrame = 4;
// Without --seconds the render runs on after the last event until this much silence, or until
// this long after the last event when the sound does not die away (a note that is never released).
constexpr uint32_t kSilentTail = kRate;
constexpr uint64_t kMaxTailFrames = 60 * kRate;
// A render to the end takes a tune whose last event comes at most this late; a longer one needs
// --seconds, so that a small block cannot fill a disk by surprise.
constexpr double kRenderToEndCapSeconds = 1800.0;
// The WAV header counts the data and the whole file in 32 bits: the RIFF size is the data plus 36.
constexpr uint64_t kMaxWavFrames = (0xFFFFFFFFull - 36) / kBytesPerFrame;
const int kMaxWavSeconds = static_cast<int>(kMaxWavFrames / kRate);
// A bar for renders that keep the user waiting; quick ones print only their result.
constexpr auto kProgressAfter = std::chrono::seconds(2);
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

struct Options {
  std::string input, output;
  double seconds = -1;
  bool stats = false;
  bool force = false;
};

int Usage(const std::string& why) {
  Complain("render: " + why + " (see rntune render --help)");
  return kExitUsage;
}

int ParseOptions(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "--output") {
      if (++i == args.size()) return Usage("-o needs a file name");
      o->output = args[i];
    } else if (a == "--seconds") {
      if (++i == args.size()) return Usage("--seconds needs a number");
      char* end = nullptr;
      o->seconds = std::strtod(args[i].c_str(), &end);
      if (end == args[i].c_str() || *end != 0 || !(o->seconds >= 0) ||
          std::llround(o->seconds * kRate) > static_cast<long long>(kMaxWavFrames))
        return Usage("--seconds takes a number of seconds from 0 to " + std::to_string(kMaxWavSeconds) +
                     ": a WAV file holds no more (4 GiB of 44.1 kHz 16-bit stereo)");
    } else if (a == "--stats") {
      o->stats = true;
    } else if (a == "--force") {
      o->force = true;
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (o->input.empty()) {
      o->input = a;
    } else {
      return Usage("one FILE only");
    }
  }
  if (o->input.empty()) return Usage("no FILE given");
  if (o->output.empty()) return Usage("no output file given");
  return -1;
}

// A block that breaks a rule is not rendered unless asked for: each finding goes to stderr.
// Returns the exit code, or -1 to go on.
int RefuseBrokenBlock(const LoadedBlock& loaded, bool force) {
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  if (findings.empty()) return -1;
  for (const tune::Finding& f : findings) Complain(loaded.path + ": " + tune::FormatFinding(f));
  const std::string breaks = loaded.path + " breaks the format in " + std::to_string(findings.size()) +
                             (findings.size() == 1 ? " place" : " places");
  if (force) {
    Complain("render: " + breaks + "; rendering it anyway, as the disc would play it (--force)");
    return -1;
  }
  Complain("render: " + breaks + "; --force renders it anyway, as the disc would play it");
  return kExitBroken;
}

// SIGINT and SIGTERM end the render between two chunks, so that the file is closed with a header
// that counts what was written.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal) { g_stop_signal = signal; }

class StopSignals {
 public:
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {}, old_term_ {};
};

class ProgressBar {
 public:
  explicit ProgressBar(double total_seconds)
      : enabled_(isatty(STDERR_FILENO) != 0), total_(total_seconds),
        started_(std::chrono::steady_clock::now()), last_draw_(started_) {}

  void Update(double done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < kProgressAfter || now - last_draw_ < kProgressEvery) return;
    last_draw_ = now;
    drawn_ = true;
    Draw(done, std::max(total_, done));
  }
  // Fills the bar and ends its line, if it was shown at all.
  void Finish(double done) {
    if (!drawn_) return;
    Draw(done, done);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  static void Draw(double done, double total) {
    constexpr int kWidth = 40;
    const double share = total > 0 ? std::min(1.0, done / total) : 1.0;
    std::string bar(static_cast<size_t>(share * kWidth), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r[%s] %3d%% %7.1f s", bar.c_str(), static_cast<int>(share * 100), done);
    std::fflush(stderr);
  }

  bool enabled_;
  double total_;
  std::chrono::steady_clock::time_point started_, last_draw_;
  bool drawn_ = false;
};

struct Levels {
  int sample_peak = 0;
  uint64_t clipped = 0;
};

double Decibels(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -INFINITY; }

void PrintStats(const Levels& levels, ebur128_state* meter, double seconds, double wall) {
  double loudness = -INFINITY, true_peak = 0;
  ebur128_loudness_global(meter, &loudness);
  for (unsigned channel = 0; channel < 2; ++channel) {
    double peak = 0;
    if (ebur128_true_peak(meter, channel, &peak) == EBUR128_SUCCESS) true_peak = std::max(true_peak, peak);
  }
  std::printf("sample peak: %.2f dBFS\n", Decibels(levels.sample_peak / 32768.0));
  std::printf("true peak: %.2f dBTP\n", Decibels(true_peak));
  std::printf("clipped samples: %" PRIu64 "\n", levels.clipped);
  std::printf("integrated loudness: %.1f LUFS\n", loudness);
  std::printf("render speed: %.1fx real time\n", wall > 0 ? seconds / wall : INFINITY);
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

int RunRender(const std::vector<std::string>& args) {
  Options o;
  if (const int code = ParseOptions(args, &o); code >= 0) return code;
  LoadedBlock loaded;
  if (const int code = LoadBlock("render", {o.input}, &loaded); code >= 0) return code;
  if (const int code = RefuseBrokenBlock(loaded, o.force); code >= 0) return code;

  // The length: as asked, or to the last event and the tail after it.
  const bool to_the_end = o.seconds < 0;
  uint64_t limit_frames = to_the_end ? 0 : static_cast<uint64_t>(std::llround(o.seconds * kRate));
  double expected_seconds = o.seconds;
  if (to_the_end) {
    const tune::Summary summary = tune::Summarize(loaded.block);
    const double last_event = summary.seconds;
    if (last_event > kRenderToEndCapSeconds) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "render: %s plays %.1f s up to its last event; a render to the end stops short "
                    "of %.0f s: give --seconds N (up to %d) to render its first N seconds",
                    loaded.path.c_str(), last_event, kRenderToEndCapSeconds, kMaxWavSeconds);
      Complain(text);
      return kExitUsage;
    }
    expected_seconds = last_event + 1.0;
    limit_frames = summary.last_frame + kMaxTailFrames;
  }

  StopSignals stop_signals;
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(o.output.c_str(), SFM_WRITE, &info);
  if (!out) {
    Complain("cannot write " + o.output + ": " + sf_strerror(nullptr));
    return kExitUsage;
  }
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> meter(
      o.stats ? ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK) : nullptr,
      [](ebur128_state* s) { ebur128_destroy(&s); });

  auto player = std::make_unique<synth::Player>();
  player->Load(loaded.block);
  player->Start();

  std::vector<int16_t> pcm(2 * kChunk);
  uint64_t frames = 0, silent_run = 0;
  Levels levels;
  ProgressBar progress(expected_seconds);
  while (g_stop_signal == 0 && frames < limit_frames) {
    if (to_the_end && player->ended() && silent_run >= kSilentTail) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, limit_frames - frames));
    const bool was_ended = player->ended();
    player->Render(pcm.data(), n);
    bool silent = true;
    for (uint32_t i = 0; i < 2 * n; ++i) {
      const int v = std::abs(static_cast<int>(pcm[i]));
      levels.sample_peak = std::max(levels.sample_peak, v);
      if (v >= 32767) ++levels.clipped;
      if (v > 1) silent = false;
    }
    silent_run = (was_ended && silent) ? silent_run + n : 0;
    if (sf_writef_short(out, pcm.data(), n) != static_cast<sf_count_t>(n)) {
      Complain("cannot write " + o.output + ": " + sf_strerror(out));
      sf_close(out);
      return kExitUsage;
    }
    if (meter) ebur128_add_frames_short(meter.get(), pcm.data(), n);
    frames += n;
    progress.Update(frames / double(kRate));
  }
  // Closing writes the header with the sizes of what was written, also after a signal.
  sf_close(out);
  const double seconds = frames / double(kRate);
  progress.Finish(seconds);
  if (const int signal = g_stop_signal; signal != 0) {
    char text[256];
    std::snprintf(text, sizeof text, "render: stopped by %s; %s holds the first %.2f s",
                  SignalName(signal), o.output.c_str(), seconds);
    Complain(text);
    // Ends the way the signal would have ended it, for the shell that sent it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return kExitUsage;
  }
  if (to_the_end && frames == limit_frames)
    Complain("render: the sound had not died away a minute after the last event; " + o.output +
             " ends there");
  std::printf("wrote %s: %.2f s, 44100 Hz, 16-bit stereo\n", o.output.c_str(), seconds);
  if (meter) PrintStats(levels, meter.get(), seconds, progress.elapsed());
  return kExitFine;
}

}  // namespace rn::rntune
