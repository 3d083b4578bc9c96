// rnsynth.so: the seven exported entry points over the player, a mixing thread and an SDL audio
// device.
//
// The device and the mixing thread are set up by the first Init and live as long as the library:
// Close silences the output (a short fade) and lets go of the tune, the next Init hands the
// mixing thread another tune, so a switch never waits for the device to drain. They end when the
// library is unloaded or the process exits.
//
// Threads: the window thread calls the exports; the mixing thread renders into a single-producer,
// single-consumer ring; SDL's audio callback only copies out of that ring (or outputs silence).
// The player belongs to the mixing thread, which holds the library's lock while it renders one
// chunk or starts a tune; Init, Close and Stop take that lock to hand over or take back the tune
// block, so the window thread waits at most for one of those. Without an audio device the mixing thread consumes its own
// output at the real-time rate, so the tune and GetTime advance as if it were heard.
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
  Player player;  // the mixing thread's alone
  SDL_sem* lock = nullptr;  // a semaphore of one: SDL's semaphores are all the library needs
  // Under lock: what the mixing thread starts at the next play request.
  const uint8_t* tune = nullptr;  // the block the last Init was given; none after Close
  bool playing = false;
  // The last play request the mixing thread took up, or that Close dropped. Written under lock,
  // read by the mixing thread without it.
  std::atomic<uint32_t> seen_request{0};

  SDL_AudioDeviceID device = 0;
  bool audio_subsystem = false;
  SDL_Thread* thread = nullptr;
  SDL_sem* wake = nullptr;  // posted by the callback, Play, DoTick and the shut-down
  SDL_sem* done = nullptr;  // posted by the mixing thread as its last act

  PlaybackRing ring;
  std::atomic<uint32_t> play_request{0};  // Play counts up
  std::atomic<bool> quit{false};
  bool timing = false;  // a Play since the last Init or Close; window thread only
};

Library* g_library = nullptr;

void Lock(Library* lib) { SDL_SemWaitTimeout(lib->lock, SDL_MUTEX_MAXWAIT); }

void SDLCALL AudioCallback(void* user, Uint8* stream, int len) {
  auto* lib = static_cast<Library*>(user);
  lib->ring.Consume(reinterpret_cast<int16_t*>(stream), static_cast<uint32_t>(len) / 4u);
  SDL_SemPost(lib->wake);
}

// Renders the next chunk into the ring: the tune while it plays, silence otherwise.
[[gnu::always_inline]] inline void Produce(Library* lib) {
  Lock(lib);
  const uint32_t request = lib->play_request.load(std::memory_order_acquire);
  if (request != lib->seen_request.load(std::memory_order_relaxed)) {
    lib->seen_request.store(request, std::memory_order_relaxed);
    // The player keeps its own copy of the small view; the bytes stay where they are.
    lib->playing = lib->tune != nullptr;
    if (lib->playing) {
      lib->player.Start(tune::ReadTrustedBlock(lib->tune));
    }
    // Heard from its start: the flag is cleared after the mark is made, so the consumer never
    // plays on what came before the mark. (A Stop after this Play takes the lock: either it
    // dropped the request, or it sets the flag again after this.)
    lib->ring.MarkStart(request);
    lib->ring.stopped.store(false, std::memory_order_release);
  }
  // Stopped: the thread runs on, writing silence; only Play starts the tune again.
  if (lib->ring.stopped.load(std::memory_order_acquire)) lib->playing = false;
  int16_t* dst = lib->ring.next();
  if (lib->playing)
    lib->player.Render(dst, kChunkFrames);
  else
    std::memset(dst, 0, kChunkFrames * 4u);
  lib->ring.Publish(kChunkFrames);
  SDL_SemPost(lib->lock);
}

