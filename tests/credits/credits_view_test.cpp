// The credits text of the program and the window's two views, with the drifting now-playing line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/credits.h"
#include "app/resources.h"
#include "app/salam.h"
#include "forms/credits_format.h"

namespace rn::app {
namespace {

using namespace rn::forms;

constexpr TColor kCyan = RGBColor(0, 255, 255);
constexpr TColor kMagenta = RGBColor(255, 0, 255);

// Line numbers count from 1, as the credits are read.
const std::string& Line(int n) {
  return CreditsText().at(size_t(n - 1));
}
CreditLine Parsed(int n) {
  return ParseCreditLine(Line(n));
}

TEST(CreditsText, LinesCodesAndEmptyLinesStandInTheirPlaces) {
  ASSERT_EQ(CreditsText().size(), 116u);
  const std::vector<int> empty = {73, 79,  84,  87,  90,  92,  95,  97,
                                  99, 106, 108, 110, 111, 114, 115, 116};
  struct Styled {
    int line;
    bool bold, underline;
    std::optional<TColor> color;
    const char* text;
  };
  const std::vector<Styled> styled = {
      {1, true, false, kCyan, "My Greetz to the following groups:"},
      {72, true, true, {}, "AND ALL WHO READ THIS"},
      {74, true, false, kMagenta, "Special Thanks goes to:"},
      {80, true, false, kMagenta, "About"},
      {82, true, false, {}, nullptr},
      {85, true, false, kMagenta, "Code,gfx,additional code"},
      {88, true, false, kMagenta, "Animatiom"},
      {98, true, false, kMagenta, "Music's"},
      {113, true, false, kCyan, " T H E    E N D "},
  };
  for (int n = 1; n <= 116; ++n) {
    SCOPED_TRACE("line " + std::to_string(n));
    const CreditLine p = Parsed(n);
    EXPECT_FALSE(p.italic);
    auto s =
        std::find_if(styled.begin(), styled.end(), [n](const Styled& st) { return st.line == n; });
    if (s != styled.end()) {
      EXPECT_EQ(p.bold, s->bold);
      EXPECT_EQ(p.underline, s->underline);
      EXPECT_EQ(p.color, s->color);
      if (s->text) {
        EXPECT_EQ(p.text, s->text);
      }
      continue;
    }
    // Every other line is plain white text, drawn as it stands.
    EXPECT_EQ(p, CreditLine{Line(n)});
    EXPECT_EQ(Line(n).empty(), std::count(empty.begin(), empty.end(), n) == 1);
  }
  // The bold code of line 82 stands in mid-line, before its last word.
  const std::string& about = Line(82);
  const size_t code = about.find("&b");
  ASSERT_NE(code, std::string::npos);
  EXPECT_GT(code, 0u);
  EXPECT_EQ(about.find(' ', code), std::string::npos);
  EXPECT_EQ(about[code - 1], ' ');

  for (auto [n, text] : std::vector<std::pair<int, const char*>>{{81, "Please dont blame me)))"},
                                                                 {86, "Vostrel"},
                                                                 {89, "Vostrel"},
                                                                 {94, "Aru you Find???"},
                                                                 {107, "Total time : 21:54 sec"}})
    EXPECT_EQ(Line(n), text) << n;
}

TEST(CreditsText, NamesTitlesAndTheDescribedSentences) {
  // 70 greetings in alphabetical order, two of them scene sites on reserved .example domains.
  std::vector<std::string> greetings(CreditsText().begin() + 1, CreditsText().begin() + 71);
  int sites = 0;
  for (size_t i = 0; i < greetings.size(); ++i) {
    EXPECT_FALSE(greetings[i].empty());
    if (i > 0) {
      EXPECT_LT(strcasecmp(greetings[i - 1].c_str(), greetings[i].c_str()), 0) << greetings[i];
    }
    sites += greetings[i].ends_with(".example");
  }
  EXPECT_EQ(sites, 2);
  for (int n = 75; n <= 78; ++n) EXPECT_FALSE(Line(n).empty()) << n;
  EXPECT_NE(Line(78).find("Ravelnote"), std::string::npos) << "the synthesizer's maker thanks last";

  const char* titles[] = {"Copper Rain",  "Glass Horizon", "Lantern Code",
                          "Night Arcade", "Signal Garden", "Slow Orbit"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Line(100 + i), titles[i]);

  EXPECT_NE(Line(83).find("C++"), std::string::npos);
  EXPECT_NE(Line(83).find("SDL2"), std::string::npos);
  EXPECT_TRUE(Line(83).ends_with(":)"));
  EXPECT_NE(Line(91).find("21:54"), std::string::npos);
  EXPECT_NE(Line(93).find("b r y n w e x"), std::string::npos);
  EXPECT_NE(Line(93).find("Ctrl"), std::string::npos);
  EXPECT_TRUE(Line(93).ends_with(" "));
  EXPECT_NE(Line(109).find('@'), std::string::npos);
  EXPECT_TRUE(Line(109).ends_with(".example"));
  EXPECT_TRUE(Line(112).ends_with(":)"));

  // No real address or site: nothing that looks like one outside .example.
  for (const std::string& line : CreditsText())
    for (const char* real : {"http", "www.", ".com", ".org", ".net", ".ru", ".de", ".cz"})
      EXPECT_EQ(line.find(real), std::string::npos) << line;
}

uint64_t g_now = 1000;
uint64_t FakeClock() {
  return g_now;
}

// The main window, built once per test process on the fake clock.
class CreditsViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_AUDIODRIVER", "dummy", 0);  // the window starts a tune; nothing must sound
    SetClockForTesting(&FakeClock);
    Application->Initialize();
    Application->SetTitle(kApplicationTitle);
    Application->CreateForm(Form1);
  }
  static void TearDownTestSuite() { SetClockForTesting(nullptr); }
  // The now-playing line as the window starts; the views carry over from test to test.
  void SetUp() override {
    Form1->Label1->SetCaption(kStartupNowPlaying);
    Form1->Label1->SetLeft(26);
  }

