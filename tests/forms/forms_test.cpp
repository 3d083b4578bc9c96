// The form library's behaviour without a visible window: timers, click routing, z-order, labels.
#include <SDL.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "forms/application.h"
#include "forms/font.h"
#include "forms/form.h"
#include "forms/indexed_blit.h"
#include "forms/freebutton.h"
#include "forms/scrollingcredits.h"
#include "forms/stdctrls.h"
#include "forms/timer.h"

namespace rn::forms {
namespace {

uint64_t g_now = 1000;
uint64_t FakeClock() { return g_now; }

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    g_now = 1000;
    SetClockForTesting(&FakeClock);
  }
  void TearDown() override { SetClockForTesting(nullptr); }
};

TEST_F(FormsTest, TimerFiresOncePerIntervalAndLateTimerFiresOnce) {
  TimerQueue queue;
  TTimer timer(nullptr, &queue);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetInterval(10);  // due at 1010

  struct Step {
    uint64_t now;
    int ticks_after;
  };
  // 1005 early; 1010 due; 1015 not again; 1020 due; 1095 late by 65 ms fires once; 1100 not
  // again (the next interval counts from 1095), 1105 fires.
  for (Step s : {Step{1005, 0}, {1010, 1}, {1015, 1}, {1020, 2}, {1095, 3}, {1100, 3}, {1105, 4}}) {
    g_now = s.now;
    queue.DispatchDue(g_now);
    EXPECT_EQ(ticks, s.ticks_after) << "at " << s.now;
  }
}

TEST_F(FormsTest, TimerKeepsItsOwnGridWhenTicksAreHandledLate) {
  TimerQueue queue;
  TTimer timer(nullptr, &queue);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetInterval(10);  // due at 1010, 1020, ...

  // The loop wakes 0 to 9 ms after each due time, as on a busy machine: over 100 s the timer
  // still ticks exactly 10,000 times, and its last tick is due on the grid it started on.
  const uint64_t end = 1000 + 10 * 10000;
  for (uint64_t late = 0; queue.NextDue() <= end; late = (late * 7 + 3) % 10) {
    g_now = queue.NextDue() + late;
    queue.DispatchDue(g_now);
  }
  EXPECT_EQ(ticks, 10000);
  EXPECT_EQ(queue.NextDue(), end + 10);
}

TEST_F(FormsTest, TimerBehindByAnIntervalOrMoreFiresOnceAndStartsANewGrid) {
  struct Case {
    uint64_t late;      // how long after its due time the loop comes round
    uint64_t next_due;  // after the one tick, counted from the missed due time
  } cases[] = {
      {0, 10},     // on time: the next one on the grid
      {9, 10},     // late by less than an interval: still on the grid
      {10, 20},    // a whole interval behind: a new grid from now, no second tick
      {500, 510},  // a stall of 50 intervals: one late tick, not fifty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late);
    TimerQueue queue;
    TTimer timer(nullptr, &queue);
    int ticks = 0;
    timer.OnTimer = [&](TObject*) { ++ticks; };
    timer.SetInterval(10);
    const uint64_t due = queue.NextDue();
    g_now = due + c.late;
    queue.DispatchDue(g_now);
    queue.DispatchDue(g_now);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(queue.NextDue(), due + c.next_due);
  }
}

TEST_F(FormsTest, DisabledOrZeroIntervalTimerNeverFiresAndEnablingRestartsTheInterval) {
  TimerQueue queue;
  TTimer timer(nullptr, &queue);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetInterval(10);
  timer.SetEnabled(false);
  g_now = 2000;
  queue.DispatchDue(g_now);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(queue.NextDue(), TimerQueue::kNever);
  timer.SetEnabled(true);  // next tick at 2010, not at once
  queue.DispatchDue(g_now);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(queue.NextDue(), 2010u);
  timer.SetInterval(0);
  g_now = 3000;
  queue.DispatchDue(g_now);
  EXPECT_EQ(ticks, 0);
}

