// The presenter over SDL's window surface, and the choice of presenter for a window.
#include "forms/presenter.h"

#include <SDL.h>

namespace rn::forms {

namespace {

// Paints straight into SDL's window surface: no copy of our own between painting and showing.
class WindowSurfacePresenter final : public Presenter {
 public:
  WindowSurfacePresenter(SDL_Window* window, SDL_Surface* surface) : window_(window), surface_(surface) {}
  SDL_Surface* Surface() override { return surface_; }
  void Present(const TRect& r) override {
    const SDL_Rect rect{r.left, r.top, r.Width(), r.Height()};
    SDL_UpdateWindowSurfaceRects(window_, &rect, 1);
  }

 private:
  SDL_Window* window_;
  SDL_Surface* surface_;  // SDL's, valid while the window keeps its size
};

// For a window surface of another depth: paints into a surface of our own and converts what
// changed into SDL's window surface when presenting.
class ConvertingPresenter final : public Presenter {
 public:
  ConvertingPresenter(SDL_Window* window, SDL_Surface* own) : window_(window), own_(own) {}
  ~ConvertingPresenter() override { SDL_FreeSurface(own_); }
  SDL_Surface* Surface() override { return own_; }
  void Present(const TRect& r) override {
    SDL_Surface* target = SDL_GetWindowSurface(window_);
    if (!target) return;
    SDL_Rect rect{r.left, r.top, r.Width(), r.Height()};
    SDL_Rect dst = rect;
    SDL_BlitSurface(own_, &rect, target, &dst);
    SDL_UpdateWindowSurfaceRects(window_, &rect, 1);
  }

 private:
  SDL_Window* window_;
  SDL_Surface* own_;
};

}  // namespace

std::unique_ptr<Presenter> CreatePresenter(SDL_Window* window, int width, int height) {
  if (!window) return nullptr;
  if (auto x11 = CreateX11Presenter(window, width, height)) return x11;
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (!surface) return nullptr;
  if (surface->format->BytesPerPixel == 4) return std::make_unique<WindowSurfacePresenter>(window, surface);
  SDL_Surface* own = SDL_CreateRGBSurfaceWithFormat(0, surface->w, surface->h, 32, SDL_PIXELFORMAT_RGB888);
  if (!own) return nullptr;
  SDL_SetSurfaceBlendMode(own, SDL_BLENDMODE_NONE);
  return std::make_unique<ConvertingPresenter>(window, own);
}

}  // namespace rn::forms
