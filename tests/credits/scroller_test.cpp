// The credits scroller control: stepping, wrapping, restarting, drawing and its switch.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/application.h"
#include "forms/form.h"
#include "forms/scrollingcredits.h"
#include "forms/timer.h"

namespace rn::forms {
namespace {

uint64_t g_now = 1000;
uint64_t FakeClock() {
  return g_now;
}

struct Px {
  int r, g, b;
};

// Which of the test colours a pixel shows, by its dominant channels.
bool IsRed(Px p) {
  return p.r > 120 && p.g < 60 && p.b < 60;
}
bool IsGreen(Px p) {
  return p.g > 120 && p.r < 60 && p.b < 60;
}
bool IsBlue(Px p) {
  return p.b > 120 && p.r < 60 && p.g < 60;
}
bool IsWhite(Px p) {
  return p.r > 120 && p.g > 120 && p.b > 120;
}
bool IsBlack(Px p) {
  return p.r == 0 && p.g == 0 && p.b == 0;
}

struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1, count = 0;
  bool Empty() const { return count == 0; }
};

constexpr TColor kBorder = RGBColor(200, 40, 200);
constexpr int kX = 10, kY = 8, kW = 120, kH = 60;

// A form with one scroller at (kX, kY), kW x kH, framed in kBorder on black.
class ScrollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    g_now = 1000;
    SetClockForTesting(&FakeClock);
    form_ = std::make_unique<TForm>(nullptr);
    form_->SetClientSize(140, 80);
    s_ = new TScrollingCredits(form_.get());
    s_->SetParent(form_.get());
    s_->SetBounds(kX, kY, kW, kH);
    s_->SetCreditsFont(TFont{"Tahoma", -11, 0, clWhite});
    s_->SetBackgroundColor(clBlack);
    s_->SetBorderColor(kBorder);
    s_->SetShowBorder(true);
    s_->OnClick = [this](TObject*) { ++clicks_; };
  }
  void TearDown() override {
    form_.reset();
    SetClockForTesting(nullptr);
  }

  void Advance(uint64_t ms) {
    g_now += ms;
    Application->ProcessMessages();
  }
  void Steps(int n) {
    for (int i = 0; i < n; ++i) s_->Step();
  }
  void Paint() {
    form_->InvalidateRect(form_->ClientRect());
    form_->UpdateWindow();
  }
  // A pixel of the form's back buffer in the scroller's coordinates.
  Px At(int x, int y) {
    SDL_Surface* b = form_->BackBuffer();
    const uint32_t v = static_cast<uint32_t*>(b->pixels)[(kY + y) * b->pitch / 4 + kX + x];
    return {int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF};
  }
  // Where pixels of one kind lie inside the frame.
  template <class Pred>
  Box Find(Pred pred) {
    Box box;
    for (int y = 1; y < kH - 1; ++y)
      for (int x = 1; x < kW - 1; ++x)
        if (pred(At(x, y))) {
          box.left = std::min(box.left, x), box.right = std::max(box.right, x);
          box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
          ++box.count;
        }
    return box;
  }
  bool AnyText() {
    return !Find([](Px p) { return !IsBlack(p); }).Empty();
  }

  std::unique_ptr<TForm> form_;
  TScrollingCredits* s_ = nullptr;
  int clicks_ = 0;
};

TEST_F(ScrollerTest, StepsOnePixelPerIntervalOnlyWhileSwitchedOnAndAnimating) {
  s_->SetCredits({"one", "two"});
  EXPECT_EQ(s_->Interval(), 50u);
  s_->SetAnimate(true);
  struct Tick {
    uint64_t advance;
    int offset;
  };
  // 49 ms early, then one step per 50 ms; a late timer steps once, not once per missed interval.
  for (Tick t : {Tick{49, 0}, {1, 1}, {50, 2}, {30, 2}, {20, 3}, {400, 4}, {49, 4}, {1, 5}}) {
    Advance(t.advance);
    EXPECT_EQ(s_->ScrollOffset(), t.offset) << "at " << g_now;
  }
  // Switched off: no steps, and the place is kept; switched on again it goes on from there.
  s_->SetVisible(false);
  Advance(500);
  Steps(3);
  EXPECT_EQ(s_->ScrollOffset(), 5);
  s_->SetVisible(true);
  Advance(50);
  EXPECT_EQ(s_->ScrollOffset(), 6);
  // Animate off stops it too.
  s_->SetAnimate(false);
  Advance(500);
  Steps(3);
  EXPECT_EQ(s_->ScrollOffset(), 6);

  s_->SetInterval(20);
  s_->SetAnimate(true);
  Advance(20);
  EXPECT_EQ(s_->ScrollOffset(), 1);
}

