// rnsynth.so as the program sees it: the seven exports, call sequences, switches, unloading, timing
// and the disk driver.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "synth/player.h"
#include "synth_test_util.h"
#include "tune/writer.h"

namespace rn::synth {
namespace {

// One load of rnsynth.so, bound by the seven names; unloaded at the end, so that each test gets
// the audio driver it names (the library opens its device at the first Init and keeps it).
struct Library {
  void* handle = nullptr;
  void (*Init)(const void*, void*) = nullptr;
  void (*Play)() = nullptr;
  void (*Stop)() = nullptr;
  int32_t (*GetTime)() = nullptr;
  void (*Close)() = nullptr;
  void (*DoTick)() = nullptr;
  void (*FadeOut)(int32_t) = nullptr;

  Library() {
    handle = dlopen(RNSYNTH_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    Bind(&Init, "Init");
    Bind(&Play, "Play");
    Bind(&Stop, "Stop");
    Bind(&GetTime, "GetTime");
    Bind(&Close, "Close");
    Bind(&DoTick, "DoTick");
    Bind(&FadeOut, "FadeOut");
  }
  ~Library() { Unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <typename F>
  void Bind(F* f, const char* name) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
  }
  bool complete() const { return Init && Play && Stop && GetTime && Close && DoTick && FadeOut; }
  void Unload() {
    if (handle) dlclose(handle);
    handle = nullptr;
  }
  // Close, Init and Play: what the program does to change tunes.
  void Switch(const std::vector<uint8_t>& tune) {
    Close();
    Init(tune.data(), nullptr);
    Play();
  }
};

void UseDriver(const char* driver, const std::string& capture = "") {
  setenv("SDL_AUDIODRIVER", driver, 1);
  if (!capture.empty()) setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
}

// Half a second of a chord after a short lead-in; distinct enough to line up two renders. Tunes
// of different `shift` (in semitones) are told apart sample by sample.
std::vector<uint8_t> TestBlock(int shift = 0) {
  tune::Tune t;
  t.tick_division = 96;
  tune::PatchRecord r;
  r.params = testing::BasicPatch();
  t.patches.push_back(r);
  t.global_params.assign(kGlobalParams, 0);
  t.global_params[g::kReverbLevel] = 60;
  t.global_params[g::kReverbDecay] = 50;
  t.channels[0].notes = {{0, 48, 100}, {24, 55, 90}, {48, 60, 80}, {96, 64, 110},  {192, 48, 0},
                         {192, 55, 0}, {192, 60, 0}, {192, 64, 0}, {200, 72, 100}, {260, 72, 0}};
  for (auto& note : t.channels[0].notes) note.note = static_cast<uint8_t>(note.note + shift);
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(tune::WriteBlock(t, &bytes, &error)) << error;
  return bytes;
}

std::vector<int16_t> ReadCapture(const std::string& path) {
  std::vector<int16_t> samples;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return samples;
  int16_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 2, 4096, f)) > 0) samples.insert(samples.end(), buf, buf + got);
  std::fclose(f);
  return samples;
}

std::vector<int16_t> OfflineRender(const std::vector<uint8_t>& tune, uint32_t frames) {
  auto player = std::make_unique<Player>();
  player->Load(tune::ReadTrustedBlock(tune.data()));
  player->Start();
  std::vector<int16_t> out(2 * size_t{frames});
  player->Render(out.data(), frames);
  return out;
}

// Frame positions below count frames (a left and a right sample).
size_t FirstSound(const std::vector<int16_t>& v, size_t from = 0) {
  for (size_t i = 2 * from; i < v.size(); ++i)
    if (v[i] != 0) return i / 2;
  return v.size() / 2;
}

// How many frames from capture frame `at` on equal the render from its first sound on.
size_t MatchingFrames(const std::vector<int16_t>& capture, size_t at, const std::vector<int16_t>& render) {
  const size_t b = FirstSound(render);
  size_t n = 0;
  while (2 * (at + n) + 1 < capture.size() && 2 * (b + n) + 1 < render.size() &&
         capture[2 * (at + n)] == render[2 * (b + n)] && capture[2 * (at + n) + 1] == render[2 * (b + n) + 1])
    ++n;
  return n;
}

// The first capture frame from `from` on where the render's first 256 frames of sound begin;
// SIZE_MAX when there is none.
size_t FindTuneStart(const std::vector<int16_t>& capture, const std::vector<int16_t>& render, size_t from = 0) {
  for (size_t at = FirstSound(capture, from); 2 * at < capture.size(); at = FirstSound(capture, at + 1))
    if (MatchingFrames(capture, at, render) >= 256) return at;
  return SIZE_MAX;
}

TEST(LibraryTest, ExportsTheSevenEntryPointsAndNothingElse) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_TRUE(lib.complete());
  // Internals stay hidden: no engine symbol can be bound from outside.
  EXPECT_EQ(dlsym(lib.handle, "_ZN2rn5synth6Engine6RenderEPfj"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "_ZN2rn4tune16ReadTrustedBlockEPKh"), nullptr);
}

