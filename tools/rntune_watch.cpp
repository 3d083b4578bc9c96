// rntune watch: builds a tune source and plays it through the audio device from a chosen bar, and
// plays it again whenever a saved change alters what it builds to.
#include <SDL.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rntune.h"
#include "rntune_options.h"
#include "tune/writer.h"
#include "rntune_output.h"
#include "synth/player.h"
#include "tune/block.h"
#include "tune/sequencer.h"
#include "tunesrc/source.h"

namespace rn::rntune {
namespace {

constexpr int kDeviceFrames = 1024;  // 23 ms a callback

std::atomic<bool> g_stop{false};
extern "C" void OnWatchSignal(int) { g_stop = true; }

// Sends a moment's stream without its notes: program changes, controllers, bend and the singer's
// text choice reach the engine, so a part that starts mid-tune sounds as it would there.
void SendWithoutNotes(synth::Engine& engine, const uint8_t* bytes, uint32_t size) {
  uint8_t message[3];
  int status = 0;
  for (uint32_t i = 0; i < size && bytes[i] != tune::kStreamEnd;) {
    if (bytes[i] >= 0x80) {
      status = bytes[i] < 0xF0 ? bytes[i] : 0;
      ++i;
      continue;
    }
    if (status == 0) {
      ++i;
      continue;
    }
    const int needed = ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 1 : 2;
    if (i + uint32_t(needed) > size) return;
    message[0] = uint8_t(status);
    message[1] = bytes[i];
    message[2] = needed == 2 ? bytes[i + 1] : 0;
    i += uint32_t(needed);
    if ((status & 0xE0) != 0x80) engine.Midi(message, uint32_t(1 + needed));
  }
}

// One build, played from a tick: the block's events from there at their frames, after everything
// but the notes of the earlier ones. With an end tick (a loop), the events from there on are left
// out, and Render stops short once, at the frame of that tick.
class Preview {
 public:
  Preview(std::vector<uint8_t> bytes, uint64_t start_tick, uint64_t end_tick = UINT64_MAX)
      : bytes_(std::move(bytes)), end_tick_(end_tick) {
    std::string error;
    if (!tune::ReadBlock(bytes_.data(), bytes_.size(), &block_, &error)) return;
    source_.Set(&block_);
    engine_.Reset(&source_, block_.global_params, block_.global_param_size);
    sequencer_.Start(block_);
    while ((pending_ = sequencer_.Next(&moment_)) && moment_.tick < start_tick) {
      SetTempo(sequencer_.tempo());
      SendWithoutNotes(engine_, moment_.bytes, moment_.size);
    }
    // From the bar line to the first moment at or after it, at the tempo then in force.
    Wait(start_tick, pending_ ? moment_.tick : UINT64_MAX);
  }

  // Renders `frames`; returns how many, fewer only when the loop's end falls inside them (the
  // first time: after that, the tail plays on).
  uint32_t Render(float* out, uint32_t frames) {
    const uint32_t asked = frames;
    while (frames > 0) {
      while (pending_ && wait_ == 0) {
        SetTempo(sequencer_.tempo());
        engine_.Midi(moment_.bytes, moment_.size);
        const uint64_t played = moment_.tick;
        pending_ = sequencer_.Next(&moment_);
        if (pending_ && moment_.tick < end_tick_) {
          wait_ = moment_.gap_frames;
        } else {
          Wait(played, pending_ ? moment_.tick : UINT64_MAX);
        }
      }
      if (counting_ && to_end_ == 0) {
        counting_ = false;
        return asked - frames;
      }
      uint32_t n = std::min<uint32_t>(frames, synth::kBlockFrames);
      if (pending_) n = uint32_t(std::min<uint64_t>(n, wait_));
      if (counting_) n = uint32_t(std::min<uint64_t>(n, to_end_));
      engine_.Render(out, n);
      if (pending_) wait_ -= n;
      if (counting_) to_end_ -= n;
      out += 2 * n;
      frames -= n;
    }
    return asked;
  }
  bool ended() const { return !pending_; }

 private:
  // From `from` to the next moment at `next`: its frames, or, when it lies at or past the loop's
  // end, the frames to that end (and no more events).
  void Wait(uint64_t from, uint64_t next) {
    const bool loop = end_tick_ != UINT64_MAX;
    if (next >= end_tick_) pending_ = false;
    if (!pending_ && !loop) return;
    const uint64_t until = pending_ ? next : end_tick_;
    tune::FrameClock clock;
    clock.Reset(block_.tick_division);
    clock.SetTempo(engine_tempo_);  // in force since the last moment played
    const uint64_t frames = until > from ? clock.Advance(uint32_t(std::min<uint64_t>(until - from, UINT32_MAX))) : 0;
    if (pending_) {
      wait_ = frames;
    } else {
      to_end_ = frames;
      counting_ = true;
    }
  }

  void SetTempo(uint32_t tempo) {
    if (tempo == engine_tempo_) return;
    engine_tempo_ = tempo;
    engine_.SetTempo(tempo);
  }

