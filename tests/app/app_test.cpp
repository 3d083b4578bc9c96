// The main window as built from its description, and the order of its creation steps.
#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/resources.h"
#include "app/salam.h"
#include "loader/synth_loader.h"

namespace rn::app {
namespace {

using namespace rn::forms;

// What each creation step has done by the time the next one starts.
struct Snapshot {
  // The number the hook passed for this step, from 1.
  int step;
  bool key_preview;
  int32_t sequence_pos;
  bool cursor_registered;
  TCursor form_cursor;
  bool has_bitmap;
  bool timer1_enabled;
  bool handle;
};
// Filled by Record during the one CreateForm in EnsureForm1; index i holds step i + 1.
std::vector<Snapshot> g_steps;

// Installed as g_form_create_step_hook; each call copies what the form under construction has set
// up so far.
void Record(int step, TForm1& f) {
  g_steps.push_back({step, f.KeyPreview(), f.SequencePosForTesting(),
                     Screen->HasCursor(kCustomCursor), f.Cursor(),
                     f.Image1->Picture().Bitmap() != nullptr, f.Timer1->Enabled(), f.HandleAllocated()});
}

}  // namespace

// Every suite of this program shares the one window, made here with its creation steps recorded.
void EnsureForm1() {
  // Returns early once Form1 exists, so the form and g_steps are built only once however many
  // suites call this.
  if (Form1) return;
  // The synthesizer's file goes to a directory of this test's own.
  const std::string dir = ::testing::TempDir() + "ravelnote-app-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  // The 1 overwrites any TMPDIR already set, and it is set before Application->Initialize runs.
  setenv("TMPDIR", dir.c_str(), 1);
  Application->Initialize();
  Application->SetTitle(kApplicationTitle);
  // The hook is live only around CreateForm, so g_steps holds just its steps, and no call after it
  // records anything.
  g_form_create_step_hook = &Record;
  Application->CreateForm(Form1);
  g_form_create_step_hook = nullptr;
}

namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  // Runs once before this suite's tests; EnsureForm1 builds the form only on the first such call.
  static void SetUpTestSuite() { EnsureForm1(); }
};

TEST_F(MainWindowTest, FormCreateRunsItsStepsInOrder) {
  // Eleven steps, numbered 1 to 11 in call order; the checks below read when each piece first
  // appears: key preview at step 1, sequence position 1 at step 2, cursor registered by step 3 and
  // on the form at step 4, bitmap by step 6, timer on at step 8, handle at step 9.
  ASSERT_EQ(g_steps.size(), 11u);
  for (size_t i = 0; i < g_steps.size(); ++i) EXPECT_EQ(g_steps[i].step, int(i) + 1);
  const Snapshot& s1 = g_steps[0];
  EXPECT_TRUE(s1.key_preview);
  EXPECT_EQ(s1.sequence_pos, 0);  // not yet
  EXPECT_EQ(g_steps[1].sequence_pos, 1);
  EXPECT_FALSE(g_steps[1].cursor_registered);
  EXPECT_TRUE(g_steps[2].cursor_registered);
  EXPECT_EQ(g_steps[2].form_cursor, crDefault);
  EXPECT_EQ(g_steps[3].form_cursor, kCustomCursor);
  EXPECT_FALSE(g_steps[4].has_bitmap);
  EXPECT_TRUE(g_steps[5].has_bitmap);
  // The animation timer starts only after the one pass over waiting messages.
  EXPECT_FALSE(g_steps[6].timer1_enabled);
  EXPECT_TRUE(g_steps[7].timer1_enabled);
  EXPECT_FALSE(g_steps[7].handle);
  EXPECT_TRUE(g_steps[8].handle);
  // The first tune starts last, once the window's system object exists.
  EXPECT_NE(loader::LibraryHandle(), nullptr);
  EXPECT_NE(loader::Play, nullptr);
  EXPECT_EQ(FrameCounter, 0);  // no animation tick ran inside FormCreate
  EXPECT_FALSE(Form1->IsShown());
}

