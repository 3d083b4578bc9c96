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
#include <tuple>
#include <vector>

#include "rntune.h"
#include "rntune_audio.h"
#include "rntune_options.h"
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
  std::string type;  // --type: the format whatever the extension
  SampleBits bits = SampleBits::kDefault;
  int rate = int(kRate);
  double seconds = -1;
  bool force = false;
  MeasureOptions measure;
  std::vector<std::string> include_dirs;  // for a source
  std::vector<std::string> solo, mute;    // channel numbers or names, resolved once the tune is read
  std::string stems;
  double from = 0, to = -1;
};

const char* kName = "render";

int Usage(const std::string& why) { return UsageError(kName, why); }

// Whether a time in seconds is a frame count that a WAV file holds; checked as a double, before
// any rounding to an integer (inf, NaN and 1e20 s have none).
bool FitsInWav(double seconds) {
  return std::isfinite(seconds) && seconds >= 0 && seconds * kRate <= double(kMaxWavFrames);
}

// "1,3,arp" into words.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    items.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

// Channels by number or by the source's names into bits (bit c: channel c + 1); "" or why not.
std::string ChannelMask(const LoadedBlock& loaded, const std::string& option, const std::vector<std::string>& lists,
                        uint16_t* mask) {
  *mask = 0;
  for (const std::string& list : lists)
    for (const std::string& item : SplitCommas(list)) {
      const int channel = ChannelByName(loaded, item);
      if (channel < 0) {
        std::string names;
        for (const auto& c : loaded.channels)
          if (!c.name.empty()) names += (names.empty() ? "" : ", ") + c.name;
        return "--" + option + ": no channel '" + item + "'; give channels 1 to 16" +
               (names.empty() ? std::string(" with commas between, such as 1,2,10") : " or the source's names: " + names);
      }
      *mask = uint16_t(*mask | (1u << channel));
    }
  return "";
}

const CommandLine& RenderLine() {
  static const CommandLine line = {
      kName, "FILE",
      "Play a tune block or a .rtune source through the synthesizer into an audio file, to its end\n"
      "unless --seconds or --to ends it (T: seconds or m:ss). The format follows the output's\n"
      "extension; see docs/tune-source.md.",
      {{"Output",
        {{"output", 'o', "FILE", "write the mix into FILE; - writes to standard output (with --type)"},
         {"type", 't', "TYPE", "the format, whatever the extension: wav, flac, ogg, mp3, raw ..."},
         {"bits", 'b', "BITS", "sample size: 16 (the default), 24 or 32f (float); not for lossy formats"},
         {"rate", 'r', "HZ", "resample the mix to HZ, such as 48000 (the synthesizer plays 44100)"},
         {"stems", 0, "DIR", "write a 32-bit float WAV per channel (NN-name.wav) and effects.wav into DIR"}}},
       {"What to play",
        {{"seconds", 0, "N", "render the first N seconds"},
         {"from", 0, "T", "write from time T on (the tune still plays from its start)"},
         {"to", 0, "T", "end at time T"},
         {"solo", 0, "CH,...", "hear only these channels: numbers 1-16 or the source's channel names"},
         {"mute", 0, "CH,...", "silence these channels"},
         {"force", 0, nullptr, "render a block that breaks a rule, as the disc would play it"}}},
       MeasureGroup(),
       IncludeGroup()}};
  return line;
}