int SDLCALL MixingThread(void* user) {
  auto* lib = static_cast<Library*>(user);
  // Granted where the system allows it; the deep ring covers for it where not.
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
  const bool device = lib->device != 0;
  uint64_t clock_start = SDL_GetTicks64();
  uint64_t consumed = 0;
  while (!lib->quit.load(std::memory_order_acquire)) {
    // The ring's fill counts from where the consumer will read next, skipping queued frames
    // that a new tune replaces.
    for (;;) {
      const bool new_request = lib->play_request.load(std::memory_order_acquire) !=
                               lib->seen_request.load(std::memory_order_relaxed);
      if (!new_request && lib->ring.queued() >= PlaybackRing::kAheadFrames) break;
      if (!lib->ring.has_room(kChunkFrames)) break;
      Produce(lib);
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

// Without a device the tunes go on in silence; SDL's error says why.
void OpenDevice(Library* lib) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    lib->audio_subsystem = true;
    SDL_AudioSpec want{};
    want.freq = kSampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = kDeviceFrames;
    want.callback = AudioCallback;
    want.userdata = lib;
    // SDL converts if the device wants another format; the tune is always 44.1 kHz 16-bit stereo.
    lib->device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  }
  if (lib->device == 0) std::fprintf(stderr, "rnsynth: playing silently: %s\n", SDL_GetError());
}

// The first Init sets up what the library keeps until it is unloaded. Null when out of memory.
Library* OpenLibrary() {
  if (g_library) return g_library;
  auto* lib = new (std::nothrow) Library;
  if (!lib) return nullptr;
  lib->wake = SDL_CreateSemaphore(0);
  lib->done = SDL_CreateSemaphore(0);
  lib->lock = SDL_CreateSemaphore(1);
  g_library = lib;
  OpenDevice(lib);
  if (lib->wake && lib->done && lib->lock) lib->thread = SDL_CreateThread(MixingThread, "rnsynth mix", lib);
  if (lib->device) SDL_PauseAudioDevice(lib->device, 0);
  return lib;
}

// The output falls silent (a short fade), and the tune block is no longer read once this returns
// unless it is `tune`, which the next Play starts (nothing when null). A Play not yet taken up is
// dropped.
void Silence(Library* lib, const uint8_t* tune) {
  Lock(lib);
  lib->ring.stopped.store(true, std::memory_order_release);
  lib->tune = tune;
  lib->playing = false;
  lib->seen_request.store(lib->play_request.load(std::memory_order_relaxed), std::memory_order_relaxed);
  SDL_SemPost(lib->lock);
}

#ifndef _WIN32
// Ends the mixing thread (waiting for it at most kCloseWaitMs), closes the device and frees it all.
void ShutDown() {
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
    // SDL takes null for a semaphore that was never made.
    SDL_DestroySemaphore(lib->wake);
    SDL_DestroySemaphore(lib->done);
    SDL_DestroySemaphore(lib->lock);
    delete lib;
  }
}

// At dlclose and at the process's exit: no callback may reach code that is gone. (A Windows DLL
// may not wait for threads while it is being detached; there the process's end stops them.)
[[gnu::destructor]] void Unload() { ShutDown(); }
#endif

}  // namespace
}  // namespace rn::synth

using rn::synth::g_library;

RN_EXPORT void Init(const void* tune, void* window) {
  (void)window;  // SDL's default device plays whatever window has the focus
  rn::synth::Library* lib = rn::synth::OpenLibrary();
  if (!lib) return;
  // The mixing thread reads the block when Play starts it.
  rn::synth::Silence(lib, static_cast<const uint8_t*>(tune));
  lib->timing = false;
}

RN_EXPORT void Play() {
  rn::synth::Library* lib = g_library;
  if (!lib) return;
  lib->timing = true;
  lib->play_request.fetch_add(1, std::memory_order_acq_rel);
  SDL_SemPost(lib->wake);
}

RN_EXPORT void Stop() {
  // The tune stays: only the window thread changes it.
  if (g_library) rn::synth::Silence(g_library, g_library->tune);
}

RN_EXPORT int32_t GetTime() {
  rn::synth::Library* lib = g_library;
  if (!lib || !lib->timing) return 0;
  // Until the consumer has taken up the latest Play, nothing of it has been heard.
  if (lib->ring.heard_gen() != (lib->play_request.load(std::memory_order_acquire) & 0xFFFFu)) return 0;
  const uint64_t frames = lib->ring.heard_frames();
  // 176,400 bytes a second: four bytes a frame.
  return static_cast<int32_t>(std::min<uint64_t>(frames * 4 * 1000 / 176400, INT32_MAX));
}

RN_EXPORT void Close() {
  if (!g_library) return;
  rn::synth::Silence(g_library, nullptr);
  g_library->timing = false;
}

RN_EXPORT void DoTick() {
  if (g_library) SDL_SemPost(g_library->wake);
}

RN_EXPORT void FadeOut(int32_t value) {
  (void)value;
}
