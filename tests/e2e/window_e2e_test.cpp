// The real program in a real window: what it shows, its pointer, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>

#include "tests/e2e/window_probes.h"
#include "tests/e2e/x_session.h"

namespace rn::e2e {
namespace {

const std::string kTitle = "Vostrel's Ravelnote001";
const std::string kSearch = "Ravelnote001";  // xdotool takes a pattern

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no Xvfb/openbox";
    tmp_ = ::testing::TempDir() + "ravelnote-e2e-" + std::to_string(getpid());
    std::system(("mkdir -p '" + tmp_ + "'").c_str());
  }
  std::unique_ptr<Process> Start(const std::string& stderr_name = "stderr.txt") {
    auto env = x_.Env();
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("TMPDIR=" + tmp_);
    return std::make_unique<Process>(std::vector<std::string>{RAVELNOTE_BIN}, env, tmp_ + "/" + stderr_name);
  }
  Window WaitForWindow(size_t count = 1) {
    auto windows = x_.FindWindows(kSearch, count, 15000);
    EXPECT_GE(windows.size(), count);
    return windows.empty() ? 0 : windows.front();
  }

  XSession x_;
  std::string tmp_;
};

bool IsWhitish(uint32_t p) { return Image::R(p) > 170 && Image::G(p) > 170 && Image::B(p) > 170; }
// The buttons' dark night scheme: blue-grey, darker than mid-grey, never black.
bool IsNightFace(uint32_t p) {
  return !IsBlack(p) && Image::B(p) >= Image::R(p) && Image::B(p) < 170;
}

