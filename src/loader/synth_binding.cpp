// The seven entry points: loaded once, bound on every selection, the same on every platform.
#include <cstdio>

#include "loader/loader_platform.h"
#include "loader/synth_loader.h"

namespace rn::loader {

InitFn Init = nullptr;
PlayFn Play = nullptr;
StopFn Stop = nullptr;
GetTimeFn GetTime = nullptr;
CloseFn Close = nullptr;
DoTickFn DoTick = nullptr;
FadeOutFn FadeOut = nullptr;

namespace {

void* g_library = nullptr;

template <class Fn>
Fn Bind(const char* name) {
  return reinterpret_cast<Fn>(platform::Symbol(g_library, name));
}

}  // namespace

void* LibraryHandle() { return g_library; }

bool SynthInit(const void* tune, void* window) {
  if (!g_library) {
    LoadResult result = platform::LoadEmbeddedLibrary();
    g_library = result.handle;
    // Every selection tries again; the reason is told once.
    static bool told = false;
    if (!g_library && !told) {
      told = true;
      std::fprintf(stderr, "ravelnote: playing without music: %s\n", result.error.c_str());
    }
  }
  if (!g_library) return false;
  Init = Bind<InitFn>("Init");
  Play = Bind<PlayFn>("Play");
  Stop = Bind<StopFn>("Stop");
  GetTime = Bind<GetTimeFn>("GetTime");
  Close = Bind<CloseFn>("Close");
  DoTick = Bind<DoTickFn>("DoTick");
  FadeOut = Bind<FadeOutFn>("FadeOut");
  if (Init) Init(tune, window);
  return true;
}

void SynthPlay() {
  if (Play) Play();
}

}  // namespace rn::loader