TEST_F(FormsTest, TimerTicksNestThroughProcessMessages) {
  // A slow handler that pumps messages: the same timer fires again inside it, and a second timer
  // fires inside it too, once; a nested tick that sees `busy` returns at once, as the blob field's does.
  TTimer slow(nullptr), other(nullptr);
  std::vector<std::string> log;
  bool busy = false;
  int depth = 0;
  slow.SetInterval(10);
  other.SetInterval(40);
  slow.OnTimer = [&](TObject*) {
    log.push_back("slow@" + std::to_string(depth));
    if (busy) return;
    busy = true;
    ++depth;
    g_now += 50;  // the handler takes 50 ms
    Application->ProcessMessages();
    --depth;
    busy = false;
  };
  other.OnTimer = [&](TObject*) { log.push_back("other@" + std::to_string(depth)); };
  g_now = 1040;
  Application->ProcessMessages();
  // `other` was due too, but fired inside the pumping, before `slow`, whose new grid puts it
  // after `other`; the outer pass does not fire it again.
  EXPECT_EQ(log, (std::vector<std::string>{"slow@0", "other@1", "slow@1"}));
}

TEST_F(FormsTest, DueTimersFireEarliestFirstAndTheLongerIntervalFirstOnATie) {
  TimerQueue queue;
  std::vector<std::string> log;
  struct Spec {
    const char* name;
    uint32_t interval;
  };
  // Registered in this order at 1000; all are due by 1040.
  std::vector<std::unique_ptr<TTimer>> timers;
  for (Spec s : {Spec{"fast", 10}, Spec{"line", 40}, Spec{"mid", 20}, Spec{"twin", 40}}) {
    timers.push_back(std::make_unique<TTimer>(nullptr, &queue));
    timers.back()->SetInterval(s.interval);
    timers.back()->OnTimer = [&log, name = std::string(s.name)](TObject*) { log.push_back(name); };
  }
  g_now = 1040;
  queue.DispatchDue(g_now);
  // fast was due at 1010 and mid at 1020, line and twin at 1040; each fires once a pass, and the
  // late ones start new grids from 1040.
  EXPECT_EQ(log, (std::vector<std::string>{"fast", "mid", "line", "twin"}));

  // At 1080 all four are due at once: the longer interval first, equal ones in their order.
  for (g_now = 1050; g_now <= 1080; g_now += 10) {
    log.clear();
    queue.DispatchDue(g_now);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"line", "twin", "mid", "fast"}));
}

TEST_F(FormsTest, ATimerWithToleranceWaitsForAnotherTimersWakeUpAndKeepsItsRate) {
  // The field's 10 ms timer and the line's 40 ms timer started 3 ms apart: without tolerance the
  // loop wakes for each of them; with 10 ms of tolerance the line's ticks ride on the field's.
  for (uint32_t tolerance : {0u, 10u}) {
    SCOPED_TRACE(tolerance);
    g_now = 1000;
    TimerQueue queue;
    TTimer field(nullptr, &queue);
    field.SetInterval(10);  // 1010, 1020, ...
    g_now = 1003;
    TTimer line(nullptr, &queue);
    line.SetInterval(40);  // 1043, 1083, ...
    line.SetTolerance(tolerance);
    int field_ticks = 0, line_ticks = 0, wake_ups = 0, shared = 0;
    field.OnTimer = [&](TObject*) { ++field_ticks; };
    line.OnTimer = [&](TObject*) { ++line_ticks; };
    while (queue.NextDue() <= 11000) {
      g_now = queue.NextDue();
      const int before = field_ticks + line_ticks;
      queue.DispatchDue(g_now);
      ++wake_ups;
      if (field_ticks + line_ticks - before == 2) ++shared;
    }
    EXPECT_EQ(field_ticks, 1000);  // 1010 to 11000
    EXPECT_EQ(line_ticks, 249);    // 1043 to 10963, each on its own grid
    EXPECT_EQ(wake_ups, tolerance ? 1000 : 1249);
    EXPECT_EQ(shared, tolerance ? 249 : 0);
  }
}

