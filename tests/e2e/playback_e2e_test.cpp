// The disc plays: captured audio against the offline render, real clicks and the hidden code.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "forms/font.h"
#include "synth/player.h"
#include "tests/e2e/x_session.h"
#include "tune/block.h"
#include "tunes/tunes.h"

namespace rn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kClientW = 353, kClientH = 309;

std::vector<int16_t> OfflineRender(int tune, size_t frames) {
  static synth::Player player;  // large: keep it off the stack
  player.Load(tune::ReadTrustedBlock(tunes::kTunes[tune - 1].data));
  player.Start();
  std::vector<int16_t> out(frames * 2);
  player.Render(out.data(), uint32_t(frames));
  return out;
}

std::vector<int16_t> ReadCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Positions below count frames (a left and a right sample).
size_t FirstSound(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = 2 * from; i < s.size(); ++i)
    if (s[i] != 0) return i / 2;
  return s.size() / 2;
}

// How many of the `frames` frames from capture frame `at` on equal the render from its first sound
// on, sample for sample.
size_t MatchingFrames(const std::vector<int16_t>& capture, size_t at, const std::vector<int16_t>& render,
                      size_t frames) {
  const size_t b = FirstSound(render);
  size_t n = 0;
  while (n < frames && 2 * (at + n) + 1 < capture.size() && 2 * (b + n) + 1 < render.size() &&
         capture[2 * (at + n)] == render[2 * (b + n)] && capture[2 * (at + n) + 1] == render[2 * (b + n) + 1])
    ++n;
  return n;
}

// The first capture frame from `from` on where the render's first 256 frames of sound begin; the
// capture's length when there is none.
size_t FindTuneStart(const std::vector<int16_t>& capture, const std::vector<int16_t>& render, size_t from) {
  for (size_t at = FirstSound(capture, from); 2 * at < capture.size(); at = FirstSound(capture, at + 1))
    if (MatchingFrames(capture, at, render, 256) == 256) return at;
  return capture.size() / 2;
}

// Finds a caption in the panel's first rows: the text rendered as the program renders it must match
// the screenshot at some horizontal place (it may be cut at the panel's edges).
bool CaptionShown(const Image& shot, const std::string& caption) {
  SDL_Surface* text = forms::RenderText(forms::TFont{"Verdana", -11, forms::fsBold, forms::clWhite}, caption);
  if (!text) return false;
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(text, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(text);
  auto alpha = [&](int x, int y) { return int((static_cast<uint32_t*>(rgba->pixels)[y * rgba->pitch / 4 + x]) >> 24); };
  bool found = false;
  for (int left = -rgba->w + 60; left < kClientW - 60 && !found; ++left) {
    int ink = 0, hits = 0, misses = 0;
    for (int y = 0; y < std::min(rgba->h, 14); ++y) {
      for (int x = std::max(0, -left); x < rgba->w && left + x < kClientW; ++x) {
        const bool solid = alpha(x, y) > 200, clear = alpha(x, y) < 20;
        const uint32_t p = shot.At(left + x, 269 + y);
        const bool white = Image::R(p) > 200 && Image::G(p) > 200;
        const bool black = Image::R(p) < 40 && Image::G(p) < 40;
        if (solid) ++ink, hits += white, misses += !white;
        if (clear) misses += !black;
      }
    }
    found = ink > 150 && hits > ink * 9 / 10 && misses < ink / 10;
  }
  SDL_FreeSurface(rgba);
  return found;
}

class PlaybackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    forms::MeasureText(forms::TFont{}, "");  // brings up the fonts for CaptionShown
    tmp_ = ::testing::TempDir() + "playback-e2e-" + std::to_string(getpid());
    fs::create_directories(tmp_);
    capture_ = tmp_ + "/audio.raw";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::unique_ptr<Process> Start() {
    auto env = x_.Env();
    env.push_back("SDL_AUDIODRIVER=disk");
    env.push_back("SDL_DISKAUDIOFILE=" + capture_);
    env.push_back("TMPDIR=" + tmp_);
    return std::make_unique<Process>(std::vector<std::string>{RAVELNOTE_BIN}, env, tmp_ + "/stderr.txt");
  }
  // Frames the device has taken so far. The device stays open from the first tune to the end, so
  // the capture runs on across switches.
  size_t CapturedFrames() {
    std::error_code error;
    const auto bytes = fs::file_size(capture_, error);
    return error ? 0 : size_t(bytes / 4);
  }
  // The tune must start from its first frame within half a second of the capture's frame `from`
  // (taken just before the action that starts it) and play on for half a second unchanged.
  void ExpectTuneFromItsStart(int tune, size_t from) {
    constexpr size_t kFrames = 22050;  // half a second
    const std::vector<int16_t> render = OfflineRender(tune, 3 * 44100);
    std::vector<int16_t> capture;
    size_t at = 0;
    for (int64_t end = MonotonicMs() + 20000; MonotonicMs() < end; SleepMs(100)) {
      capture = ReadCapture(capture_);
      at = FindTuneStart(capture, render, from);
      if (2 * (at + kFrames) <= capture.size()) break;
    }
    ASSERT_LT(2 * at, capture.size()) << "tune " << tune << " did not start from its first frame";
    EXPECT_LT(at - from, kFrames) << "tune " << tune << " started late";
    EXPECT_EQ(MatchingFrames(capture, at, render, kFrames), kFrames) << "tune " << tune;
  }
  void ClickClient(Window w, int x, int y) {
    int ox = 0, oy = 0;
    x_.ClientOrigin(w, &ox, &oy);
    x_.Command("xdotool mousemove --sync " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " click 1");
  }

  XSession x_;
  std::string tmp_, capture_;
};