TEST(LibraryTest, InitPlayCloseOverAndOver) {
  UseDriver("dummy");
  Library lib;
  ASSERT_TRUE(lib.complete());
  // Before any Init every entry point is harmless.
  lib.Close();
  lib.Play();
  lib.Stop();
  EXPECT_EQ(lib.GetTime(), 0);
  const auto bytes = TestBlock();
  for (int i = 0; i < 1000; ++i) {
    lib.Init(bytes.data(), nullptr);
    lib.Play();
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    lib.Close();
  }
  // The unused entry points are harmless at any time, even with no tune.
  lib.DoTick();
  lib.FadeOut(500);
  lib.Stop();
  EXPECT_EQ(lib.GetTime(), 0);
}

TEST(LibraryTest, GetTimeCountsHeardOutputAndStopFreezesIt) {
  const auto bytes = TestBlock(), other = TestBlock(5);
  for (const char* driver : {"dummy", "no-such-driver"}) {
    UseDriver(driver);
    Library lib;
    ASSERT_TRUE(lib.complete());
    lib.Init(bytes.data(), nullptr);
    EXPECT_EQ(lib.GetTime(), 0) << driver;  // silent until Play
    lib.Play();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    lib.DoTick();
    const int32_t t1 = lib.GetTime();
    // Generous bounds: the machine is shared, but time must be counted at 44.1 kHz.
    EXPECT_GT(t1, 150) << driver;
    EXPECT_LT(t1, 1000) << driver;
    lib.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int32_t t2 = lib.GetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lib.GetTime(), t2) << driver;  // nothing is heard while stopped
    lib.Play();                              // from the beginning again: the clock restarts
    EXPECT_LT(lib.GetTime(), t2) << driver;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A switch restarts the clock too: 0 from Close until the next tune is heard.
    lib.Close();
    EXPECT_EQ(lib.GetTime(), 0) << driver;
    lib.Init(other.data(), nullptr);
    EXPECT_EQ(lib.GetTime(), 0) << driver;
    lib.Play();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int32_t t3 = lib.GetTime();
    EXPECT_GT(t3, 100) << driver;
    EXPECT_LT(t3, 800) << driver;
    lib.Close();
  }
}

TEST(LibraryTest, DiskDriverCapturesExactlyTheOfflineRender) {
  const auto bytes = TestBlock();
  const std::string path = ::testing::TempDir() + "rnsynth_disk.raw";
  UseDriver("disk", path);
  std::vector<int16_t> device;
  {
    Library lib;
    ASSERT_TRUE(lib.complete());
    // The disk driver takes buffers at the real-time rate, as a sound card would.
    lib.Init(bytes.data(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lib.Play();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    lib.Close();
  }
  device = ReadCapture(path);
  const std::vector<int16_t> offline = OfflineRender(bytes, 44100);

  const size_t a = 2 * FirstSound(device), b = 2 * FirstSound(offline);
  ASSERT_LT(a, device.size()) << "the device got no sound";
  const size_t n = std::min(device.size() - a, offline.size() - b);
  ASSERT_GT(n, 2u * 22050) << "less than half a second was captured";
  size_t mismatches = 0, first_mismatch = SIZE_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (device[a + i] == offline[b + i]) continue;
    ++mismatches;
    first_mismatch = std::min(first_mismatch, i / 2);
  }
  // A run of silent frames where the offline render has sound is an underrun of the ring.
  size_t longest_gap = 0, gap = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const bool silent = device[a + i] == 0 && device[a + i + 1] == 0 && offline[b + i] != 0;
    gap = silent ? gap + 1 : 0;
    longest_gap = std::max(longest_gap, gap);
  }
#ifdef RAVELNOTE_SANITIZED
  // Sanitizers slow the mixing thread many times over; on a busy machine it can fall behind the
  // real-time device. That is an underrun, not a difference in what is rendered.
  if (mismatches > 0 && longest_gap > 256)
    GTEST_SKIP() << "the sanitized mixing thread fell behind the device for " << longest_gap
                 << " frames";
#endif
  EXPECT_EQ(mismatches, 0u) << "of " << n << " samples; first at frame " << first_mismatch
                            << "; longest silent gap " << longest_gap << " frames";
}

// The last frame with sound in [from, to), plus one; `from` when there is none.
size_t SoundUntil(const std::vector<int16_t>& capture, size_t from, size_t to) {
  size_t last = from;
  for (size_t f = from; f < to; ++f)
    if (capture[2 * f] != 0 || capture[2 * f + 1] != 0) last = f + 1;
  return last;
}

