// The synth loader: the embedded rnsynth.so, written to the temporary directory, loaded and bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace rn::loader {

// The library's seven entry points.
using InitFn = void (*)(const void* tune, void* window);
using PlayFn = void (*)();
using StopFn = void (*)();
using GetTimeFn = int32_t (*)();
using CloseFn = void (*)();
using DoTickFn = void (*)();
using FadeOutFn = void (*)(int32_t);

// Bound on every successful SynthInit; null until then. A null entry point is never called.
extern InitFn Init;
extern PlayFn Play;
extern StopFn Stop;
extern GetTimeFn GetTime;
extern CloseFn Close;
extern DoTickFn DoTick;
extern FadeOutFn FadeOut;

// Loads the library when it is not loaded yet, binds the seven entry points and calls Init with
// the tune block and the window handle. False when the library could not be loaded; the first
// such failure of the run says why in one line on stderr.
bool SynthInit(const void* tune, void* window);
// Calls the bound Play.
void SynthPlay();

// ---- The pieces, for tests ----

// The complete image of rnsynth.so that the program carries.
std::span<const uint8_t> LibraryImage();
// Tests put another image in its place (an empty span restores the real one).
void SetLibraryImageForTesting(std::span<const uint8_t> image);

// $TMPDIR when it is set and absolute, else /tmp/; always ends in '/'. On Windows GetTempPathW()
// in UTF-8, ending in '\\'.
std::string TempDirectory();

// kUniqueFile (Windows): a copy under a name of its own, when the usual path was busy or could
// not be replaced.
enum class LoadSource { kNone, kExistingFile, kWrittenFile, kMemory, kUniqueFile };
struct LoadResult {
  void* handle = nullptr;
  LoadSource source = LoadSource::kNone;
  std::string error;  // why nothing could be loaded, when handle is null
};
// Loads `image` through the file `name` in `directory`. A file that lies there is used only if it
// is a regular file (not a link), owned by us, writable by nobody else and equal to the image byte
// for byte; otherwise a fresh copy replaces it atomically. Nothing but a regular file is ever
// opened for reading, so a FIFO or a device planted there cannot block or be acted on. What is
// loaded is the descriptor that was checked, never the path again. When the directory cannot be
// used (or does not allow executing), the image is loaded from an anonymous in-memory file
// instead; our own image that does not load where it lies is left as it is, not written again.
#ifdef _WIN32
// On Windows the same rules in Windows terms (synth_loader_win.cpp): the file is opened share-read
// without following reparse points, must have one link, our owner and no writer beside the owner,
// SYSTEM and Administrators; a new copy is written under a unique name and moved into place, or
// loaded under that name when the path is busy. There is no in-memory route.
LoadResult LoadImage(std::span<const uint8_t> image, const std::string& directory,
                     const std::string& name = "rnsynth.dll");
// Deletes the unique copies ("rnsynth-*.dll") that earlier runs left; those still loaded stay.
int RemoveStaleCopies(const std::string& directory, const std::string& name);
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& wide);
#else
LoadResult LoadImage(std::span<const uint8_t> image, const std::string& directory,
                     const std::string& name = "rnsynth.so");
#endif

// The library handle once loaded (null before).
void* LibraryHandle();

}  // namespace rn::loader