TEST_F(WindowE2E, ShowsTheWindowWithItsPanelButtonsLineAndPointerAndClosesOnRequest) {
  auto program = Start();
  Window w = WaitForWindow();
  ASSERT_NE(w, 0u);
  SleepMs(800);

  // Caption, fixed size, icon.
  EXPECT_EQ(x_.Property(w, "_NET_WM_NAME"), std::string(35, ' ') + kTitle);
  std::vector<long> hints = x_.CardinalProperty(w, "WM_NORMAL_HINTS");
  ASSERT_GE(hints.size(), 9u);
  EXPECT_EQ(hints[5], kClientW);  // minimum
  EXPECT_EQ(hints[6], kClientH);
  EXPECT_EQ(hints[7], kClientW);  // maximum
  EXPECT_EQ(hints[8], kClientH);
  // The window manager offers neither resizing nor maximising.
  std::vector<std::string> actions = x_.AtomListProperty(w, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_NE(std::find(actions.begin(), actions.end(), "_NET_WM_ACTION_CLOSE"), actions.end());
  for (const char* forbidden : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})
    EXPECT_EQ(std::find(actions.begin(), actions.end(), forbidden), actions.end()) << forbidden;
  std::vector<long> icon = x_.CardinalProperty(w, "_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);

  Image shot = x_.CaptureClient(w, kClientW, kClientH);
  shot.SavePng(std::string(E2E_OUT_DIR) + "/window.png");

  // The panel is black: the gaps between the buttons and the row below them.
  for (int gap_x : {0, 1, 69, 70, 71, 72, 140, 213, 284})
    EXPECT_TRUE(IsBlack(shot.At(gap_x, 268 + 27))) << "gap at x " << gap_x;
  EXPECT_EQ(shot.Count(0, 268 + 40, kClientW, 268 + 41, IsBlack), kClientW);

  // Five buttons in the night scheme, each with a white caption in its middle.
  for (int i = 0; i < 5; ++i) {
    const int left = 2 + 71 * i;
    SCOPED_TRACE("button " + std::to_string(i + 1));
    EXPECT_GT(shot.Count(left + 2, 268 + 17, left + 65, 268 + 38, IsNightFace), 600);
    EXPECT_GT(shot.Count(left + 10, 268 + 20, left + 57, 268 + 35, IsWhitish), 25);
  }
  // White now-playing text on the panel's first rows.
  EXPECT_GT(shot.Count(0, 268, kClientW, 268 + 15, IsWhitish), 60);

  // The custom pointer over the picture and over the panel.
  for (auto [px, py] : {std::pair{100, 100}, std::pair{30, 300}}) {
    int ox = 0, oy = 0;
    x_.ClientOrigin(w, &ox, &oy);
    x_.Command("xdotool mousemove " + std::to_string(ox + px) + " " + std::to_string(oy + py));
    SleepMs(300);
    XSession::CursorImage c = x_.Cursor();
    ASSERT_EQ(c.width, 32);
    EXPECT_EQ(c.xhot, 6);
    EXPECT_EQ(c.yhot, 7);
    const uint32_t tip = c.argb[size_t(c.yhot * c.width + c.xhot)];
    EXPECT_EQ(tip >> 24, 0xFFu);                    // opaque
    EXPECT_GT(tip & 0xFF, (tip >> 16) & 0xFF);      // dark blue outline
    const uint32_t fill = c.argb[size_t((c.yhot + 6) * c.width + c.xhot + 2)];
    EXPECT_GT(fill & 0xFF, 200u);                   // blue fill
    EXPECT_EQ(c.argb[0] >> 24, 0u);                 // transparent elsewhere
  }

  // A real close request through the window manager.
  x_.Command("xdotool windowactivate --sync " + std::to_string(w));
  x_.Command("xdotool key alt+F4");
  std::optional<int> code = program->Wait(10000);
  ASSERT_TRUE(code.has_value()) << "the program did not end on a close request";
  EXPECT_EQ(*code, 0);
}

TEST_F(WindowE2E, CaptionHintsAreInPlaceBeforeTheWindowIsFirstMappedAndTheCaptionShowsNoIcon) {
  // Our own connection sees the program's windows appear and, in the server's order, every
  // property change and the first map of each: what changes after the map came too late for the
  // window manager's first look at the window.
  Display* d = x_.display();
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  auto program = Start();
  std::set<Window> seen;
  Window w = 0;
  std::vector<std::string> changed_after_map;
  int64_t settle_end = 0;
  const int64_t end = MonotonicMs() + 15000;
  while (MonotonicMs() < (settle_end ? settle_end : end)) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == CreateNotify && e.xcreatewindow.parent == root) {
        XSelectInput(d, e.xcreatewindow.window, PropertyChangeMask | StructureNotifyMask);
        seen.insert(e.xcreatewindow.window);
      } else if (e.type == MapNotify && e.xmap.event == e.xmap.window && seen.count(e.xmap.window) && !w &&
                 x_.Property(e.xmap.window, "_NET_WM_NAME").find(kSearch) != std::string::npos) {
        w = e.xmap.window;
        settle_end = MonotonicMs() + 1500;
      } else if (e.type == PropertyNotify && w && e.xproperty.window == w) {
        if (char* name = XGetAtomName(d, e.xproperty.atom)) {
          changed_after_map.emplace_back(name);
          XFree(name);
        }
      }
    }
    SleepMs(5);
  }
  XSelectInput(d, root, NoEventMask);
  ASSERT_NE(w, 0u) << "the first map of the window was not seen";
  for (const char* hint : {"_MOTIF_WM_HINTS", "WM_NORMAL_HINTS", "_NET_WM_WINDOW_TYPE", "_NET_WM_ICON"})
    EXPECT_EQ(std::count(changed_after_map.begin(), changed_after_map.end(), hint), 0)
        << hint << " was written after the window was mapped";

  // Motif hints: functions and decorations given; moving and closing only; border and title only.
  const std::vector<long> motif = x_.CardinalProperty(w, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_EQ(motif[0], 1 | 2);
  EXPECT_EQ(motif[1], 4 | 32);
  EXPECT_EQ(motif[2], 2 | 8);
  // What the window manager made of them when it took the window on.
  const std::vector<std::string> actions = x_.AtomListProperty(w, "_NET_WM_ALLOWED_ACTIONS");
  for (const char* allowed : {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_CLOSE"})
    EXPECT_NE(std::find(actions.begin(), actions.end(), allowed), actions.end()) << allowed;
  for (const char* forbidden : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})
    EXPECT_EQ(std::find(actions.begin(), actions.end(), forbidden), actions.end()) << forbidden;

  // The icon stays for the task bar at 32 x 32; at caption size there is only a transparent one.
  const std::vector<long> icon = x_.CardinalProperty(w, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 32 * 32 + 2 + 16 * 16);
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[2 + 32 * 32], 16);
  EXPECT_EQ(std::count_if(icon.begin() + 2 + 32 * 32 + 2, icon.end(), [](long p) { return (p >> 24) & 0xFF; }), 0);
  // The caption bar's left end, where the window manager draws a window's icon, shows none of the
  // icon's peach paper or blue notes.
  SleepMs(300);
  int ox = 0, oy = 0;
  x_.ClientOrigin(w, &ox, &oy);
  ASSERT_GE(oy, 30);
  const Image caption = x_.Capture(ox, oy - 30, 48, 30);
  caption.SavePng(std::string(E2E_OUT_DIR) + "/caption-left.png");
  auto icon_ink = [](uint32_t p) {
    const int r = Image::R(p), g = Image::G(p), b = Image::B(p);
    const bool peach = r > 200 && g > 140 && r - b > 40, note = b > 150 && r < 80 && g < 100;
    return peach || note;
  };
  EXPECT_EQ(caption.Count(0, 0, 48, 30, icon_ink), 0);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(10000), std::optional<int>(0));
}

