// rnsynth.so: the seven exported entry points over the player, a mixing thread and an SDL audio
// device.
//
// Threads: the window thread calls the exports; the mixing thread renders into a single-producer,
// single-consumer ring; SDL's audio callback only copies out of that ring (or outputs silence),
// so the window thread never waits on the callback longer than one short copy, and the mixing
// thread never waits on the window thread. Without an audio device the mixing thread consumes
// its own output at the real-time rate, so the tune and GetTime advance as if it were heard.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "synth/playback_ring.h"
#include "synth/player.h"
#include "tune/block.h"

#define RN_EXPORT extern "C" __attribute__((visibility("default")))

namespace rn::synth {
namespace {

constexpr uint32_t kChunkFrames = 256;  // rendered per step; divides the ring
// One device buffer (46 ms): the device and the mixing thread each wake about 22 times a
// second, and the ring still holds three more buffers when the device takes one.
constexpr uint16_t kDeviceFrames = 2048;
// The callback wakes the mixing thread once a buffer; the timeout is only a safety net.
constexpr Uint32 kDeviceWaitMs = 2 * kDeviceFrames * 1000 / kSampleRate;
constexpr Uint32 kCloseWaitMs = 1000;

struct Library {
  Player player;
  SDL_AudioDeviceID device = 0;
  bool audio_subsystem = false;
  SDL_Thread* thread = nullptr;
  SDL_sem* wake = nullptr;  // posted by the callback, Play, DoTick and Close
  SDL_sem* done = nullptr;  // posted by the mixing thread as its last act

  PlaybackRing ring;
  std::atomic<uint32_t> play_request{0};  // Play counts up
  std::atomic<bool> quit{false};
};

Library* g_library = nullptr;

void SDLCALL AudioCallback(void* user, Uint8* stream, int len) {
  auto* lib = static_cast<Library*>(user);
  lib->ring.Consume(reinterpret_cast<int16_t*>(stream), static_cast<uint32_t>(len) / 4u);
  SDL_SemPost(lib->wake);
}

// Renders the next chunk into the ring: the tune while it plays, silence otherwise.
void Produce(Library* lib, uint32_t* seen_request, bool* playing) {
  const uint32_t request = lib->play_request.load(std::memory_order_acquire);
  if (request != *seen_request) {
    *seen_request = request;
    lib->player.Start();
    *playing = true;
    lib->ring.MarkStart(request);
  }
  // Stopped: the thread runs on, writing silence; only Play starts the tune again.
  if (lib->ring.stopped.load(std::memory_order_acquire)) *playing = false;
  int16_t* dst = lib->ring.next();
  if (*playing)
    lib->player.Render(dst, kChunkFrames);
  else
    std::memset(dst, 0, kChunkFrames * 4u);
  lib->ring.Publish(kChunkFrames);
}

int SDLCALL MixingThread(void* user) {
  auto* lib = static_cast<Library*>(user);
  // Granted where the system allows it; the deep ring covers for it where not.
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
  uint32_t seen_request = 0;
  bool playing = false;
  const bool device = lib->device != 0;
  uint64_t clock_start = SDL_GetTicks64();
  uint64_t consumed = 0;
  while (!lib->quit.load(std::memory_order_acquire)) {
    // The ring's fill counts from where the consumer will read next, skipping queued silence.
    for (;;) {
      const bool new_request = lib->play_request.load(std::memory_order_acquire) != seen_request;
      if (!new_request && lib->ring.queued() >= PlaybackRing::kAheadFrames) break;
      if (!lib->ring.has_room(kChunkFrames)) break;
      Produce(lib, &seen_request, &playing);
      if (lib->quit.load(std::memory_order_relaxed)) break;
    }
    if (!device) {
      // No device: take the frames that real time says were heard.
      const uint64_t due = (SDL_GetTicks64() - clock_start) * 441 / 10;
      while (consumed < due) {
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(due - consumed, 1024));
        const uint32_t taken = lib->ring.Consume(nullptr, take);
        consumed += taken;
        if (taken < take) break;
      }
      if (consumed < due && due - consumed > PlaybackRing::kFrames) consumed = due;  // never catch up a stall
    }
    SDL_SemWaitTimeout(lib->wake, device ? kDeviceWaitMs : 5);
  }
  SDL_SemPost(lib->done);
  return 0;
}

// The tune goes on without a device, in silence; the first time that happens in a run says why,
// later tunes do not repeat it. Init runs on the window thread only.
void TellNoDevice(const char* what) {
  static bool told = false;
  if (told) return;
  told = true;
  std::fprintf(stderr, "rnsynth: playing silently: %s: %s\n", what, SDL_GetError());
}

void OpenDevice(Library* lib) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    TellNoDevice("no audio output");
    return;
  }
  lib->audio_subsystem = true;
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = kSampleRate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = kDeviceFrames;
  want.callback = AudioCallback;
  want.userdata = lib;
  // SDL converts if the device wants another format; the tune is always 44.1 kHz 16-bit stereo.
  lib->device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (lib->device == 0) TellNoDevice("cannot open the audio device");
}