TEST_F(FormsTest, TimerDestroyedByAnotherTimersHandlerDoesNotFire) {
  TimerQueue queue;
  auto* victim = new TTimer(nullptr, &queue);
  TTimer killer(nullptr, &queue);
  int victim_ticks = 0;
  killer.SetInterval(5);
  victim->SetInterval(5);
  victim->OnTimer = [&](TObject*) { ++victim_ticks; };
  killer.OnTimer = [&](TObject*) {
    delete victim;
    victim = nullptr;
  };
  g_now = 1010;
  queue.DispatchDue(g_now);
  // The victim was registered first and fired before the killer ran; it never fires again.
  g_now = 1020;
  queue.DispatchDue(g_now);
  EXPECT_EQ(victim_ticks, 1);
}

// A small window: an image on the form, a second drawn control above it, and a windowed panel
// (created before the second control) with a label and a button on it.
struct Fixture {
  TForm form{nullptr};
  TImage* image = new TImage(&form);
  TPanel* panel = new TPanel(&form);
  TImage* cover = new TImage(&form);
  TLabel* label = new TLabel(&form);
  TFreeButton* button = new TFreeButton(&form);
  std::vector<std::string> clicks;

  Fixture() {
    form.SetClientSize(100, 80);
    image->SetParent(&form);
    image->SetBounds(0, 0, 100, 60);
    panel->SetParent(&form);
    panel->SetBounds(0, 50, 100, 30);
    panel->SetColor(clBlack);
    cover->SetParent(&form);
    cover->SetBounds(40, 40, 20, 20);  // overlaps the image and the panel
    label->SetParent(panel);
    label->SetBounds(5, 2, 10, 10);
    button->SetParent(panel);
    button->SetBounds(60, 14, 30, 14);
    for (TControl* c : std::initializer_list<TControl*>{image, panel, cover, label, button})
      c->OnClick = [this, c](TObject*) { clicks.push_back(Name(c)); };
  }
  std::string Name(TControl* c) const {
    if (c == image) return "image";
    if (c == panel) return "panel";
    if (c == cover) return "cover";
    if (c == label) return "label";
    if (c == button) return "button";
    return "form";
  }
  std::string Click(int x, int y) {
    clicks.clear();
    form.MouseButton(true, x, y);
    form.MouseButton(false, x, y);
    return clicks.empty() ? "none" : clicks.back();
  }
};

