// rntune render: plays a tune block through the synthesizer's own player into a 16-bit WAV file,
// with what mixing needs beside it: solo and mute, stems, a section, figures and targets.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_output.h"
#include "rntune_stats.h"
#include "rntune_stems.h"
#include "synth/player.h"
#include "tune/checker.h"
#include "tune/summary.h"

namespace rn::rntune {
namespace {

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
  bool force = false;
  MeasureOptions measure;
  std::vector<std::string> include_dirs;  // for a source
  uint16_t audible = 0xFFFF;              // bit c: channel c + 1
  bool mixing = false;                    // --solo or --mute given
  std::string stems;
  double from = 0, to = -1;
};

int Usage(const std::string& why) {
  Complain("render: " + why + " (see rntune render --help)");
  return kExitUsage;
}

// Whether a time in seconds is a frame count that a WAV file holds; checked as a double, before
// any rounding to an integer (inf, NaN and 1e20 s have none).
bool FitsInWav(double seconds) {
  return std::isfinite(seconds) && seconds >= 0 && seconds * kRate <= double(kMaxWavFrames);
}

// "1,3,10" into bits 0, 2 and 9.
bool ParseChannels(const std::string& text, uint16_t* mask) {
  *mask = 0;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos) return false;
    const int channel = std::stoi(item);
    if (channel < 1 || channel > 16) return false;
    *mask = uint16_t(*mask | (1u << (channel - 1)));
    at = comma + 1;
  }
  return true;
}

int ParseOptions(const std::vector<std::string>& args, Options* o) {
  uint16_t solo = 0xFFFF, mute = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string error;
    if (o->measure.Take(args, &i, &error)) {
      if (!error.empty()) return Usage(error);
    } else if (a == "-o" || a == "--output") {
      if (++i == args.size()) return Usage("-o needs a file name");
      o->output = args[i];
    } else if (a == "--seconds") {
      if (++i == args.size()) return Usage("--seconds needs a number");
      char* end = nullptr;
      o->seconds = std::strtod(args[i].c_str(), &end);
      if (end == args[i].c_str() || *end != 0 || !FitsInWav(o->seconds))
        return Usage("--seconds takes a number of seconds from 0 to " + std::to_string(kMaxWavSeconds) +
                     ": a WAV file holds no more (4 GiB of 44.1 kHz 16-bit stereo)");
    } else if (a == "--force") {
      o->force = true;
    } else if (a == "--solo" || a == "--mute") {
      if (++i == args.size() || !ParseChannels(args[i], a == "--solo" ? &solo : &mute))
        return Usage(a + " takes channels 1 to 16 with commas between, such as 1,2,10");
      o->mixing = true;
    } else if (a == "--stems") {
      if (++i == args.size()) return Usage("--stems needs a directory");
      o->stems = args[i];
    } else if (a == "--from" || a == "--to") {
      double t = 0;
      if (++i == args.size() || !ParseTime(args[i], &t) || !FitsInWav(t))
        return Usage(a + " takes a time in seconds or m:ss, such as 95 or 1:35.5, up to " +
                     std::to_string(kMaxWavSeconds) + " s");
      (a == "--from" ? o->from : o->to) = t;
    } else if (a == "-I") {
      if (++i == args.size()) return Usage("-I needs a directory");
      o->include_dirs.push_back(args[i]);
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (o->input.empty()) {
      o->input = a;
    } else {
      return Usage("one FILE only");
    }
  }
  o->audible = uint16_t(solo & ~mute);
  if (o->input.empty()) return Usage("no FILE given");
  if (o->output.empty() && o->stems.empty() && !o->measure.any())
    return Usage("nothing to write: give -o OUT.wav, --stems DIR, --stats, --check or --png FILE");
  if (o->to >= 0 && o->seconds >= 0) return Usage("--to and --seconds both set where the render ends; give one");
  if (o->to >= 0 && o->to <= o->from) return Usage("--to must come after --from");
  if (o->mixing && o->audible == 0) return Usage("--solo and --mute leave no channel to hear");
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

// A directory for the stems: made when missing (its parent must exist). Returns why not, or "".
std::string MakeDirectory(const std::string& dir, bool* made) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : "it exists and is not a directory";
  if (mkdir(dir.c_str(), 0777) != 0) return std::strerror(errno);
  *made = true;
  return "";
}