int ParseOptions(const std::vector<std::string>& args, Options* o) {
  std::vector<std::string> operands;
  const auto take = [&](const std::string& name, const std::string& value) -> std::string {
    std::string error;
    if (o->measure.Take(name, value, &error)) return error;
    if (name == "output") {
      o->output = value;
    } else if (name == "type") {
      o->type = value;
    } else if (name == "bits") {
      if (!ParseSampleBits(value, &o->bits)) return "--bits takes 16, 24 or 32f";
    } else if (name == "rate") {
      char* end = nullptr;
      const long hz = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || hz < 8000 || hz > 384000) return "--rate takes a rate in Hz from 8000 to 384000";
      o->rate = int(hz);
    } else if (name == "seconds") {
      char* end = nullptr;
      o->seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != 0 || !FitsInWav(o->seconds))
        return "--seconds takes a number of seconds from 0 to " + std::to_string(kMaxWavSeconds) +
               ": a WAV file holds no more (4 GiB of 44.1 kHz 16-bit stereo)";
    } else if (name == "force") {
      o->force = true;
    } else if (name == "solo" || name == "mute") {
      (name == "solo" ? o->solo : o->mute).push_back(value);
    } else if (name == "stems") {
      o->stems = value;
    } else if (name == "from" || name == "to") {
      double t = 0;
      if (!ParseTime(value, &t) || !FitsInWav(t))
        return "--" + name + " takes a time in seconds or m:ss, such as 95 or 1:35.5, up to " +
               std::to_string(kMaxWavSeconds) + " s";
      (name == "from" ? o->from : o->to) = t;
    } else if (name == "include") {
      o->include_dirs.push_back(value);
    }
    return "";
  };
  if (const int code = ParseCommandLine(RenderLine(), args, take, &operands); code >= 0) return code;
  if (const int wrong = OneOperand(kName, "FILE", operands); wrong >= 0) return wrong;
  o->input = operands[0];
  if (o->output.empty() && o->stems.empty() && !o->measure.any())
    return Usage("nothing to write: give -o OUT.wav, --stems DIR, --stats, --check or --png FILE");
  if (o->output.empty() && (!o->type.empty() || o->bits != SampleBits::kDefault || o->rate != int(kRate)))
    return Usage("--type, --bits and --rate set the format of -o FILE; give -o");
  if (o->to >= 0 && o->seconds >= 0) return Usage("--to and --seconds both set where the render ends; give one");
  if (o->to >= 0 && o->to <= o->from) return Usage("--to must come after --from");
  return -1;
}