TEST_F(ScrollerTest, AnimateTrueStartsBelowTheBottomEveryTime) {
  s_->SetCredits({"&c0,255,0;MMMMMM"});
  s_->SetAnimate(true);
  Paint();
  EXPECT_FALSE(AnyText()) << "nothing shows before the first step";
  Steps(30);
  Paint();
  EXPECT_TRUE(AnyText());

  // Again while it is animating: back to the start, and the next step is one interval away.
  Advance(30);
  s_->SetAnimate(true);
  EXPECT_EQ(s_->ScrollOffset(), 0);
  Advance(30);
  EXPECT_EQ(s_->ScrollOffset(), 0);
  Advance(20);
  EXPECT_EQ(s_->ScrollOffset(), 1);

  // A hide and show as the window does it: whatever the place, a showing starts over.
  Steps(40);
  s_->SetAnimate(false);
  s_->SetVisible(false);
  s_->SetVisible(true);
  s_->SetAnimate(true);
  EXPECT_EQ(s_->ScrollOffset(), 0);
  Paint();
  EXPECT_FALSE(AnyText());
}

TEST_F(ScrollerTest, TextComesInAgainFromTheBottomAfterTheLastLineHasLeftTheTop) {
  s_->SetCredits({"&c0,255,0;MMMM", "", "&c0,0,255;WWWW"});
  const int lh = s_->LineHeight();
  ASSERT_GT(lh, 5);
  EXPECT_EQ(s_->PassLength(), kH + 3 * lh);
  s_->SetAnimate(true);

  // Half the last line has gone above the top edge: the blue pixels lie in its remaining rows.
  Steps(kH + 2 * lh + lh / 2);
  Paint();
  Box blue = Find(IsBlue);
  ASSERT_FALSE(blue.Empty());
  EXPECT_LT(blue.bottom, lh - lh / 2);
  EXPECT_TRUE(Find(IsGreen).Empty());

  // One step before the end the offset is still counting; the step after it is the start again.
  Steps(s_->PassLength() - 1 - s_->ScrollOffset());
  EXPECT_EQ(s_->ScrollOffset(), s_->PassLength() - 1);
  s_->Step();
  EXPECT_EQ(s_->ScrollOffset(), 0);
  Paint();
  EXPECT_FALSE(AnyText());

  // The first line shows again at the bottom, and the cycle repeats for as long as it runs.
  Steps(lh);
  Paint();
  Box green = Find(IsGreen);
  ASSERT_FALSE(green.Empty());
  EXPECT_GE(green.top, kH - lh);
  for (int pass = 0; pass < 3; ++pass) Steps(s_->PassLength());
  EXPECT_EQ(s_->ScrollOffset(), lh);

  // A shorter view while the text is below its new bottom edge: the next step wraps.
  s_->SetHeight(10);
  Steps(s_->PassLength() - s_->ScrollOffset());
  EXPECT_EQ(s_->ScrollOffset(), 0);
}

TEST_F(ScrollerTest, LinesAreCentredOneBaseLineHeightApartWithTheirCodes) {
  s_->SetCredits(
      {"&c255,0,0;Red line", "&b&u&c0,255,0;Bold Green", "&i&c0,0,255;Blue italic text"});
  const int lh = s_->LineHeight();
  s_->SetAnimate(true);
  const int top = 4;
  Steps(kH - top);  // the first line's top now stands at y = 4
  Paint();

  const Box boxes[] = {Find(IsRed), Find(IsGreen), Find(IsBlue)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Box& b = boxes[i];
    ASSERT_FALSE(b.Empty());
    // Each line in its own slot of one base line height, whatever its style.
    EXPECT_GE(b.top, top + i * lh);
    EXPECT_LT(b.bottom, top + (i + 1) * lh);
    // Centred: the margins left and right of the ink differ by little more than side bearings.
    EXPECT_LE(std::abs(b.left - (kW - 1 - b.right)), 3) << b.left << ".." << b.right;
  }
  // The underline of the bold line: one row of ink nearly as wide as the line.
  int widest_run = 0;
  for (int y = boxes[1].top; y <= boxes[1].bottom; ++y) {
    int run = 0;
    for (int x = boxes[1].left; x <= boxes[1].right; ++x) {
      run = IsGreen(At(x, y)) ? run + 1 : 0;
      widest_run = std::max(widest_run, run);
    }
  }
  EXPECT_GE(widest_run, (boxes[1].right - boxes[1].left) * 9 / 10);

  // Solid background between the lines, the frame along all four edges.
  EXPECT_TRUE(IsBlack(At(kW / 2, top + 3 * lh + 2)));
  for (int i = 0; i < kW; ++i) {
    for (Px p : {At(i, 0), At(i, kH - 1)}) EXPECT_TRUE(p.r == 200 && p.g == 40 && p.b == 200) << i;
  }
  for (int i = 0; i < kH; ++i) {
    for (Px p : {At(0, i), At(kW - 1, i)}) EXPECT_TRUE(p.r == 200 && p.g == 40 && p.b == 200) << i;
  }
  s_->SetShowBorder(false);
  Paint();
  EXPECT_TRUE(IsBlack(At(0, kH / 2)));
}

