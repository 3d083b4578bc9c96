// rntune render: plays a tune block through the synthesizer's own player into a 16-bit WAV file.
#include <ebur128.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rntune.h"
#include "synth/player.h"

namespace rn::rntune {
namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChunk = 4410;  // 100 ms
// Without --seconds the render runs on after the last event until this much silence.
constexpr uint32_t kSilentTail = kRate;
constexpr double kMaxTailSeconds = 60.0;

struct Options {
  std::string input, output;
  double seconds = -1;
  bool stats = false;
};

int Usage(const std::string& why) {
  Complain("render: " + why + " (usage: rntune render FILE -o OUT.wav [--seconds N] [--stats])");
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
      if (end == args[i].c_str() || *end != 0 || !(o->seconds >= 0) || o->seconds > 86400)
        return Usage("--seconds takes a number of seconds from 0 to 86400");
    } else if (a == "--stats") {
      o->stats = true;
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

void DrawProgress(double done, double total, bool final) {
  constexpr int kWidth = 40;
  const double share = total > 0 ? std::min(1.0, done / total) : 1.0;
  const int filled = static_cast<int>(share * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r[%s] %3d%% %7.1f s", bar.c_str(), static_cast<int>(share * 100), done);
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int RunRender(const std::vector<std::string>& args) {
  Options o;
  if (const int code = ParseOptions(args, &o); code >= 0) return code;
  LoadedBlock loaded;
  if (const int code = LoadBlock("render", {o.input}, &loaded); code >= 0) return code;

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
      o.stats ? ebur128_init(2, kRate, EBUR128_MODE_I) : nullptr,
      [](ebur128_state* s) { ebur128_destroy(&s); });

  auto player = std::make_unique<synth::Player>();
  player->Load(loaded.block);
  player->Start();

  const bool terminal = isatty(STDERR_FILENO) != 0;
  // The total a progress bar measures against: the requested length, or the last event plus a
  // guess at the tail when the render runs until silence.
  const uint64_t fixed_frames =
      o.seconds >= 0 ? static_cast<uint64_t>(std::llround(o.seconds * kRate)) : 0;
  std::vector<int16_t> pcm(2 * kChunk);
  uint64_t frames = 0, silent_run = 0, clipped = 0;
  int peak = 0;
  const auto started = std::chrono::steady_clock::now();
  auto last_draw = started;
  for (;;) {
    uint32_t n = kChunk;
    if (o.seconds >= 0) {
      if (frames >= fixed_frames) break;
      n = static_cast<uint32_t>(std::min<uint64_t>(n, fixed_frames - frames));
    } else if (player->ended() &&
               (silent_run >= kSilentTail ||
                frames / double(kRate) > player->frame() / double(kRate) + kMaxTailSeconds)) {
      break;
    }
    const bool was_ended = player->ended();
    player->Render(pcm.data(), n);
    bool silent = true;
    for (uint32_t i = 0; i < 2 * n; ++i) {
      const int v = std::abs(static_cast<int>(pcm[i]));
      peak = std::max(peak, v);
      if (v >= 32767) ++clipped;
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
    const auto now = std::chrono::steady_clock::now();
    if (terminal && now - last_draw > std::chrono::milliseconds(100)) {
      last_draw = now;
      const double total = o.seconds >= 0 ? o.seconds
                                          : (player->ended() ? frames / double(kRate) + 1.0
                                                             : frames / double(kRate) * 1.1);
      DrawProgress(frames / double(kRate), total, false);
    }
  }
  sf_close(out);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (terminal) DrawProgress(frames / double(kRate), frames / double(kRate), true);

  const double seconds = frames / double(kRate);
  std::printf("wrote %s: %.2f s, 44100 Hz, 16-bit stereo\n", o.output.c_str(), seconds);
  if (o.stats) {
    const double peak_db = peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -INFINITY;
    double loudness = -INFINITY;
    if (meter) ebur128_loudness_global(meter.get(), &loudness);
    std::printf("peak: %.2f dBFS\n", peak_db);
    std::printf("clipped samples: %" PRIu64 "\n", clipped);
    std::printf("integrated loudness: %.1f LUFS\n", loudness);
    std::printf("render speed: %.1fx real time\n", wall > 0 ? seconds / wall : INFINITY);
  }
  return kExitFine;
}

}  // namespace rn::rntune
