// rntune watch: builds a tune source and plays it through the audio device from a chosen bar, and
// plays it again whenever a saved change alters what it builds to.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rntune.h"
#include "rntune_output.h"
#include "synth/player.h"
#include "tune/block.h"
#include "tune/sequencer.h"
#include "tunesrc/source.h"

namespace rn::rntune {
namespace {

// How often the source is built again to see whether it changed: a build takes milliseconds, and
// so the sources and every file they include are watched without a list of them.
constexpr auto kPollEvery = std::chrono::milliseconds(150);
constexpr int kDeviceFrames = 1024;  // 23 ms a callback

std::atomic<bool> g_stop{false};
extern "C" void OnWatchSignal(int) { g_stop = true; }

// The tick where bar `bar` (from 1) starts: bars follow the time signatures of the global events,
// and a signature that changes inside a bar starts a new bar there.
uint64_t BarTick(const tune::Tune& tune, int bar) {
  uint64_t tick = 0;
  int num = 4, den = 4;
  size_t g = 0;
  const auto& globals = tune.globals;
  for (int b = 1; b < bar; ++b) {
    while (g < globals.size() && globals[g].tick <= tick) {
      if (globals[g].numerator > 0 && globals[g].denominator > 0) num = globals[g].numerator, den = globals[g].denominator;
      ++g;
    }
    uint64_t next = tick + std::max<uint64_t>(1, uint64_t(tune.tick_division) * 4 * uint64_t(num) / uint64_t(den));
    if (g < globals.size() && globals[g].tick < next &&
        (globals[g].numerator != num || globals[g].denominator != den))
      next = globals[g].tick;
    tick = next;
  }
  return tick;
}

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
// but the notes of the earlier ones.
class Preview {
 public:
  Preview(std::vector<uint8_t> bytes, uint64_t start_tick) : bytes_(std::move(bytes)) {
    std::string error;
    if (!tune::ReadBlock(bytes_.data(), bytes_.size(), &block_, &error)) return;
    source_.Set(&block_);
    engine_.Reset(&source_, block_.global_params, block_.global_param_size);
    sequencer_.Start(block_);
    uint32_t tempo = tune::kDefaultTempo;
    while ((pending_ = sequencer_.Next(&moment_)) && moment_.tick < start_tick) {
      SetTempo(sequencer_.tempo());
      SendWithoutNotes(engine_, moment_.bytes, moment_.size);
      tempo = sequencer_.tempo();
    }
    if (pending_) {
      // From the bar line to the first moment at or after it, at the tempo then in force.
      tune::FrameClock clock;
      clock.Reset(block_.tick_division);
      clock.SetTempo(tempo);
      wait_ = clock.Advance(uint32_t(moment_.tick - start_tick));
    }
  }

  void Render(float* out, uint32_t frames) {
    while (frames > 0) {
      while (pending_ && wait_ == 0) {
        SetTempo(sequencer_.tempo());
        engine_.Midi(moment_.bytes, moment_.size);
        pending_ = sequencer_.Next(&moment_);
        if (pending_) wait_ = moment_.gap_frames;
      }
      uint32_t n = std::min<uint32_t>(frames, synth::kBlockFrames);
      if (pending_) n = uint32_t(std::min<uint64_t>(n, wait_));
      engine_.Render(out, n);
      if (pending_) wait_ -= n;
      out += 2 * n;
      frames -= n;
    }
  }
  bool ended() const { return !pending_; }

 private:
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
  uint32_t engine_tempo_ = tune::kDefaultTempo;
};

// The audio device's side: the preview it plays, swapped under the device's lock.
struct Playback {
  SDL_AudioDeviceID device = 0;
  std::unique_ptr<Preview> preview;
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
    playback->preview->Render(playback->mix, uint32_t(n));
    for (int i = 0; i < 2 * n; ++i) out[2 * done + i] = int16_t(std::lrint(playback->mix[i] * 32767.0f));
    done += n;
  }
}

}  // namespace

int RunWatch(const std::vector<std::string>& args) {
  std::string source;
  int bar = 1;
  tunesrc::CompileOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--from" && i + 1 < args.size()) {
      char* end = nullptr;
      const long value = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != 0 || value < 1 || value > 100000) {
        Complain("watch: --from takes a bar number from 1");
        return kExitUsage;
      }
      bar = int(value);
    } else if (args[i] == "-I" && i + 1 < args.size()) {
      options.include_dirs.push_back(args[++i]);
    } else if (!args[i].empty() && args[i][0] != '-' && source.empty()) {
      source = args[i];
    } else {
      Complain("watch takes SOURCE [--from BAR] [-I DIR] (see rntune watch --help)");
      return kExitUsage;
    }
  }
  if (source.empty()) {
    Complain("watch: no SOURCE given");
    return kExitUsage;
  }
  if (const int code = RefuseIrregularSource(source); code >= 0) return code;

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

  struct sigaction action {}, old_int {}, old_term {};
  action.sa_handler = OnWatchSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);

  std::printf("watching %s; playing from bar %d; Ctrl+C ends\n", source.c_str(), bar);
  std::fflush(stdout);
  std::vector<uint8_t> playing;
  std::string last_error;
  bool told_end = false;
  int builds = 0;
  while (!g_stop) {
    tunesrc::Compiled compiled;
    tunesrc::Diagnostic error;
    if (!tunesrc::CompileFile(source, options, &compiled, &error)) {
      // A half-saved file is common: each new error is said once, and the last good build plays on.
      if (error.Format() != last_error) {
        last_error = error.Format();
        std::fprintf(stderr, "%s\n", last_error.c_str());
      }
    } else if (compiled.block != playing) {
      last_error.clear();
      const uint64_t tick = BarTick(compiled.tune, bar);
      auto preview = std::make_unique<Preview>(compiled.block, tick);
      const bool past_the_end = preview->ended();
      SDL_LockAudioDevice(playback.device);
      std::swap(playback.preview, preview);
      SDL_UnlockAudioDevice(playback.device);
      preview.reset();  // the old one, outside the lock
      playing = std::move(compiled.block);
      told_end = false;
      ++builds;
      std::printf("build %d: playing from bar %d%s\n", builds, bar, past_the_end ? " (past the last event)" : "");
      std::fflush(stdout);
    }
    SDL_LockAudioDevice(playback.device);
    const bool ended = playback.preview && playback.preview->ended();
    SDL_UnlockAudioDevice(playback.device);
    if (ended && !told_end) {
      std::printf("the last event has played; waiting for a change\n");
      std::fflush(stdout);
      told_end = true;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  SDL_CloseAudioDevice(playback.device);
  SDL_Quit();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  std::printf("stopped\n");
  return kExitFine;
}

}  // namespace rn::rntune
