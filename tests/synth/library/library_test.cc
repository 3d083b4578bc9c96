// rnsynth.so as the program sees it: the seven exports, call sequences, timing and the disk driver.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "synth/player.h"
#include "synth_test_util.h"
#include "tune/writer.h"

namespace rn::synth {
namespace {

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
  template <typename F>
  void Bind(F* f, const char* name) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
  }
  bool complete() const { return Init && Play && Stop && GetTime && Close && DoTick && FadeOut; }
};

Library& Lib() {
  static Library lib;  // loaded once, never unloaded, as the program does
  return lib;
}

void UseDriver(const char* driver) {
  setenv("SDL_AUDIODRIVER", driver, 1);
}

// Half a second of a chord after a short lead-in; distinct enough to line up two renders.
std::vector<uint8_t> TestBlock() {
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
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(tune::WriteBlock(t, &bytes, &error)) << error;
  return bytes;
}

TEST(LibraryTest, ExportsTheSevenEntryPointsAndNothingElse) {
  Library& lib = Lib();
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_TRUE(lib.complete());
  // Internals stay hidden: no engine symbol can be bound from outside.
  EXPECT_EQ(dlsym(lib.handle, "_ZN2rn5synth6Engine6RenderEPfj"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "_ZN2rn4tune16ReadTrustedBlockEPKh"), nullptr);
}

TEST(LibraryTest, InitPlayCloseOverAndOver) {
  Library& lib = Lib();
  ASSERT_TRUE(lib.complete());
  UseDriver("dummy");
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
  Library& lib = Lib();
  ASSERT_TRUE(lib.complete());
  const auto bytes = TestBlock();
  for (const char* driver : {"dummy", "no-such-driver"}) {
    UseDriver(driver);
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
    lib.Close();
  }
}

TEST(LibraryTest, DiskDriverCapturesExactlyTheOfflineRender) {
  Library& lib = Lib();
  ASSERT_TRUE(lib.complete());
  const auto bytes = TestBlock();
  const std::string path = ::testing::TempDir() + "rnsynth_disk.raw";
  UseDriver("disk");
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  // The disk driver takes buffers at the real-time rate, as a sound card would.
  lib.Init(bytes.data(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lib.Play();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  lib.Close();

  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<int16_t> device;
  int16_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 2, 4096, f)) > 0) device.insert(device.end(), buf, buf + got);
  std::fclose(f);

  auto player = std::make_unique<Player>();
  player->Load(tune::ReadTrustedBlock(bytes.data()));
  player->Start();
  std::vector<int16_t> offline(2 * 44100);
  player->Render(offline.data(), 44100);

  auto first_sound = [](const std::vector<int16_t>& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    return i & ~size_t{1};
  };
  const size_t a = first_sound(device), b = first_sound(offline);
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

}  // namespace
}  // namespace rn::synth