TEST_F(FormsTest, ClicksGoToTheTopmostControlAndTheWindowedPanelLiesAboveDrawnControls) {
  Fixture f;
  struct Case {
    int x, y;
    const char* expected;
  } cases[] = {
      {10, 10, "image"},   // image only
      {45, 45, "cover"},   // cover above the image (later sibling)
      {45, 55, "panel"},   // cover and panel overlap: the panel is a window of its own
      {7, 54, "label"},    // label on the panel
      {70, 70, "button"},  // button on the panel
      {30, 75, "panel"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Click(c.x, c.y), c.expected) << c.x << "," << c.y;

  f.cover->SetVisible(false);  // hidden controls take no clicks
  EXPECT_EQ(f.Click(45, 45), "image");
}

TEST_F(FormsTest, ClickNeedsPressAndReleaseOnTheSameControl) {
  Fixture f;
  f.form.MouseButton(true, 10, 10);   // press on the image
  f.form.MouseButton(false, 70, 70);  // release on the button
  EXPECT_TRUE(f.clicks.empty());
  f.form.MouseButton(true, 70, 70);
  EXPECT_TRUE(f.button->Pressed() || !f.button->Hovered());
  f.form.MouseButton(false, 70, 70);
  EXPECT_EQ(f.clicks, std::vector<std::string>{"button"});
}

TEST_F(FormsTest, InputIsIgnoredWhileTheFormIsDisabled) {
  Fixture f;
  f.form.SetInputEnabled(false);
  EXPECT_EQ(f.Click(10, 10), "none");
  int keys = 0;
  f.form.OnKeyDown = [&](TObject*, uint16_t&, TShiftState) { ++keys; };
  f.form.KeyDown('A', ssCtrl);
  EXPECT_EQ(keys, 0);
}

uint32_t PixelAt(SDL_Surface* s, int x, int y) {
  return static_cast<uint32_t*>(s->pixels)[y * s->pitch / 4 + x] & 0xFFFFFF;
}

TEST_F(FormsTest, PaintingOrderPutsThePanelAboveTheFormsDrawnChildren) {
  Fixture f;
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetWidth(100);
  bitmap->SetHeight(60);
  bitmap->SetPixelFormat(TPixelFormat::pf32bit);
  for (int y = 0; y < 60; ++y) std::fill_n(reinterpret_cast<uint32_t*>(bitmap->ScanLine(y)), 100, 0xFF0000u);
  f.image->Picture().SetBitmap(std::move(bitmap));
  f.label->SetCaption("");
  f.form.InvalidateRect(f.form.ClientRect());
  f.form.UpdateWindow();
  SDL_Surface* s = f.form.BackBuffer();
  EXPECT_EQ(PixelAt(s, 10, 10), 0xFF0000u);  // the image's red
  EXPECT_EQ(PixelAt(s, 45, 55), 0x000000u);  // the panel's black over the image and the cover
  EXPECT_EQ(PixelAt(s, 30, 75), 0x000000u);
}

// The indexed copy must draw exactly what SDL's own opaque blit through the palette draws, with
// every kernel: widths around their blocks of 8 and 64, a part taken from inside the bitmap, both
// target formats, a palette shorter than the indices, and a palette changed between two draws.
TEST_F(FormsTest, IndexedCopyDrawsWhatSdlsBlitDraws) {
  struct Case {
    int width, height, src_x, src_y, colours;
    Uint32 target_format;
  } cases[] = {
      {1, 1, 0, 0, 256, SDL_PIXELFORMAT_RGB888},   {7, 3, 2, 1, 256, SDL_PIXELFORMAT_RGB888},
      {8, 2, 0, 0, 256, SDL_PIXELFORMAT_ARGB8888}, {17, 5, 3, 2, 256, SDL_PIXELFORMAT_RGB888},
      {353, 7, 0, 0, 256, SDL_PIXELFORMAT_RGB888}, {40, 4, 5, 0, 100, SDL_PIXELFORMAT_ARGB8888},
      {64, 2, 1, 1, 256, SDL_PIXELFORMAT_RGB888},  {129, 3, 0, 1, 200, SDL_PIXELFORMAT_RGB888},
  };
  uint32_t seed = 12345;
  auto random_byte = [&seed] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
  auto pixel = [](SDL_Surface* s, int x, int y) {
    return reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(s->pixels) + y * s->pitch)[x];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", colours " << c.colours);
    SDL_Surface* src = SDL_CreateRGBSurfaceWithFormat(0, c.width + 8, c.height + 4, 8, SDL_PIXELFORMAT_INDEX8);
    SDL_Palette* palette = SDL_AllocPalette(c.colours);
    SDL_SetSurfacePalette(src, palette);
    for (int y = 0; y < src->h; ++y)
      for (int x = 0; x < src->w; ++x) static_cast<uint8_t*>(src->pixels)[y * src->pitch + x] = random_byte();
    for (int round = 0; round < 2; ++round) {
      std::vector<SDL_Color> colours(size_t(c.colours));
      for (SDL_Color& col : colours) col = {random_byte(), random_byte(), random_byte(), 255};
      SDL_SetPaletteColors(palette, colours.data(), 0, c.colours);
      SDL_Surface* expected = SDL_CreateRGBSurfaceWithFormat(0, c.width + 4, c.height + 2, 32, c.target_format);
      SDL_Surface* actual = SDL_CreateRGBSurfaceWithFormat(0, c.width + 4, c.height + 2, 32, c.target_format);
      SDL_Rect from{c.src_x, c.src_y, c.width, c.height}, to{1, 1, 0, 0};
      SDL_BlitSurface(src, &from, expected, &to);
      ASSERT_TRUE(BlitIndexed(src, c.src_x, c.src_y, c.width, c.height, actual, 1, 1));
      for (int y = 0; y < expected->h; ++y)
        for (int x = 0; x < expected->w; ++x)
          ASSERT_EQ(pixel(actual, x, y), pixel(expected, x, y)) << "(" << x << ", " << y << ") round " << round;
      uint32_t table[256] = {};
      for (int i = 0; i < c.colours; ++i)
        table[i] = SDL_MapRGBA(actual->format, colours[size_t(i)].r, colours[size_t(i)].g, colours[size_t(i)].b, 255);
      for (IndexedKernel kernel : {IndexedKernel::kPortable, IndexedKernel::kVbmi}) {
        if (!IndexedKernelSupported(kernel)) continue;
        SDL_FillRect(actual, nullptr, 0);
        ExpandIndexedRowsWith(kernel, static_cast<uint8_t*>(src->pixels) + c.src_y * src->pitch + c.src_x, src->pitch,
                              reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(actual->pixels) + actual->pitch) + 1,
                              actual->pitch, c.width, c.height, table);
        for (int y = 0; y < expected->h; ++y)
          for (int x = 0; x < expected->w; ++x)
            ASSERT_EQ(pixel(actual, x, y), pixel(expected, x, y)) << "kernel " << int(kernel) << " (" << x << ", " << y << ")";
      }
      SDL_FreeSurface(expected);
      SDL_FreeSurface(actual);
    }
    SDL_FreeSurface(src);
    SDL_FreePalette(palette);
  }
  // A colour key makes the copy no longer opaque: the indexed path declines it.
  SDL_Surface* keyed = SDL_CreateRGBSurfaceWithFormat(0, 4, 4, 8, SDL_PIXELFORMAT_INDEX8);
  SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, 4, 4, 32, SDL_PIXELFORMAT_RGB888);
  SDL_SetColorKey(keyed, SDL_TRUE, 0);
  EXPECT_FALSE(BlitIndexed(keyed, 0, 0, 4, 4, target, 0, 0));
  SDL_FreeSurface(keyed);
  SDL_FreeSurface(target);
}