void CloseLibrary() {
  Library* lib = g_library;
  if (!lib) return;
  g_library = nullptr;
  bool ended = true;
  if (lib->thread) {
    lib->quit.store(true, std::memory_order_release);
    SDL_SemPost(lib->wake);
    if (SDL_SemWaitTimeout(lib->done, kCloseWaitMs) == 0) {
      SDL_WaitThread(lib->thread, nullptr);
    } else {
      // A thread that did not end in time keeps its state: freeing it under its feet would be
      // worse than the leak.
      SDL_DetachThread(lib->thread);
      ended = false;
    }
  }
  if (lib->device) SDL_CloseAudioDevice(lib->device);
  if (lib->audio_subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (ended) {
    if (lib->wake) SDL_DestroySemaphore(lib->wake);
    if (lib->done) SDL_DestroySemaphore(lib->done);
    delete lib;
  }
}

}  // namespace
}  // namespace rn::synth

using rn::synth::g_library;

RN_EXPORT void Init(const void* tune, void* window) {
  (void)window;  // SDL's default device plays whatever window has the focus
  rn::synth::CloseLibrary();
  auto* lib = new (std::nothrow) rn::synth::Library;
  if (!lib) return;
  // The player keeps its own copy of the small view; the bytes stay where they are.
  lib->player.Load(tune ? rn::tune::ReadTrustedBlock(static_cast<const uint8_t*>(tune))
                        : rn::tune::Block{});
  lib->wake = SDL_CreateSemaphore(0);
  lib->done = SDL_CreateSemaphore(0);
  g_library = lib;
  rn::synth::OpenDevice(lib);
  if (lib->wake && lib->done)
    lib->thread = SDL_CreateThread(rn::synth::MixingThread, "rnsynth mix", lib);
  if (lib->device) SDL_PauseAudioDevice(lib->device, 0);
}

RN_EXPORT void Play() {
  rn::synth::Library* lib = g_library;
  if (!lib) return;
  lib->ring.stopped.store(false, std::memory_order_release);
  lib->play_request.fetch_add(1, std::memory_order_acq_rel);
  SDL_SemPost(lib->wake);
}

RN_EXPORT void Stop() {
  if (g_library) g_library->ring.stopped.store(true, std::memory_order_release);
}

RN_EXPORT int32_t GetTime() {
  rn::synth::Library* lib = g_library;
  if (!lib) return 0;
  // Until the consumer has taken up the latest Play, nothing of it has been heard.
  if (lib->ring.heard_gen() != lib->play_request.load(std::memory_order_acquire)) return 0;
  const uint64_t frames = lib->ring.heard_frames();
  // 176,400 bytes a second: four bytes a frame.
  return static_cast<int32_t>(std::min<uint64_t>(frames * 4 * 1000 / 176400, INT32_MAX));
}

RN_EXPORT void Close() {
  rn::synth::CloseLibrary();
}

RN_EXPORT void DoTick() {
  if (g_library && g_library->wake) SDL_SemPost(g_library->wake);
}

RN_EXPORT void FadeOut(int32_t value) {
  (void)value;
}