// The capture of a switch from tune A to tune B and a Close: A from its first sound, cut by a
// fade of at most 256 frames, silence, then B from its first sound, soon after A's end, and
// after B's fade silence again.
void ExpectSwitch(const std::vector<int16_t>& capture, const std::vector<int16_t>& a,
                  const std::vector<int16_t>& b, size_t b_frames) {
  const size_t b_start = FindTuneStart(capture, b);
  ASSERT_NE(b_start, SIZE_MAX) << "the new tune's start is not in the capture";
  const size_t b_end = b_start + MatchingFrames(capture, b_start, b);
  EXPECT_GE(b_end - b_start, b_frames) << "the new tune was cut or changed";
  const size_t frames = capture.size() / 2;
  EXPECT_GT(frames - b_end, 8820u) << "less than 0.2 s were captured after the Close";
  EXPECT_LE(SoundUntil(capture, b_end, frames) - b_end, 256u) << "Close left sound playing";
  // Before it: the old tune from its start (or nothing of it, when the switch came before it was
  // heard), then at most a fade.
  const size_t first = FirstSound(capture);
  const size_t a_end = first < b_start ? first + MatchingFrames(capture, first, a) : first;
  EXPECT_LE(SoundUntil(capture, a_end, b_start) - a_end, 256u)
      << "the old tune went on after the switch, or other sound came";
  // A late start of the new tune is more than a few device buffers after the old one ends.
#ifdef RAVELNOTE_SANITIZED
  constexpr size_t kLate = 8 * 2048;
#else
  constexpr size_t kLate = 3 * 2048;
#endif
  const size_t from = first < b_start ? a_end : 0;
  EXPECT_LT(b_start - from, kLate) << "the new tune started late";
}

TEST(LibraryTest, ASwitchPlaysTheNextTuneFromItsFirstFrameAndNothingOfTheLast) {
  const auto tune_a = TestBlock(), tune_b = TestBlock(5);
  const std::vector<int16_t> a = OfflineRender(tune_a, 3 * 44100), b = OfflineRender(tune_b, 3 * 44100);
  // While A is heard, and while A's first buffer is still being rendered (before it is heard).
  for (const int delay_ms : {400, 0}) {
    SCOPED_TRACE(::testing::Message() << "switch after " << delay_ms << " ms");
    const std::string path = ::testing::TempDir() + "rnsynth_switch.raw";
    UseDriver("disk", path);
    {
      Library lib;
      ASSERT_TRUE(lib.complete());
      lib.Init(tune_a.data(), nullptr);
      lib.Play();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      lib.Switch(tune_b);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      lib.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ExpectSwitch(ReadCapture(path), a, b, 22050);
  }
}

TEST(LibraryTest, ASwitchEveryTenMillisecondsKeepsWorking) {
#ifdef RAVELNOTE_SANITIZED
  constexpr int kSeconds = 10;
#else
  constexpr int kSeconds = 60;
#endif
  const auto tune_a = TestBlock(), tune_b = TestBlock(5), last = TestBlock(9);
  const std::string path = ::testing::TempDir() + "rnsynth_churn.raw";
  UseDriver("disk", path);
  {
    Library lib;
    ASSERT_TRUE(lib.complete());
    lib.Init(tune_a.data(), nullptr);
    lib.Play();
    // How long the window thread spends in a switch: reported, not judged (the machine is shared).
    std::vector<double> ms;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const auto before = std::chrono::steady_clock::now();
      lib.Switch(i % 2 ? tune_a : tune_b);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%zu switches (Close, Init, Play): median %.3f ms, max %.3f ms\n", ms.size(), ms[ms.size() / 2],
                ms.back());
    // The last switch is heard whole, from its first frame.
    lib.Switch(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_GT(lib.GetTime(), 500);
    lib.Close();
  }
  const std::vector<int16_t> capture = ReadCapture(path);
  const std::vector<int16_t> render = OfflineRender(last, 3 * 44100);
  const size_t at = FindTuneStart(capture, render);
  ASSERT_NE(at, SIZE_MAX) << "the last tune's start is not in the capture";
  EXPECT_GE(MatchingFrames(capture, at, render), 22050u);
}

TEST(LibraryTest, UnloadingClosesTheDeviceAndALaterLoadOpensItAgain) {
  const auto tune_a = TestBlock(), tune_b = TestBlock(5);
  const std::string first = ::testing::TempDir() + "rnsynth_unload1.raw";
  const std::string second = ::testing::TempDir() + "rnsynth_unload2.raw";
  UseDriver("disk", first);
  {
    Library lib;
    ASSERT_TRUE(lib.complete());
    lib.Init(tune_a.data(), nullptr);
    lib.Play();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Unloaded while it plays, without a Close, as at the end of the program.
    lib.Unload();
    EXPECT_EQ(dlopen(RNSYNTH_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  }
  // A device left open would go on writing the file (or call into the unloaded code).
  const size_t size = ReadCapture(first).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadCapture(first).size(), size) << "the device went on after the library was unloaded";
  EXPECT_GT(size, 0u);

  UseDriver("disk", second);
  {
    Library lib;
    ASSERT_TRUE(lib.complete());
    lib.Init(tune_b.data(), nullptr);
    lib.Play();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  const std::vector<int16_t> capture = ReadCapture(second);
  const std::vector<int16_t> render = OfflineRender(tune_b, 3 * 44100);
  const size_t at = FindTuneStart(capture, render);
  ASSERT_NE(at, SIZE_MAX) << "the second load played nothing of its tune";
  EXPECT_GE(MatchingFrames(capture, at, render), 11025u);
}

}  // namespace
}  // namespace rn::synth