TEST_F(FormsTest, LabelSizesItselfToItsTextAndKeepsItsLeftEdge) {
  TForm form(nullptr);
  form.SetClientSize(400, 50);
  TLabel* label = new TLabel(&form);
  label->SetParent(&form);
  label->SetFont(TFont{"Verdana", -11, fsBold, clWhite});
  label->SetLeft(26);
  label->SetCaption("Music : Glass Horizon , Time : 4:15");
  const int wide = label->Width();
  EXPECT_GT(wide, 150);
  EXPECT_LT(wide, 330);
  EXPECT_GE(label->Height(), 11);
  EXPECT_LE(label->Height(), 16);
  label->SetCaption("Music : X , Time : 1:00");
  EXPECT_LT(label->Width(), wide);
  EXPECT_EQ(label->Left(), 26);
  label->SetCaption("");
  EXPECT_EQ(label->Width(), 0);
}

TEST_F(FormsTest, MissingFontFamilyFallsBackToAnInstalledFace) {
  TFont font{"No Such Family 4711", -11, 0, clWhite};
  EXPECT_GT(MeasureText(font, "Track1").width, 10);
  SDL_Surface* s = RenderText(font, "Track1");
  ASSERT_NE(s, nullptr);
  SDL_FreeSurface(s);
}

