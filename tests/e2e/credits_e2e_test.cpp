// The credits view in the real window: real clicks switch the views while the now-playing line
// drifts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/e2e/window_probes.h"
#include "tests/e2e/x_session.h"

namespace rn::e2e {
namespace {

const std::string kSearch = "Ravelnote001";

class CreditsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no Xvfb/openbox";
    tmp_ = ::testing::TempDir() + "ravelnote-credits-e2e-" + std::to_string(getpid());
    std::system(("mkdir -p '" + tmp_ + "'").c_str());
    auto env = x_.Env();
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("TMPDIR=" + tmp_);
    program_ = std::make_unique<Process>(std::vector<std::string>{RAVELNOTE_BIN}, env,
                                         tmp_ + "/stderr.txt");
    auto windows = x_.FindWindows(kSearch, 1, 15000);
    ASSERT_FALSE(windows.empty()) << "no window";
    window_ = windows.front();
    x_.ClientOrigin(window_, &ox_, &oy_);
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      program_->Wait(10000);
    }
  }

  Image Shot(const std::string& name = "") {
    Image shot = x_.CaptureClient(window_, kClientW, kClientH);
    if (!name.empty()) shot.SavePng(std::string(E2E_OUT_DIR) + "/" + name + ".png");
    return shot;
  }
  void Click(int x, int y) {
    x_.Command("xdotool mousemove --sync " + std::to_string(ox_ + x) + " " +
               std::to_string(oy_ + y) + " click 1");
  }
  // Takes screenshots until `ok` holds for one, at most `timeout_ms`; the last one taken.
  Image WaitFor(const std::function<bool(const Image&)>& ok, int timeout_ms, int poll_ms = 40) {
    const int64_t end = MonotonicMs() + timeout_ms;
    Image shot = Shot();
    while (!ok(shot) && MonotonicMs() < end) {
      SleepMs(poll_ms);
      shot = Shot();
    }
    return shot;
  }
  // A screenshot 400 ms after `before` shows the now-playing line moved left, at most one pixel per
  // 40 ms.
  void ExpectLineMoves(const Image& before, int64_t before_ms, const char* phase) {
    SleepMs(400);
    const Image after = Shot();
    const int64_t elapsed = MonotonicMs() - before_ms;
    const int d = LineShift(before, after, int(elapsed / 40) + 3);
    EXPECT_GE(d, 1) << phase << ": the line did not move in " << elapsed << " ms";
    if (d < 1) {
      before.SavePng(std::string(E2E_OUT_DIR) + "/line-before-" + phase + ".png");
      after.SavePng(std::string(E2E_OUT_DIR) + "/line-after-" + phase + ".png");
    }
  }

  XSession x_;
  std::string tmp_;
  std::unique_ptr<Process> program_;
  Window window_ = 0;
  int ox_ = 0, oy_ = 0;
};

TEST_F(CreditsE2E, ClicksSwitchBetweenBlobsAndScrollingCreditsWhileTheLineDrifts) {
  const int field = kClientW * kPictureH;
  auto blobs_show = [&](const Image& s) {
    return FindInPicture(s, IsFieldMagenta).count > field / 4;
  };

  // The picture: the blob field, and the line drifting.
  Image picture = WaitFor(blobs_show, 10000);
  int64_t picture_ms = MonotonicMs();
  ASSERT_TRUE(blobs_show(picture)) << "no blob field";
  EXPECT_EQ(FindInPicture(picture, IsHeadingCyan).count, 0);
  ExpectLineMoves(picture, picture_ms, "picture");

  // A click on the picture: the credits come up from the bottom edge, cyan heading first.
  Click(120, 100);
  Image first =
      WaitFor([](const Image& s) { return FindInPicture(s, IsHeadingCyan).count > 30; }, 5000);
  const int64_t first_ms = MonotonicMs();
  Shot("credits-1");
  const Box a = FindInPicture(first, IsHeadingCyan);
  ASSERT_GT(a.count, 30) << "no cyan heading after the click";
  EXPECT_GT(a.top, kPictureH / 2) << "the credits start at the bottom edge";
  // The blob field is gone: a black page with a little text.
  EXPECT_EQ(FindInPicture(first, IsFieldMagenta).count, 0);
  EXPECT_GT(FindInPicture(first, IsBlack).count, field * 9 / 10);
  ExpectLineMoves(first, first_ms, "credits");

  SleepMs(300);
  const Image second = Shot("credits-2");
  const int64_t second_ms = MonotonicMs();
  const Box b = FindInPicture(second, IsHeadingCyan);
  ASSERT_GT(b.count, 30);
  // Up at one pixel per 50 ms; a loaded machine may step late, never early.
  EXPECT_GE(a.top - b.top, 3);
  EXPECT_LE(a.top - b.top, int((second_ms - first_ms) / 50) + 3);

  // A click on the credits: the blob field is back and moves on.
  Click(176, 60);
  Image back = WaitFor(blobs_show, 5000);
  const int64_t back_ms = MonotonicMs();
  Shot("picture-again");
  ASSERT_TRUE(blobs_show(back)) << "the blobs did not come back";
  EXPECT_EQ(FindInPicture(back, IsHeadingCyan).count, 0);
  ExpectLineMoves(back, back_ms, "picture again");
  SleepMs(200);
  const Image later = Shot();
  int changed = 0;
  for (int y = 0; y < kPictureH; y += 4)
    for (int x = 0; x < kClientW; x += 4) changed += back.At(x, y) != later.At(x, y);
  EXPECT_GT(changed, 50) << "the blob field stands still";

  // Shown again through the now-playing line, the credits start over from the bottom.
  int line_x = -1;
  for (int x = 0; x < kClientW && line_x < 0; ++x)
    for (int y = kLineTop; y < kLineBottom; ++y)
      if (!IsBlack(later.At(x, y))) line_x = x;
  ASSERT_GE(line_x, 0) << "the line is off the panel";
  Click(std::min(line_x + 2, kClientW - 1), kPictureH + 7);
  Image again =
      WaitFor([](const Image& s) { return FindInPicture(s, IsHeadingCyan).count > 30; }, 5000);
  const Box c = FindInPicture(again, IsHeadingCyan);
  ASSERT_GT(c.count, 30) << "no credits after a click on the line";
  EXPECT_GT(c.top, kPictureH / 2);
}

TEST_F(CreditsE2E, MagentaSectionHeadingsScrollUpAfterTheGreetings) {
  // 73 lines of 13 pixels or so at 20 pixels a second: the first section heading needs ~48 s.
  Click(120, 100);
  auto heading = [](const Image& s) {
    const Box b = FindInPicture(s, IsFieldMagenta);
    return b.count > 30 && b.count < 3000 && b.bottom < kPictureH - 2;
  };
  const Image first = WaitFor(heading, 75000, 250);
  const int64_t first_ms = MonotonicMs();
  ASSERT_TRUE(heading(first)) << "no magenta heading on a black page";
  Shot("credits-thanks");
  EXPECT_EQ(FindInPicture(first, IsHeadingCyan).count, 0) << "the first heading has long gone";
  SleepMs(500);
  const Image second = Shot();
  const Box a = FindInPicture(first, IsFieldMagenta), b = FindInPicture(second, IsFieldMagenta);
  ASSERT_GT(b.count, 30);
  EXPECT_GE(a.top - b.top, 4);
  EXPECT_LE(a.top - b.top, int((MonotonicMs() - first_ms) / 50) + 3);
}

}  // namespace
}  // namespace rn::e2e