TEST_F(WindowE2E, FieldAnimatesAtAHundredTicksASecond) {
  auto program = Start();
  Window w = WaitForWindow();
  ASSERT_NE(w, 0u);
  SleepMs(500);
  const int64_t t0 = MonotonicMs();
  Image first = x_.CaptureClient(w, kClientW, kClientH);
  SleepMs(2000);
  const int64_t t1 = MonotonicMs();
  Image second = x_.CaptureClient(w, kClientW, kClientH);
  first.SavePng(std::string(E2E_OUT_DIR) + "/field-1.png");
  second.SavePng(std::string(E2E_OUT_DIR) + "/field-2.png");

  // Each screenshot shows exactly the frame of one tick, never t = 0.
  const int32_t a = FrameShown(first, 1, 2000);
  ASSERT_GT(a, 0) << "the picture is no frame of the field";
  const int32_t b = FrameShown(second, a + 1, a + 2000);
  ASSERT_GT(b, a) << "the field did not move on";
  const double ticks_per_second = double(b - a) * 1000.0 / double(t1 - t0);
  std::printf("field ticks per second: %.1f\n", ticks_per_second);
  EXPECT_GT(ticks_per_second, 70.0);
  EXPECT_LT(ticks_per_second, 110.0);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(10000), std::optional<int>(0));
}

TEST_F(WindowE2E, SigtermAndSigintEndTheProgramLikeTheCloseBox) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto program = Start();
    ASSERT_NE(WaitForWindow(), 0u);
    program->Signal(sig);
    std::optional<int> code = program->Wait(10000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    x_.FindWindows(kSearch, 0, 0);
  }
}

TEST_F(WindowE2E, SecondStartOpensASecondWindow) {
  auto first = Start("first.txt");
  ASSERT_NE(WaitForWindow(1), 0u);
  auto second = Start("second.txt");
  EXPECT_EQ(x_.FindWindows(kSearch, 2, 15000).size(), 2u);
  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10000), std::optional<int>(0));
  EXPECT_EQ(second->Wait(10000), std::optional<int>(0));
}

// The server ends (a crash, a logout) while the disc animates and plays: the program must not
// stay behind, least of all spinning on the dead connection.
TEST(DisplayLostE2E, EndsWithinTwoSecondsWithAFailingCodeWhenTheServerDies) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    XSession x;
    ASSERT_TRUE(x.ok()) << "no Xvfb/openbox";
    const std::string dir = ::testing::TempDir() + "ravelnote-lost-" + std::to_string(getpid());
    std::system(("mkdir -p '" + dir + "'").c_str());
    auto env = x.Env();
    env.push_back("SDL_AUDIODRIVER=disk");
    env.push_back("SDL_DISKAUDIOFILE=" + dir + "/audio.raw");
    env.push_back("TMPDIR=" + dir);
    Process program({RAVELNOTE_BIN}, env, dir + "/stderr.txt");
    ASSERT_FALSE(x.FindWindows(kSearch, 1, 15000).empty());
    SleepMs(500);
    x.KillServer(sig);
    const std::optional<int> code = program.Wait(2000);
    ASSERT_TRUE(code.has_value()) << "still running 2 s after its display went away";
    EXPECT_NE(*code, 0);
    EXPECT_LT(*code, 128) << "ended by a signal";
    EXPECT_NE(ReadFile(dir + "/stderr.txt").find("display"), std::string::npos);
  }
}

TEST(NoDisplayE2E, SaysSoInOneLineAndFails) {
  const std::string err = ::testing::TempDir() + "ravelnote-nodisplay.txt";
  Process program({RAVELNOTE_BIN}, {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="}, err);
  std::optional<int> code = program.Wait(10000);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_LT(*code, 128) << "ended by a signal";
  const std::string text = ReadFile(err);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("display"), std::string::npos) << text;
}

}  // namespace
}  // namespace rn::e2e