  std::vector<uint8_t> bytes_;
  tune::Block block_;
  synth::BlockSource source_;
  tune::Sequencer sequencer_;
  synth::Engine engine_;
  tune::Moment moment_;
  bool pending_ = false;
  uint64_t wait_ = 0;
  uint64_t end_tick_;
  bool counting_ = false;  // towards the loop's end
  uint64_t to_end_ = 0;
  uint32_t engine_tempo_ = tune::kDefaultTempo;
};

// The audio device's side: the preview it plays and the one that follows at the loop's end (made
// ahead by the main thread, so that the callback only swaps two pointers), under the device's lock.
struct Playback {
  SDL_AudioDeviceID device = 0;
  std::unique_ptr<Preview> preview, next;
  int loops = 0;  // times the loop has started again
  float mix[2 * kDeviceFrames];
};

extern "C" void FillDevice(void* user, Uint8* stream, int bytes) {
  auto* playback = static_cast<Playback*>(user);
  auto* out = reinterpret_cast<int16_t*>(stream);
  const int frames = bytes / 4;
  if (!playback->preview) {
    std::fill(out, out + 2 * frames, int16_t(0));
    return;
  }
  for (int done = 0; done < frames;) {
    const int n = std::min(frames - done, kDeviceFrames);
    const int rendered = int(playback->preview->Render(playback->mix, uint32_t(n)));
    for (int i = 0; i < 2 * rendered; ++i) out[2 * done + i] = int16_t(std::lrint(playback->mix[i] * 32767.0f));
    done += rendered;
    if (rendered < n && playback->next) {
      std::swap(playback->preview, playback->next);  // the old one is freed by the main thread
      ++playback->loops;
    }
  }
}

// The files a build read, watched through their directories (an editor that saves by writing a
// new file and renaming it over the old one replaces the file a watch on the file would hold).
class FileWatch {
 public:
  FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FileWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Adds files to the set (a file once read stays watched: a build that fails may not get to it).
  void Add(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      const size_t slash = file.find_last_of('/');
      const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
      const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
      const int wd = inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB);
      if (wd >= 0) names_.insert({wd, name});
    }
  }

  // Reads the events that have come; true when one of them is about a watched file.
  bool Changed() {
    bool changed = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return changed;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && names_.count({event->wd, std::string(event->name)}) > 0) changed = true;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::set<std::pair<int, std::string>> names_;
};

// "5-8" into its first and last bar.
bool ParseBars(const std::string& text, int* first, int* last) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == text.size()) return false;
  const std::string a = text.substr(0, dash), b = text.substr(dash + 1);
  if (a.find_first_not_of("0123456789") != std::string::npos || b.find_first_not_of("0123456789") != std::string::npos ||
      a.size() > 6 || b.size() > 6)
    return false;
  *first = std::stoi(a);
  *last = std::stoi(b);
  return *first >= 1 && *last >= *first;
}

}  // namespace

// A MIDI file imported as `rntune import` would, into `compiled` (its block, tune and the files
// read); the reason, when it cannot be, said on stderr and kept in `error`.
static bool ImportForWatch(const std::string& path, const tunesrc::CompileOptions& options, tunesrc::Compiled* compiled,
                           tunesrc::Diagnostic* error) {
  LoadedBlock file;
  error->file = path;
  error->message = "cannot be imported";
  compiled->files = {path};
  if (LoadFile(path, &file) >= 0) return false;
  if (ImportMidiFile(path, file.bytes, "", options, false, &compiled->tune, &compiled->files) >= 0) return false;
  std::string why;
  if (!tune::WriteBlock(compiled->tune, &compiled->block, &why)) {
    error->message = why;
    return false;
  }
  return true;
}