TEST_F(MainWindowTest, WindowSettings) {
  // The title padded with 35 leading spaces; the size check pins the total at 57.
  EXPECT_EQ(Form1->Caption(), std::string(35, ' ') + "Vostrel's Ravelnote001");
  EXPECT_EQ(Form1->Caption().size(), 57u);
  EXPECT_EQ(Form1->ClientWidth(), 353);
  EXPECT_EQ(Form1->ClientHeight(), 309);
  EXPECT_EQ(Form1->BorderStyle(), TFormBorderStyle::bsToolWindow);
  EXPECT_EQ(Form1->Position(), TPosition::poScreenCenter);
  EXPECT_EQ(Application->Title(), "Vostrel's Ravelnote001");
  EXPECT_EQ(Form1->Panel1->Cursor(), kCustomCursor);
  int w = 0, h = 0;
  SDL_GetWindowSize(Form1->Handle(), &w, &h);
  EXPECT_EQ(w, 353);
  EXPECT_EQ(h, 309);
  // The SDL window reflects the tool-window border: a utility window that cannot be resized.
  EXPECT_TRUE(SDL_GetWindowFlags(Form1->Handle()) & SDL_WINDOW_UTILITY);
  EXPECT_FALSE(SDL_GetWindowFlags(Form1->Handle()) & SDL_WINDOW_RESIZABLE);
}

TEST_F(MainWindowTest, ControlGeometryColoursAndCaptions) {
  struct Row {
    TControl* control;
    TControl* parent;
    TRect bounds;
    TAlign align;
    const char* caption;
  };
  TForm1& f = *Form1;
  // The image fills the client above the 41-pixel panel (268 + 41 = 309); the five buttons are 67
  // wide and 71 apart from x = 2, the last ending at 353; scroll is a 1x1 control near the image's
  // bottom-right corner.
  const Row rows[] = {
      {f.Image1, &f, Bounds(0, 0, 353, 268), TAlign::alClient, nullptr},
      {f.scroll, &f, Bounds(349, 264, 1, 1), TAlign::alNone, nullptr},
      {f.Panel1, &f, Bounds(0, 268, 353, 41), TAlign::alBottom, nullptr},
      {f.track1, f.Panel1, Bounds(2, 16, 67, 23), TAlign::alNone, "Track1"},
      {f.FreeButton2, f.Panel1, Bounds(73, 16, 67, 23), TAlign::alNone, "Track2"},
      {f.FreeButton3, f.Panel1, Bounds(144, 16, 67, 23), TAlign::alNone, "Track3"},
      {f.FreeButton4, f.Panel1, Bounds(215, 16, 67, 23), TAlign::alNone, "Track4"},
      {f.FreeButton5, f.Panel1, Bounds(286, 16, 67, 23), TAlign::alNone, "Track5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.control->Name());
    EXPECT_EQ(r.control->Parent(), r.parent);
    EXPECT_EQ(r.control->BoundsRect(), r.bounds);
    EXPECT_EQ(r.control->Align(), r.align);
    if (r.caption) {
      // Every row with a caption must be a TFreeButton; the ASSERT ends the test otherwise.
      auto* b = dynamic_cast<TFreeButton*>(r.control);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Caption(), r.caption);
      EXPECT_EQ(b->BackColor(), clBlack);
      EXPECT_EQ(b->CustomColor(), TCustomColor::ccNight);
      EXPECT_EQ(b->Font(), (TFont{"Verdana", -9, 0, clWhite}));
      EXPECT_EQ(b->Cursor(), crDefault);
    }
  }
  EXPECT_EQ(f.Panel1->Color(), clBlack);
  EXPECT_TRUE(f.Image1->Visible());
  EXPECT_FALSE(f.scroll->Visible());
  EXPECT_EQ(f.Label1->Caption(), "Music : Glass Horizon , Time : 4:15");
  EXPECT_EQ(f.Label1->Font(), (TFont{"Verdana", -11, fsBold, clWhite}));
  EXPECT_EQ(f.Label1->Color(), clBlack);  // opaque on the panel's black
  EXPECT_EQ(f.Label1->Top(), 1);
  // The label is exactly as wide as its caption measures in its own font.
  EXPECT_EQ(f.Label1->Width(), MeasureText(f.Label1->Font(), f.Label1->Caption()).width);
  // The line never reaches the buttons.
  EXPECT_LE(f.Label1->Top() + f.Label1->Height(), 16);
  EXPECT_EQ(f.Timer1->Interval(), 10u);
  EXPECT_TRUE(f.Timer1->Enabled());
  EXPECT_EQ(f.Timer2->Interval(), 40u);
  EXPECT_TRUE(f.Timer2->Enabled());
  EXPECT_EQ(f.scroll->Interval(), 50u);
  EXPECT_EQ(f.scroll->CreditsFont(), (TFont{"Tahoma", -11, 0, clWhite}));
}