  static void Click(int x, int y) {
    Form1->MouseButton(true, x, y);
    Form1->MouseButton(false, x, y);
  }
  static void ClickLabel() {
    const TRect r = Form1->Label1->FormRect();
    Click(std::clamp(r.left + 3, 1, 350), r.top + r.Height() / 2);
  }
  static void Advance(uint64_t ms) {
    g_now += ms;
    Application->ProcessMessages();
  }
};

struct View {
  bool image_visible, timer1, scroll_on, animate;
  TAlign align;
  TRect bounds;
};

void ExpectView(const View& v) {
  TForm1& f = *Form1;
  EXPECT_EQ(f.Image1->Visible(), v.image_visible);
  EXPECT_EQ(f.Timer1->Enabled(), v.timer1);
  EXPECT_EQ(f.scroll->Visible(), v.scroll_on);
  EXPECT_EQ(f.scroll->Animate(), v.animate);
  EXPECT_EQ(f.scroll->Align(), v.align);
  EXPECT_EQ(f.scroll->BoundsRect(), v.bounds);
}

const View kPictureAtStart{true, true, false, false, TAlign::alNone, Bounds(349, 264, 1, 1)};
const View kPictureParked{true, true, false, false, TAlign::alNone, Bounds(0, 0, 1, 1)};
const View kCredits{false, false, true, true, TAlign::alClient, Bounds(0, 0, 353, 268)};

TEST_F(CreditsViewTest, TheScrollerAsTheWindowDescribesIt) {
  TScrollingCredits& s = *Form1->scroll;
  EXPECT_EQ(s.Credits(), CreditsText());
  EXPECT_EQ(s.CreditsFont(), (TFont{"Tahoma", -11, 0, clWhite}));
  EXPECT_EQ(s.BackgroundColor(), clBlack);
  EXPECT_EQ(s.BorderColor(), clBlack);
  EXPECT_TRUE(s.ShowBorder());
  EXPECT_EQ(s.Interval(), 50u);
  ExpectView(kPictureAtStart);
}

