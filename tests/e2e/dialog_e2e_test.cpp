// The hidden-tune dialog in the real window: opened by the real key code again and again, answered
// by real clicks and keys, it must leave the disc running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/window_probes.h"
#include "tests/e2e/x_session.h"

namespace rn::e2e {
namespace {

// The main window is found by this title; the dialog title below is anchored at both ends, so only
// a window titled exactly Information counts as the dialog.
const std::string kSearch = "Ravelnote001";
const std::string kDialogSearch = "^Information$";

class DialogE2E : public ::testing::Test {
 protected:
  // The program gets a dummy audio driver and its own TMPDIR, named with this process id, so
  // parallel runs keep their files and stderr apart.
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no Xvfb/openbox";
    tmp_ = ::testing::TempDir() + "ravelnote-dialog-e2e-" + std::to_string(getpid());
    std::system(("mkdir -p '" + tmp_ + "'").c_str());
    auto env = x_.Env();
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("TMPDIR=" + tmp_);
    program_ = std::make_unique<Process>(std::vector<std::string>{RAVELNOTE_BIN}, env, tmp_ + "/stderr.txt");
    auto windows = x_.FindWindows(kSearch, 1, 15000);
    ASSERT_FALSE(windows.empty()) << "no window";
    window_ = windows.front();
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      program_->Wait(10000);
    }
    // The directory is removed even when the program never started.
    std::system(("rm -rf '" + tmp_ + "'").c_str());
  }

  // Wait(0) returns a value only once the process has exited, so an empty result means it is still
  // running.
  bool Alive() { return !program_->Wait(0).has_value(); }
  // Waits until no dialog is on screen; false when one is still there after `timeout_ms`.
  bool WaitForNoDialog(int timeout_ms) {
    const int64_t end = MonotonicMs() + timeout_ms;
    while (!x_.FindWindows(kDialogSearch, 0, 0).empty()) {
      // A dead program ends the wait at once, so a crash is reported without waiting out the full
      // timeout.
      if (MonotonicMs() > end || !Alive()) return false;
      SleepMs(30);
    }
    return true;
  }
  void ClickClient(Window w, int x, int y) {
    int ox = 0, oy = 0;
    x_.ClientOrigin(w, &ox, &oy);
    x_.Command("xdotool mousemove --sync " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " click 1");
  }
  // The dialog's two buttons, Yes then No, centred at its foot.
  void ClickButton(Window dialog, bool yes) {
    // WIDTH and HEIGHT are read from xdotool's shell-style output; a missing key yields 0.
    const std::string geometry = x_.Command("xdotool getwindowgeometry --shell " + std::to_string(dialog));
    auto value = [&](const std::string& key) {
      const size_t at = geometry.find(key + "=");
      return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    const int w = value("WIDTH"), h = value("HEIGHT");
    // Two 75-pixel buttons 8 apart are centred across the width, and yes_x is the middle of the
    // first: for a width of 300, (300 - 158) / 2 + 37 = 108, so No is clicked at 191, 24 pixels
    // above the bottom.
    const int yes_x = (w - (2 * 75 + 8)) / 2 + 37;
    ClickClient(dialog, yes ? yes_x : yes_x + 75 + 8, h - 12 - 12);
  }

  XSession x_;
  std::string tmp_;
  std::unique_ptr<Process> program_;
  Window window_ = 0;
};

TEST_F(DialogE2E, ThirtyDialogsInARowAnsweredEveryWayLeaveTheDiscRunning) {
  enum Answer { kClickNo, kKeyN, kEscape, kClickYes };
  const char* const kNames[] = {"click No", "key n", "Escape", "click Yes"};
  for (int i = 0; i < 30; ++i) {
    // i % 4 cycles the four answers, so over 30 dialogs the first two are used 8 times and the
    // last two 7 times.
    const Answer answer = Answer(i % 4);
    SCOPED_TRACE("dialog " + std::to_string(i + 1) + ", answered by " + kNames[answer]);
    // The main window is activated first so the key chord reaches it rather than whatever window
    // last had focus.
    x_.Command("xdotool windowactivate --sync " + std::to_string(window_));
    // Ctrl is held while the letters are typed, which opens the dialog.
    x_.Command("xdotool keydown ctrl key b r y n w e x keyup ctrl");
    auto dialogs = x_.FindWindows(kDialogSearch, 1, 10000);
    ASSERT_TRUE(Alive()) << ReadFile(tmp_ + "/stderr.txt");
    ASSERT_EQ(dialogs.size(), 1u) << "no dialog";
    const Window dialog = dialogs.front();
    switch (answer) {
      case kClickNo: ClickButton(dialog, false); break;
      case kKeyN: x_.Command("xdotool key n"); break;
      case kEscape: x_.Command("xdotool key Escape"); break;
      case kClickYes: ClickButton(dialog, true); break;
    }
    // Each dialog must be gone before the next chord, or the next search would find the old one.
    ASSERT_TRUE(WaitForNoDialog(10000)) << "the dialog stayed, or the program died:\n"
                                        << ReadFile(tmp_ + "/stderr.txt");
  }
  SleepMs(500);
  ASSERT_TRUE(Alive()) << ReadFile(tmp_ + "/stderr.txt");

  // The now-playing line still drifts: its rows change within half a second.
  const Image a = x_.CaptureClient(window_, kClientW, kClientH);
  SleepMs(500);
  const Image b = x_.CaptureClient(window_, kClientW, kClientH);
  int changed = 0;
  // Only the now-playing line's rows are compared, so the rest of the window cannot account for
  // the change.
  for (int y = kLineTop; y < kLineBottom; ++y)
    for (int x = 0; x < kClientW; ++x) changed += a.At(x, y) != b.At(x, y);
  EXPECT_GT(changed, 20) << "the now-playing line stands still";
  const std::string err = ReadFile(tmp_ + "/stderr.txt");
  EXPECT_EQ(err.find("X Error"), std::string::npos) << err;
}

}  // namespace
}  // namespace rn::e2e
