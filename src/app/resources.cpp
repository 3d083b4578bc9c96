// Window description of Form1 and the pixel art of the pointer and the icon, compiled in.
#include "app/resources.h"

#include <SDL.h>

#include <cmath>
#include <string>

#include "app/credits.h"

namespace rn::app {

using namespace rn::forms;

namespace {

const TFont kVerdanaLine{"Verdana", -11, fsBold, clWhite};
const TFont kVerdanaButton{"Verdana", -9, 0, clWhite};

ControlDescription TrackButton(const char* name, const char* caption, int left, const char* handler) {
  return {.name = name, .class_name = "TFreeButton", .parent = "Panel1", .left = left, .top = 16,
          .width = 67, .height = 23, .font = kVerdanaButton, .caption = caption, .on_click = handler,
          .back_color = clBlack, .custom_color = TCustomColor::ccNight};
}

FormDescription MakeForm1() {
  FormDescription d;
  d.name = "Form1";
  // 35 spaces put the title well to the right in the caption bar.
  d.caption = std::string(35, ' ') + kApplicationTitle;
  d.border_style = TFormBorderStyle::bsToolWindow;
  d.position = TPosition::poScreenCenter;
  d.client_width = 353;
  d.client_height = 309;
  d.color = clBtnFace;
  d.font = TFont{"MS Sans Serif", -11, 0, clWindowText};
  d.key_preview = false;  // FormCreate switches it on
  d.on_create = "FormCreate";
  d.on_key_down = "FormKeyDown";
  d.controls = {
      {.name = "Image1", .class_name = "TImage", .left = 0, .top = 0, .width = 353, .height = 268,
       .align = TAlign::alClient, .on_click = "Image1Click"},
      {.name = "scroll", .class_name = "TScrollingCredits", .left = 349, .top = 264, .width = 1,
       .height = 1, .align = TAlign::alNone, .visible = false, .on_click = "scrollClick",
       .credits = &CreditsText(),
       .credits_font = TFont{"Tahoma", -11, 0, clWhite}, .background_color = clBlack,
       .border_color = clBlack, .show_border = true, .animate = false},
      {.name = "Panel1", .class_name = "TPanel", .left = 0, .top = 268, .width = 353, .height = 41,
       .align = TAlign::alBottom, .color = clBlack},
      {.name = "Label1", .class_name = "TLabel", .parent = "Panel1", .left = 26, .top = 1,
       .width = 292, .height = 13, .font = kVerdanaLine, .caption = kStartupNowPlaying,
       .on_click = "Label1Click"},
      TrackButton("track1", "Track1", 2, "track1Click"),
      TrackButton("FreeButton2", "Track2", 73, "FreeButton2Click"),
      TrackButton("FreeButton3", "Track3", 144, "FreeButton3Click"),
      TrackButton("FreeButton4", "Track4", 215, "FreeButton4Click"),
      TrackButton("FreeButton5", "Track5", 286, "FreeButton5Click"),
      {.name = "Timer1", .class_name = "TTimer", .interval = 10, .enabled = false,
       .on_timer = "Timer1Timer"},
      {.name = "Timer2", .class_name = "TTimer", .interval = 40, .enabled = true,
       .on_timer = "Timer2Timer"},
  };
  return d;
}

// Pixel art: one character a pixel, mapped through a small legend.
struct Ink {
  char key;
  uint8_t r, g, b, a;
};

SDL_Surface* NewImage() {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_ARGB8888);
  if (s) SDL_FillRect(s, nullptr, 0);
  return s;
}

void Put(SDL_Surface* s, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  if (x < 0 || y < 0 || x >= s->w || y >= s->h) return;
  auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + y * s->pitch);
  row[x] = SDL_MapRGBA(s->format, r, g, b, a);
}

}  // namespace

const FormDescription& Form1Description() {
  static const FormDescription description = MakeForm1();
  return description;
}

SDL_Surface* LoadCursorImage() {
  // An arrow head 11 wide and 15 high whose tip is the hot spot: blue shades, dark blue outline.
  static const char* const kArrow[] = {
      "o",           "oo",          "o#o",      "o##o",     "o###o",
      "o####o",      "o#####o",     "o######o", "o#######o", "o########o",
      "o#####ooooo", "o##o##o",     "o#o o##o", "oo  o##o", "o    oo",
  };
  SDL_Surface* s = NewImage();
  if (!s) return nullptr;
  for (int row = 0; row < 15; ++row) {
    for (int col = 0; kArrow[row][col]; ++col) {
      const char c = kArrow[row][col];
      const int x = kCursorHotX + col, y = kCursorHotY + row;
      if (c == 'o') Put(s, x, y, 0x00, 0x14, 0x5A);
      // The fill runs from a pale sky blue at the tip to a deep blue at the tail, lit from the left.
      if (c == '#') {
        const int shade = row * 9 + col * 4;
        Put(s, x, y, uint8_t(std::max(0x20, 0xA8 - shade)), uint8_t(std::max(0x50, 0xD4 - shade)), 0xFF);
      }
    }
  }
  return s;
}

SDL_Surface* LoadIconImage() {
  SDL_Surface* s = NewImage();
  if (!s) return nullptr;
  // A peach sheet of paper, x 5..26, y 2..29, whose top right corner is folded over.
  const int left = 5, right = 26, top = 2, bottom = 29, fold = 7;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const int dx = x - (right - fold), dy = y - top;
      if (dx > 0 && dx > dy) continue;  // cut away by the fold
      const bool edge = x == left || x == right || y == top || y == bottom || (dx > 0 && dx == dy);
      if (edge) Put(s, x, y, 0xB8, 0x74, 0x48);
      else Put(s, x, y, 0xFF, 0xD2, uint8_t(0xAC - (y - top)));
    }
  }
  // The folded flap, a darker peach triangle below the cut.
  for (int dy = 1; dy < fold; ++dy)
    for (int dx = 1; dx < dy; ++dx) Put(s, right - fold + dx, top + dy, 0xE8, 0xA8, 0x80);
  for (int i = 0; i <= fold; ++i) Put(s, right - fold + i, top + fold, 0xB8, 0x74, 0x48);
  for (int i = 0; i <= fold; ++i) Put(s, right - fold, top + i, 0xB8, 0x74, 0x48);
  // A blue double note: two filled heads, two stems, a beam across their tops.
  auto head = [&](int cx, int cy) {
    for (int y = -3; y <= 3; ++y)
      for (int x = -4; x <= 4; ++x) {
        // A tilted ellipse, as engraved note heads are.
        const double u = (x * 0.94 + y * 0.34) / 4.0, v = (-x * 0.34 + y * 0.94) / 2.6;
        if (u * u + v * v <= 1.0) Put(s, cx + x, cy + y, 0x18, 0x3C, 0xC8);
      }
  };
  head(11, 23);
  head(21, 21);
  for (int y = 9; y <= 22; ++y) {
    Put(s, 14, y + 1, 0x10, 0x2C, 0xA0);
    Put(s, 15, y + 1, 0x10, 0x2C, 0xA0);
  }
  for (int y = 7; y <= 20; ++y) {
    Put(s, 24, y, 0x10, 0x2C, 0xA0);
    Put(s, 25, y, 0x10, 0x2C, 0xA0);
  }
  for (int x = 14; x <= 25; ++x) {
    const int y0 = 10 - (x - 14) * 3 / 11;  // the beam rises to the right
    for (int t = 0; t < 3; ++t) Put(s, x, y0 + t, 0x18, 0x3C, 0xC8);
  }
  return s;
}

}  // namespace rn::app