int RunWatch(const std::vector<std::string>& args) {
  const CommandLine line = {
      "watch", "SOURCE|SONG.mid",
      "Build a tune source and play it through the audio device; every saved change to the source or a\n"
      "file it includes plays again at once. Ctrl+C ends it.",
      {{"Playing",
        {{"from", 0, "BAR", "play from bar BAR (from 1)"},
         {"loop", 0, "FROM-TO", "play bars FROM to TO (such as 5-8) over and over"}}},
       IncludeGroup()}};
  int bar = 1, loop_last = 0;
  tunesrc::CompileOptions options;
  std::vector<std::string> operands;
  const int parsed = ParseCommandLine(
      line, args,
      [&](const std::string& name, const std::string& value) -> std::string {
        if (name == "include") {
          options.include_dirs.push_back(value);
        } else if (name == "loop") {
          if (!ParseBars(value, &bar, &loop_last)) return "--loop takes a range of bars such as 5-8";
        } else {
          char* end = nullptr;
          const long number = std::strtol(value.c_str(), &end, 10);
          if (value.empty() || *end != 0 || number < 1 || number > 100000) return "--from takes a bar number from 1";
          bar = int(number);
          loop_last = 0;
        }
        return "";
      },
      &operands);
  if (parsed >= 0) return parsed;
  options = SourceOptions(options.include_dirs);
  if (const int wrong = OneOperand("watch", "SOURCE", operands); wrong >= 0) return wrong;
  const std::string source = operands[0];
  if (const int code = RefuseIrregularSource(source); code >= 0) return code;
  FileWatch watch;
  if (!watch.ok()) {
    Complain(std::string("watch: cannot watch files: ") + std::strerror(errno));
    return kExitUsage;
  }
  watch.Add({source});
  // A Standard MIDI File plays with the General MIDI bank, imported again at each save.
  LoadedBlock first;
  if (const int code = LoadFile(source, &first); code >= 0) return code;
  const bool midi = IsMidiFile(first.bytes);

  // Ctrl+C is ours: it ends the watch, not an SDL event that nobody reads.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_AUDIO) != 0) {
    Complain(std::string("watch: no audio: ") + SDL_GetError());
    return kExitUsage;
  }
  Playback playback;
  SDL_AudioSpec want{}, have{};
  want.freq = int(tune::kSampleRate);
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = kDeviceFrames;
  want.callback = FillDevice;
  want.userdata = &playback;
  playback.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (playback.device == 0) {
    Complain(std::string("watch: cannot open the audio device: ") + SDL_GetError());
    SDL_Quit();
    return kExitUsage;
  }
  SDL_PauseAudioDevice(playback.device, 0);

  // Without SA_RESTART: a signal wakes the wait below at once.
  struct sigaction action {}, old_int {}, old_term {};
  action.sa_handler = OnWatchSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);

  const std::string where = loop_last > 0 ? "bars " + std::to_string(bar) + "-" + std::to_string(loop_last) + " over and over"
                                          : "from bar " + std::to_string(bar);
  std::printf("watching %s; playing %s; Ctrl+C ends\n", source.c_str(), where.c_str());
  std::fflush(stdout);
  std::vector<uint8_t> playing;
  uint64_t start_tick = 0, end_tick = UINT64_MAX;
  std::string last_error;
  bool told_end = false, build = true;
  int builds = 0, loops_seen = 0;
  while (!g_stop) {
    if (build) {
      build = false;
      tunesrc::Compiled compiled;
      tunesrc::Diagnostic error;
      const bool built = midi ? ImportForWatch(source, options, &compiled, &error)
                              : tunesrc::CompileFile(source, options, &compiled, &error);
      watch.Add(compiled.files);
      if (!built) {
        // A half-saved file is common: each new error is said once, and the last good build plays on.
        if (error.Format() != last_error) {
          last_error = error.Format();
          std::fprintf(stderr, "%s\n", last_error.c_str());
        }
        if (!error.file.empty()) watch.Add({error.file});
      } else if (compiled.block != playing) {
        last_error.clear();
        start_tick = BarTick(compiled.tune, bar);
        end_tick = loop_last > 0 ? BarTick(compiled.tune, loop_last + 1) : UINT64_MAX;
        auto preview = std::make_unique<Preview>(compiled.block, start_tick, end_tick);
        auto next = loop_last > 0 ? std::make_unique<Preview>(compiled.block, start_tick, end_tick) : nullptr;
        const bool past_the_end = preview->ended();
        SDL_LockAudioDevice(playback.device);
        std::swap(playback.preview, preview);
        std::swap(playback.next, next);
        loops_seen = playback.loops;
        SDL_UnlockAudioDevice(playback.device);
        preview.reset();  // the old ones, outside the lock
        next.reset();
        playing = std::move(compiled.block);
        told_end = false;
        ++builds;
        std::printf("build %d: playing %s%s\n", builds, where.c_str(),
                    past_the_end && loop_last == 0 ? " (past the last event)" : "");
        std::fflush(stdout);
      }
    }
    // A loop that started again has used up the preview made ahead: the next one is made here.
    SDL_LockAudioDevice(playback.device);
    const bool ended = loop_last == 0 && playback.preview && playback.preview->ended();
    const bool looped = playback.loops != loops_seen;
    std::unique_ptr<Preview> used;
    if (looped) {
      loops_seen = playback.loops;
      used = std::move(playback.next);
    }
    SDL_UnlockAudioDevice(playback.device);
    if (looped) {
      used.reset();
      auto fresh = std::make_unique<Preview>(playing, start_tick, end_tick);
      SDL_LockAudioDevice(playback.device);
      playback.next = std::move(fresh);
      SDL_UnlockAudioDevice(playback.device);
    }
    if (ended && !told_end) {
      std::printf("the last event has played; waiting for a change\n");
      std::fflush(stdout);
      told_end = true;
    }
    // Sleeps until a watched file changes or a signal comes: nothing is built while nothing
    // changes. The wait wakes a few times a second only to see the playback's state.
    pollfd wait{watch.fd(), POLLIN, 0};
    if (poll(&wait, 1, 250) > 0 && watch.Changed()) build = true;
  }
  SDL_CloseAudioDevice(playback.device);
  SDL_Quit();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  std::printf("stopped\n");
  return kExitFine;
}

}  // namespace rn::rntune