// A block that breaks a rule is not rendered unless asked for: each finding goes to stderr.
// Returns the exit code, or -1 to go on.
int RefuseBrokenBlock(const LoadedBlock& loaded, bool force) {
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  if (findings.empty()) return -1;
  tune::Tune decoded;
  std::string error;
  const bool decodes = tune::DecodeBlock(loaded.block, &decoded, &error);
  for (const tune::Finding& f : findings)
    Complain(loaded.path + ": " + (decodes ? WithMusicalTimes(decoded, tune::FormatFinding(f)) : tune::FormatFinding(f)));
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
  const bool to_stdout = o.output == "-";
  LoadedBlock loaded;
  if (const int code = LoadTune(o.input, o.include_dirs, &loaded); code >= 0) return code;
  uint16_t solo = 0xFFFF, mute = 0;
  for (const auto& [option, lists, mask] : {std::tuple("solo", &o.solo, &solo), std::tuple("mute", &o.mute, &mute)})
    if (!lists->empty())
      if (const std::string why = ChannelMask(loaded, option, *lists, mask); !why.empty()) return Usage(why);
  const bool mixing = !o.solo.empty() || !o.mute.empty();
  const uint16_t audible = uint16_t(solo & ~mute);
  if (mixing && audible == 0) return Usage("--solo and --mute leave no channel to hear");
  if (const int code = RefuseBrokenBlock(loaded, o.force); code >= 0) return code;
  std::vector<std::string> stem_paths;
  for (int stem = 0; !o.stems.empty() && stem <= StemWriter::kEffects; ++stem)
    stem_paths.push_back(
        StemWriter::PathOf(o.stems, stem, stem < tune::kChannelCount ? loaded.channels[size_t(stem)].name : ""));
  std::vector<std::string> outputs = stem_paths;
  if (!to_stdout) outputs.push_back(o.output);
  outputs.push_back(o.measure.png);
  if (const int code = RefuseInputsAsOutputs("render", loaded.files, outputs); code >= 0) return code;
  AudioFormat format;
  if (!o.output.empty()) {
    const std::string why = ChooseAudioFormat(o.output, o.type, o.bits, o.rate, &format);
    if (!why.empty()) return Usage(why);
  }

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
  // well (or a signal stopped it: see below); until then the targets stay as they were. Standard
  // output is written as it goes; what rntune says about the run goes to stderr then.
  OutputFile wav_file, png_file;
  std::string error;
  if ((!o.output.empty() && !to_stdout && !wav_file.Open(o.output, &error)) ||
      (!o.measure.png.empty() && !png_file.Open(o.measure.png, &error))) {
    Complain(error);
    return kExitUsage;
  }
  int audio_fd = wav_file.fd();
  if (to_stdout) {
    std::fflush(stdout);
    audio_fd = dup(STDOUT_FILENO);
    if (audio_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      Complain(std::string("cannot write to standard output: ") + std::strerror(errno));
      return kExitUsage;
    }
  }
  SNDFILE* out = nullptr;
  if (!o.output.empty()) {
    SF_INFO info{};
    info.samplerate = o.rate;
    info.channels = 2;
    info.format = format.sndfile_format;
    out = sf_open_fd(audio_fd, SFM_WRITE, &info, to_stdout ? SF_TRUE : SF_FALSE);
    if (!out) {
      const std::string why = sf_strerror(nullptr);
      if (to_stdout)
        Complain("cannot write " + format.type + " to standard output (" + why +
                 "): it needs a file it can seek in; flac, ogg, mp3, au and raw stream");
      else
        Complain("cannot write " + o.output + " as " + format.description + ": " + why);
      return kExitUsage;
    }
    // A float beyond full scale is clipped, not wrapped round, in an integer format.
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  }
  Resampler resampler;
  const bool resampling = out != nullptr && o.rate != int(kRate);
  if (resampling && !resampler.Init(int(kRate), o.rate, &error)) {
    sf_close(out);
    Complain(error);
    return kExitUsage;
  }
  std::vector<float> resampled;
  std::vector<int16_t> pcm;
  // Writes interleaved frames at the output's rate: 16-bit samples rounded as the disc rounds them.
  const auto write_frames = [&](const float* frames, size_t count) {
    if (format.pcm16) {
      pcm.resize(2 * count);
      for (size_t i = 0; i < 2 * count; ++i)
        pcm[i] = int16_t(std::clamp(std::lrint(frames[i] * 32767.0f), -32768L, 32767L));
      return sf_writef_short(out, pcm.data(), sf_count_t(count)) == sf_count_t(count);
    }
    return sf_writef_float(out, frames, sf_count_t(count)) == sf_count_t(count);
  };
  const auto write_section = [&](const float* frames, size_t count, bool end) {
    if (!resampling) return write_frames(frames, count);
    resampled.clear();
    std::string why;
    if (!resampler.Process(frames, count, end, &resampled, &why)) {
      error = why;
      return false;
    }
    return write_frames(resampled.data(), resampled.size() / 2);
  };
  const uint64_t expected_frames = static_cast<uint64_t>(expected_seconds * kRate);
  Measurement measurement(o.measure, expected_frames > from ? expected_frames - from : 0);
  std::unique_ptr<StemWriter> stems;
  if (!o.stems.empty())
    stems = std::make_unique<StemWriter>(stem_paths, loaded.block.global_params, loaded.block.global_param_size,
                                         from, to);

  auto player = std::make_unique<synth::Player>();
  player->Load(loaded.block);
  player->Start();
  if (stems || mixing) player->engine().SetMixTap(stems.get(), audible);

  std::vector<float> mix(2 * kChunk), heard(2 * kChunk);
  uint64_t frames = 0, silent_run = 0;
  ProgressBar progress(expected_seconds);
  bool failed = false;
  while (g_stop_signal == 0 && frames < limit_frames) {
    if (to_the_end && player->ended() && silent_run >= kSilentTail) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, limit_frames - frames));
    const bool was_ended = player->ended();
    player->Render(mix.data(), n);
    // 16 bits as the disc plays them: silence is judged on them, and the figures measure them
    // (before any resampling) unless the file holds more than 16 bits.
    bool silent = true;
    for (uint32_t i = 0; i < 2 * n; ++i) {
      const long sample = std::lrint(mix[i] * 32767.0f);
      heard[i] = format.pcm16 || out == nullptr ? float(sample) * (1.0f / 32768.0f) : mix[i];
      if (sample > 1 || sample < -1) silent = false;
    }
    silent_run = (was_ended && silent) ? silent_run + n : 0;
    // The part of this chunk inside the section.
    uint32_t first = n, last = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (in_section(frames + i)) first = std::min(first, i), last = i + 1;
    if (first < last) {
      const uint32_t count = last - first;
      if (out && !write_section(mix.data() + 2 * first, count, false)) {
        Complain("cannot write " + o.output + ": " + (error.empty() ? sf_strerror(out) : error));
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
  // The resampler's last frames, held back by its filter.
  if (out && resampling && !failed && !write_section(nullptr, 0, true)) {
    Complain("cannot write " + o.output + ": " + (error.empty() ? sf_strerror(out) : error));
    failed = true;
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
  if (!o.output.empty() && !to_stdout) files.push_back(&wav_file);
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
  if (out)
    std::printf("wrote %s: %.2f s, %s, %d Hz stereo\n", to_stdout ? "standard output" : o.output.c_str(), written,
                format.description.c_str(), o.rate);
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