TEST_F(CreditsViewTest, ClicksSwitchBetweenPictureAndCreditsAndParkTheScroller) {
  // The parked pixel at (349, 264) takes clicks: the hide steps again, nothing changes.
  Click(349, 264);
  ExpectView(kPictureAtStart);

  Click(100, 100);  // on the picture
  ExpectView(kCredits);
  EXPECT_EQ(Form1->scroll->ScrollOffset(), 0);
  for (int i = 0; i < 5; ++i) Advance(50);
  EXPECT_EQ(Form1->scroll->ScrollOffset(), 5);

  // The now-playing line while the credits show: they start over from the bottom.
  ClickLabel();
  ExpectView(kCredits);
  EXPECT_EQ(Form1->scroll->ScrollOffset(), 0);
  Advance(50);
  EXPECT_EQ(Form1->scroll->ScrollOffset(), 1);

  Click(200, 250);  // anywhere on the credits
  ExpectView(kPictureParked);
  Advance(100);
  EXPECT_EQ(Form1->scroll->ScrollOffset(), 1) << "hidden credits do not scroll";

  // Now the parked pixel is the top-left corner; a click there is the scroller's, next to it the
  // picture's.
  Click(0, 0);
  ExpectView(kPictureParked);
  Click(1, 0);
  ExpectView(kCredits);
  EXPECT_EQ(Form1->scroll->ScrollOffset(), 0);

  // The track buttons stay usable, and the line shows the credits from the picture too.
  Click(5, 5);
  ExpectView(kPictureParked);
  ClickLabel();
  ExpectView(kCredits);
  Click(352, 267);
  ExpectView(kPictureParked);
}

TEST_F(CreditsViewTest, NowPlayingLineWrapsOnlyWhenStrictlyLeftOfMinusItsWidth) {
  TLabel& label = *Form1->Label1;
  const int panel = Form1->Panel1->Width();
  ASSERT_EQ(panel, 353);
  const int w = label.Width();
  ASSERT_GT(w, 100);
  auto steps = [](int n) {
    for (int i = 0; i < n; ++i) Form1->Timer2Timer(nullptr);
  };

  steps(26 + w);
  EXPECT_EQ(label.Left(), -w) << "fully out, not wrapped yet";
  steps(1);
  EXPECT_EQ(label.Left(), 353);
  steps(1);
  EXPECT_EQ(label.Left(), 352);
  // A full pass is W + 354 steps.
  steps(w + 354);
  EXPECT_EQ(label.Left(), 352);

  // A label wider than the panel follows the same rule.
  label.SetCaption(std::string(60, 'W'));
  const int wide = label.Width();
  ASSERT_GT(wide, panel);
  EXPECT_EQ(label.Left(), 352) << "a new caption keeps the place";
  steps(352 + wide);
  EXPECT_EQ(label.Left(), -wide);
  steps(1);
  EXPECT_EQ(label.Left(), 353);

  // A caption change in mid-pass: the next step tests against the new width.
  label.SetCaption("Music : Slow Orbit , Time : 2:08");
  const int w2 = label.Width();
  steps(353 + w2 - 5);  // five pixels still to go with this caption
  ASSERT_EQ(label.Left(), -w2 + 5);
  label.SetCaption("Music : X , Time : 1:00");
  const int narrow = label.Width();
  ASSERT_LT(narrow, w2 - 6);
  EXPECT_EQ(label.Left(), -w2 + 5);
  steps(1);
  EXPECT_EQ(label.Left(), 353) << "already beyond -Width of the new caption";

  label.SetCaption("x");
  steps(10);
  label.SetCaption(std::string(60, 'W'));
  steps(300);
  EXPECT_EQ(label.Left(), 343 - 300) << "a wider caption just moves on";
}

TEST_F(CreditsViewTest, NowPlayingLineMovesEvery40msInBothViews) {
  TLabel& label = *Form1->Label1;
  EXPECT_TRUE(Form1->Timer2->Enabled());
  EXPECT_EQ(Form1->Timer2->Interval(), 40u);
  const int start = label.Left();
  Advance(39);
  EXPECT_EQ(label.Left(), start);
  Advance(1);
  EXPECT_EQ(label.Left(), start - 1);
  Click(100, 100);
  ExpectView(kCredits);
  for (int i = 0; i < 10; ++i) Advance(40);
  EXPECT_EQ(label.Left(), start - 11);
  Click(100, 100);
  ExpectView(kPictureParked);
  Advance(40);
  EXPECT_EQ(label.Left(), start - 12);
}

}  // namespace
}  // namespace rn::app