TEST_F(PlaybackE2E, PlaysTuneOneThenSwitchesByClickAndByTheHiddenCode) {
  auto program = Start();
  auto windows = x_.FindWindows("Ravelnote001", 1, 15000);
  ASSERT_EQ(windows.size(), 1u);
  const Window w = windows.front();

  // Start-up plays tune 1 from its beginning.
  ExpectTuneFromItsStart(1, 0);
  EXPECT_TRUE(CaptionShown(x_.CaptureClient(w, kClientW, kClientH), "Music : Glass Horizon , Time : 4:15"));

  // A real click on Track3: tune 3 follows in the capture that runs on.
  size_t from = CapturedFrames();
  ClickClient(w, 144 + 33, 268 + 27);
  ExpectTuneFromItsStart(3, from);
  Image shot = x_.CaptureClient(w, kClientW, kClientH);
  EXPECT_TRUE(CaptionShown(shot, "Music : Slow Orbit , Time : 5:02"));
  EXPECT_FALSE(CaptionShown(shot, "Music : Glass Horizon , Time : 4:15"));

  // The hidden code with Ctrl held from the first letter to the last opens the dialog.
  x_.Command("xdotool windowactivate --sync " + std::to_string(w));
  x_.Command("xdotool keydown ctrl key b r y n w e x keyup ctrl");
  auto dialogs = x_.FindWindows("^Information$", 1, 10000);
  ASSERT_EQ(dialogs.size(), 1u) << "no dialog";
  const Window d = dialogs.front();
  SleepMs(300);
  std::string geometry = x_.Command("xdotool getwindowgeometry --shell " + std::to_string(d));
  auto value = [&](const std::string& key) {
    const size_t at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  const int dw = value("WIDTH"), dh = value("HEIGHT");
  ASSERT_GT(dw, 150);
  Image dialog = x_.CaptureClient(d, dw, dh);
  dialog.SavePng(std::string(E2E_OUT_DIR) + "/hidden-dialog.png");
  // While the dialog is open the now-playing line keeps moving.
  Image a = x_.CaptureClient(w, kClientW, kClientH);
  SleepMs(400);
  Image b = x_.CaptureClient(w, kClientW, kClientH);
  EXPECT_NE(a.Count(0, 268, kClientW, 283, [](uint32_t) { return true; }), 0);
  bool line_moved = false;
  for (int y = 268; y < 283 && !line_moved; ++y)
    for (int x = 0; x < kClientW && !line_moved; ++x) line_moved = a.At(x, y) != b.At(x, y);
  EXPECT_TRUE(line_moved);

  // Yes: the first of the two centred buttons at the dialog's foot.
  const int yes_x = (dw - (2 * 75 + 8)) / 2 + 37, yes_y = dh - 12 - 12;
  from = CapturedFrames();
  ClickClient(d, yes_x, yes_y);
  ExpectTuneFromItsStart(6, from);
  EXPECT_TRUE(x_.FindWindows("^Information$", 0, 0).empty());
  EXPECT_TRUE(CaptionShown(x_.CaptureClient(w, kClientW, kClientH), "Music : Lantern Code , Time : 2:08"));

  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(10000), std::optional<int>(0));
}

}  // namespace
}  // namespace rn::e2e