// Removes the stems' directory that this run made when the run fails before a stem is in it.
struct MadeDirectory {
  std::string path;
  ~MadeDirectory() {
    if (!path.empty()) rmdir(path.c_str());  // fails, as it should, once a stem is in it
  }
};

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

int RunRender(const std::vector<std::string>& args) {
  Options o;
  if (const int code = ParseOptions(args, &o); code >= 0) return code;
  LoadedBlock loaded;
  if (const int code = LoadTune("render", o.input, o.include_dirs, &loaded); code >= 0) return code;
  if (const int code = RefuseBrokenBlock(loaded, o.force); code >= 0) return code;
  std::vector<std::string> outputs = {o.output, o.measure.png};
  for (int stem = 0; !o.stems.empty() && stem <= StemWriter::kEffects; ++stem)
    outputs.push_back(StemWriter::PathOf(o.stems, stem));
  if (const int code = RefuseInputsAsOutputs("render", loaded.files, outputs); code >= 0) return code;

  // The length: as asked, or to the last event and the tail after it.
  const tune::Summary summary = tune::Summarize(loaded.block);
  const bool to_the_end = o.seconds < 0 && o.to < 0;
  const double end_seconds = o.to >= 0 ? o.to : o.seconds;
  uint64_t limit_frames = to_the_end ? 0 : static_cast<uint64_t>(std::llround(end_seconds * kRate));
  double expected_seconds = end_seconds;
  if (to_the_end) {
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
  // The whole tune plays from its start, so that the section begins with the reverb tails, held
  // notes and controller values that lead into it; only [from, to) is written and measured.
  const uint64_t from = static_cast<uint64_t>(std::llround(o.from * kRate));
  const uint64_t to = to_the_end ? UINT64_MAX : limit_frames;
  const auto in_section = [&](uint64_t frame) { return frame >= from && frame < to; };

  MadeDirectory made_stems;
  if (!o.stems.empty()) {
    bool made = false;
    const std::string why = MakeDirectory(o.stems, &made);
    if (!why.empty()) {
      Complain("cannot make the directory " + o.stems + ": " + why);
      return kExitUsage;
    }
    if (made) made_stems.path = o.stems;
  }
  StopSignals stop_signals;
  // Every output is written beside its target and takes its place only when the run has gone
  // well (or a signal stopped it: see below); until then the targets stay as they were.
  OutputFile wav_file, png_file;
  std::string error;
  if ((!o.output.empty() && !wav_file.Open(o.output, &error)) ||
      (!o.measure.png.empty() && !png_file.Open(o.measure.png, &error))) {
    Complain(error);
    return kExitUsage;
  }
  SNDFILE* out = nullptr;
  if (!o.output.empty()) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    out = sf_open_fd(wav_file.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!out) {
      Complain("cannot write " + o.output + ": " + sf_strerror(nullptr));
      return kExitUsage;
    }
  }
  const uint64_t expected_frames = static_cast<uint64_t>(expected_seconds * kRate);
  Measurement measurement(o.measure, expected_frames > from ? expected_frames - from : 0);
  std::unique_ptr<StemWriter> stems;
  if (!o.stems.empty())
    stems = std::make_unique<StemWriter>(o.stems, loaded.block.global_params, loaded.block.global_param_size,
                                         from, to);

  auto player = std::make_unique<synth::Player>();
  player->Load(loaded.block);
  player->Start();
  if (stems || o.mixing) player->engine().SetMixTap(stems.get(), o.audible);

  std::vector<float> mix(2 * kChunk), heard(2 * kChunk);
  std::vector<int16_t> pcm(2 * kChunk);
  uint64_t frames = 0, silent_run = 0;
  ProgressBar progress(expected_seconds);
  bool failed = false;
  while (g_stop_signal == 0 && frames < limit_frames) {
    if (to_the_end && player->ended() && silent_run >= kSilentTail) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, limit_frames - frames));
    const bool was_ended = player->ended();
    player->Render(mix.data(), n);
    // 16 bits as the disc plays them; the figures measure what the file holds.
    bool silent = true;
    for (uint32_t i = 0; i < 2 * n; ++i) {
      pcm[i] = static_cast<int16_t>(std::lrint(mix[i] * 32767.0f));
      heard[i] = pcm[i] * (1.0f / 32768.0f);
      if (std::abs(static_cast<int>(pcm[i])) > 1) silent = false;
    }
    silent_run = (was_ended && silent) ? silent_run + n : 0;
    // The part of this chunk inside the section.
    uint32_t first = n, last = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (in_section(frames + i)) first = std::min(first, i), last = i + 1;
    if (first < last) {
      const uint32_t count = last - first;
      if (out && sf_writef_short(out, pcm.data() + 2 * first, count) != static_cast<sf_count_t>(count)) {
        Complain("cannot write " + o.output + ": " + sf_strerror(out));
        failed = true;
        break;
      }
      measurement.Add(heard.data() + 2 * first, count);
    }
    if (stems && !stems->Drain(mix.data(), n)) {
      Complain(stems->error());
      failed = true;
      break;
    }
    frames += n;
    progress.Update(frames / double(kRate));
  }
  // Closing writes the header with the sizes of what was written, also after a signal.
  if (out && sf_close(out) != 0 && !failed) {
    Complain("cannot finish " + o.output);
    failed = true;
  }
  if (stems && !stems->Close() && !failed) {
    Complain(stems->error());
    failed = true;
  }
  if (failed) return kExitUsage;
  std::vector<OutputFile*> files;
  if (!o.output.empty()) files.push_back(&wav_file);
  if (stems)
    for (OutputFile* file : stems->outputs()) files.push_back(file);
  const double seconds = frames / double(kRate);
  progress.Finish(seconds);
  const double written = (std::min(frames, to) - std::min(frames, from)) / double(kRate);
  if (const int signal = g_stop_signal; signal != 0) {
    // The WAV and the stems are whole files that hold the render up to the signal: they take
    // their targets' places. The picture and the figures are left out.
    png_file.Discard();
    if (!CommitAll(files, &error)) Complain(error);
    char text[256];
    std::snprintf(text, sizeof text, "render: stopped by %s; %s holds the first %.2f s",
                  SignalName(signal), o.output.empty() ? "the output" : o.output.c_str(), written);
    Complain(text);
    // Ends the way the signal would have ended it, for the shell that sent it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return kExitUsage;
  }
  if (to_the_end && frames == limit_frames)
    Complain("render: the sound had not died away a minute after the last event; the render ends there");
  if (o.from > 0 && frames <= from) {
    char text[160];
    std::snprintf(text, sizeof text, "render: the tune ends at %.2f s, before --from; nothing was written", seconds);
    Complain(text);
    return kExitUsage;
  }
  if (!o.measure.png.empty()) {
    if (!measurement.WritePicture(&png_file, &error)) {
      Complain(error);
      return kExitUsage;
    }
    files.push_back(&png_file);
  }
  if (!CommitAll(files, &error)) {
    Complain(error);
    return kExitUsage;
  }
  made_stems.path.clear();  // the run's: kept, with or without stems in it
  if (out) std::printf("wrote %s: %.2f s, 44100 Hz, 16-bit stereo\n", o.output.c_str(), written);
  if (stems) {
    std::printf("wrote %d stems into %s: %.2f s, 44100 Hz, 32-bit float stereo\n", stems->files(),
                o.stems.c_str(), written);
    const double peak = stems->mix_peak(), difference = stems->largest_difference();
    if (peak > 0 && difference > 0)
      std::printf("stems add up to the mix within %.1f dB below its peak\n", 20 * std::log10(peak / difference));
    else
      std::printf("stems add up to the mix exactly\n");
  }
  // The last event, as far into the section as it falls; a section cut short ends at its end.
  const uint64_t written_frames = std::min(frames, to) - std::min(frames, from);
  const uint64_t last_event = std::min(summary.last_frame > from ? summary.last_frame - from : 0, written_frames);
  const int code = measurement.Report(last_event);
  if (o.measure.stats) std::printf("render speed: %.1fx real time\n", seconds / std::max(progress.elapsed(), 1e-9));
  return code;
}

}  // namespace rn::rntune