TEST_F(ScrollerTest, StylesChangeTheInkAndEveryLineStartsFromTheBaseFont) {
  // The same word four times, once per style, each line in its own run of the scroller.
  auto ink = [&](const std::string& line) {
    s_->SetCredits({line, "Word"});
    s_->SetAnimate(true);
    Steps(kH - 4);
    Paint();
    Box first{}, second{};
    const int lh = s_->LineHeight();
    for (int y = 1; y < kH - 1; ++y)
      for (int x = 1; x < kW - 1; ++x)
        if (IsWhite(At(x, y))) ++(y < 4 + lh ? first : second).count;
    return std::pair{first.count, second.count};
  };
  const auto [regular, regular_next] = ink("Word");
  const auto [bold, bold_next] = ink("&bWord");
  const auto [underlined, underlined_next] = ink("&uWord");
  EXPECT_GT(regular, 10);
  EXPECT_GT(bold, regular);
  EXPECT_GT(underlined, regular);
  // The line after a styled one is drawn in the plain base font again.
  EXPECT_EQ(bold_next, regular_next);
  EXPECT_EQ(underlined_next, regular_next);
}

TEST_F(ScrollerTest, SwitchedOffDrawsNothingButStillTakesClicks) {
  s_->SetCredits({"&c0,255,0;MMMM"});
  s_->SetAnimate(true);
  Steps(20);
  s_->SetVisible(false);
  EXPECT_FALSE(s_->Visible());
  Paint();
  // The form's own button face shows where the scroller lies.
  EXPECT_EQ(Find([](Px p) { return p.r == 0xD4 && p.g == 0xD0 && p.b == 0xC8; }).count,
            (kW - 2) * (kH - 2));
  struct Click {
    int x, y, clicks;
  };
  for (Click c :
       {Click{kX, kY, 1}, {kX + kW - 1, kY + kH - 1, 2}, {kX + kW, kY, 2}, {kX - 1, kY + 5, 2}}) {
    form_->MouseButton(true, c.x, c.y);
    form_->MouseButton(false, c.x, c.y);
    EXPECT_EQ(clicks_, c.clicks) << c.x << "," << c.y;
  }
  s_->SetVisible(true);
  form_->MouseButton(true, kX + kW / 2, kY + kH / 2);
  form_->MouseButton(false, kX + kW / 2, kY + kH / 2);
  EXPECT_EQ(clicks_, 3);
}

TEST_F(ScrollerTest, AStepRepaintsTheScrollerAndNothingElse) {
  s_->SetCredits({"&c0,255,0;MMMM"});
  s_->SetAnimate(true);
  Paint();
  // Marks in the back buffer: one outside the scroller, one inside it.
  SDL_Surface* b = form_->BackBuffer();
  auto mark = [&](int x, int y) {
    static_cast<uint32_t*>(b->pixels)[y * b->pitch / 4 + x] = 0x123456;
  };
  auto marked = [&](int x, int y) {
    return (static_cast<uint32_t*>(b->pixels)[y * b->pitch / 4 + x] & 0xFFFFFF) == 0x123456;
  };
  mark(kX + kW + 2, kY + 5);
  mark(kX + 5, kY + 5);
  s_->Step();
  form_->UpdateWindow();
  EXPECT_TRUE(marked(kX + kW + 2, kY + 5));
  EXPECT_FALSE(marked(kX + 5, kY + 5));
}

}  // namespace
}  // namespace rn::forms
