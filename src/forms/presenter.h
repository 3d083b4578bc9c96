// Presenters: the memory a form paints into and the one operation that shows a part of it.
#pragma once

#include <memory>

#include "forms/types.h"

struct SDL_Surface;
struct SDL_Window;

namespace rn::forms {

// A window's frame buffer. The form paints into Surface() (32 bits a pixel, XRGB, client
// coordinates) and hands the changed rectangle to Present. The surface keeps what was painted
// into it, so a form repaints only what changed.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual SDL_Surface* Surface() = 0;
  // Called before painting into the surface: returns once the system no longer reads it.
  virtual void BeginPaint() {}
  virtual void Present(const TRect& r) = 0;
};

// The fastest presenter this window's video driver allows: on X11 a shared-memory image of its
// own, presented without a round trip to the server; elsewhere SDL's window surface. Null when
// the window has no surface at all.
// The frame buffer has the form's size, `width` x `height`.
std::unique_ptr<Presenter> CreatePresenter(SDL_Window* window, int width, int height);

// The X11 presenter alone, null when the display cannot share memory with us (a remote server,
// a visual that is not 24-bit true colour); tests use it to know which one they got.
std::unique_ptr<Presenter> CreateX11Presenter(SDL_Window* window, int width, int height);

}  // namespace rn::forms