TEST_F(MainWindowTest, CursorResourceMatchesWithoutRegardToCase) {
  // The offscreen video driver has no pointers of its own; the end-to-end test checks the real one.
  if (SDL_Surface* probe = SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_ARGB8888)) {
    SDL_Cursor* c = SDL_CreateColorCursor(probe, 0, 0);
    SDL_FreeSurface(probe);
    if (!c) GTEST_SKIP() << "this video driver makes no cursors";
    SDL_FreeCursor(c);
  }
  // All three spellings of one name must load, and each cursor made is freed.
  for (const char* name : {"Cursor", "CURSOR", "cursor"}) {
    SDL_Cursor* c = LoadCursorA(name);
    EXPECT_NE(c, nullptr) << name;
    if (c) SDL_FreeCursor(c);
  }
  // A name with no resource gives nullptr, leaving nothing to free.
  EXPECT_EQ(LoadCursorA("Pointer"), nullptr);
}

TEST_F(MainWindowTest, PointerAndIconImagesFollowTheirDescriptions) {
  SDL_Surface* cursor = LoadCursorImage();
  ASSERT_NE(cursor, nullptr);
  // Reads a pixel as one 32-bit word, pitch / 4 words a row, which assumes 4 bytes a pixel as in
  // ARGB8888.
  auto px = [](SDL_Surface* s, int x, int y) {
    uint8_t r, g, b, a;
    SDL_GetRGBA(static_cast<uint32_t*>(s->pixels)[y * s->pitch / 4 + x], s->format, &r, &g, &b, &a);
    return std::array<int, 4>{r, g, b, a};
  };
  // Tip at the hot spot, dark blue; blue fill inside; transparent elsewhere; 11 x 15 in all.
  auto tip = px(cursor, kCursorHotX, kCursorHotY);
  EXPECT_EQ(tip[3], 255);
  EXPECT_GT(tip[2], tip[0]);
  auto fill = px(cursor, kCursorHotX + 2, kCursorHotY + 6);
  EXPECT_EQ(fill[3], 255);
  EXPECT_GT(fill[2], 200);
  // Bounding box of every pixel with nonzero alpha over the whole 32x32 image.
  int min_x = 32, max_x = -1, min_y = 32, max_y = -1;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      if (px(cursor, x, y)[3]) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
  // The box starts at the hot spot, so the tip is the drawing's top-left pixel.
  EXPECT_EQ(min_x, kCursorHotX);
  EXPECT_EQ(min_y, kCursorHotY);
  EXPECT_EQ(max_x - min_x + 1, 11);
  EXPECT_EQ(max_y - min_y + 1, 15);
  SDL_FreeSurface(cursor);

  SDL_Surface* icon = LoadIconImage();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->w, 32);
  // Sample points: inside the sheet, on the note head lower down, and in the top-right corner
  // outside the sheet.
  auto paper = px(icon, 9, 8), note = px(icon, 11, 23), corner = px(icon, 25, 3);
  EXPECT_GT(paper[0], 200);  // peach
  EXPECT_GT(paper[1], 150);
  EXPECT_GT(note[2], 150);  // blue head
  EXPECT_LT(note[0], 80);
  EXPECT_EQ(corner[3], 0);  // folded away
  SDL_FreeSurface(icon);
}

}  // namespace
}  // namespace rn::app