TEST(FontDeathTest, MissingFaceIsReportedOnceWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fontconfig without a single font: neither the family nor the fallback can be opened.
  auto measure_without_fonts = [] {
    FcConfigSetCurrent(FcConfigCreate());
    MeasureText(TFont{"Verdana", -11, fsBold, clWhite}, "Track1");
    MeasureText(TFont{"Verdana", -9, 0, clWhite}, "Track1");
    MeasureText(TFont{"Verdana", -11, fsBold, clWhite}, "Track2");
    std::exit(0);
  };
  EXPECT_EXIT(measure_without_fonts(), ::testing::ExitedWithCode(0),
              "^ravelnote: no font face for \"Verdana\": [^\n]*scalable face[^\n]*\n$");
}

TEST_F(FormsTest, AClosedFormsWindowLivesOnForTheNextFormOfItsKind) {
  auto* first = new TForm(nullptr);
  first->SetBorderStyle(TFormBorderStyle::bsDialog);
  first->SetClientSize(200, 90);
  first->SetCaption("first");
  first->Show();
  const Uint32 id = SDL_GetWindowID(first->Handle());
  delete first;
  // Hidden, not destroyed: a wake-up that SDL sent it may still be on its way.
  SDL_Window* kept = SDL_GetWindowFromID(id);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(SDL_GetWindowFlags(kept) & SDL_WINDOW_HIDDEN);

  TForm other_size(nullptr);
  other_size.SetBorderStyle(TFormBorderStyle::bsDialog);
  other_size.SetClientSize(300, 90);
  EXPECT_NE(SDL_GetWindowID(other_size.Handle()), id);

  TForm second(nullptr);
  second.SetBorderStyle(TFormBorderStyle::bsDialog);
  second.SetClientSize(200, 90);
  second.SetCaption("second");
  EXPECT_EQ(SDL_GetWindowID(second.Handle()), id);
  EXPECT_STREQ(SDL_GetWindowTitle(second.Handle()), "second");
}

TEST_F(FormsTest, AlignmentPlacesBottomThenClientControls) {
  TForm form(nullptr);
  form.SetClientSize(353, 309);
  TImage* image = new TImage(&form);
  image->SetParent(&form);
  image->SetAlign(TAlign::alClient);
  TPanel* panel = new TPanel(&form);
  panel->SetParent(&form);
  panel->SetBounds(0, 268, 353, 41);
  panel->SetAlign(TAlign::alBottom);
  EXPECT_EQ(image->BoundsRect(), Bounds(0, 0, 353, 268));
  EXPECT_EQ(panel->BoundsRect(), Bounds(0, 268, 353, 41));

  // A control unaligned again keeps the place that the alignment gave it.
  TScrollingCredits* credits = new TScrollingCredits(&form);
  credits->SetParent(&form);
  credits->SetBounds(349, 264, 1, 1);
  credits->SetAlign(TAlign::alClient);
  EXPECT_EQ(credits->BoundsRect(), Bounds(0, 0, 353, 268));
  credits->SetAlign(TAlign::alNone);
  credits->SetWidth(1);
  credits->SetHeight(1);
  EXPECT_EQ(credits->BoundsRect(), Bounds(0, 0, 1, 1));
}

TEST_F(FormsTest, VirtualKeysOfLettersAreCapitalsWhateverShift) {
  EXPECT_EQ(VirtualKeyFromSdl(SDLK_b), 'B');
  EXPECT_EQ(VirtualKeyFromSdl(SDLK_x), 'X');
  EXPECT_EQ(VirtualKeyFromSdl(SDLK_7), '7');
  EXPECT_EQ(VirtualKeyFromSdl(SDLK_LCTRL), vk::Control);
  EXPECT_EQ(VirtualKeyFromSdl(SDLK_RCTRL), vk::Control);
  EXPECT_EQ(ShiftStateFromSdl(KMOD_RCTRL | KMOD_LSHIFT, 0), ssCtrl | ssShift);
  EXPECT_EQ(ShiftStateFromSdl(KMOD_CAPS, SDL_BUTTON_LMASK), ssLeft);
}

}  // namespace
}  // namespace rn::forms
