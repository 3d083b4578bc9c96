// Top-level windows: software painting into a back buffer, presentation, input routing.
#include "forms/form.h"

#include <SDL.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "forms/application.h"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace rn::forms {

namespace {

#if defined(SDL_VIDEO_DRIVER_X11)
// The X11 side of a window, or false when the window lives on another video driver.
bool X11Window(SDL_Window* window, Display** display, ::Window* xwindow) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  *display = info.info.x11.display;
  *xwindow = info.info.x11.window;
  return true;
}
#endif

// A window of fixed size offers only moving and closing, and its caption only a title and the
// close box: on X11 the window manager learns this from the Motif hints. They go on while the
// window is still unmapped, because a window manager decides the frame when it first maps it.
void OfferOnlyMoveAndClose(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = nullptr;
  ::Window xwindow = 0;
  if (!X11Window(window, &display, &xwindow)) return;
  constexpr unsigned long kFunctionsFlag = 1, kDecorationsFlag = 2;
  constexpr unsigned long kMove = 4, kClose = 32;
  constexpr unsigned long kBorder = 2, kTitle = 8;
  const unsigned long hints[5] = {kFunctionsFlag | kDecorationsFlag, kMove | kClose, kBorder | kTitle, 0, 0};
  const Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, xwindow, atom, atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(display);
#else
  (void)window;
#endif
}

// A tool window or dialog shows no icon in its caption, yet the application icon must stay for
// the task bar and the window switchers. On X11 both read _NET_WM_ICON and each takes the image
// closest to the size it draws: the icon goes in at its own size for the task bar, and a fully
// transparent image at caption size for the caption bar. False when this driver cannot do it.
bool SetIconWithoutCaptionImage(SDL_Window* window, SDL_Surface* icon) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = nullptr;
  ::Window xwindow = 0;
  if (!X11Window(window, &display, &xwindow)) return false;
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(icon, SDL_PIXELFORMAT_ARGB8888, 0);
  if (!argb) return false;
  constexpr long kCaptionSize = 16;
  // Format-32 properties are arrays of C longs on the client side, whatever their width.
  std::vector<long> data;
  data.reserve(size_t(4 + argb->w * argb->h + kCaptionSize * kCaptionSize));
  data.push_back(argb->w);
  data.push_back(argb->h);
  for (int y = 0; y < argb->h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch);
    for (int x = 0; x < argb->w; ++x) data.push_back(long(row[x]));
  }
  SDL_FreeSurface(argb);
  data.push_back(kCaptionSize);
  data.push_back(kCaptionSize);
  data.insert(data.end(), size_t(kCaptionSize * kCaptionSize), 0L);
  const Atom atom = XInternAtom(display, "_NET_WM_ICON", False);
  XChangeProperty(display, xwindow, atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  XFlush(display);
  return true;
#else
  (void)window;
  (void)icon;
  return false;
#endif
}

}  // namespace

TForm::TForm(TComponent* owner) : TWinControl(owner) {
  color_ = clBtnFace;
  parent_color_ = false;
  parent_font_ = false;
  bounds_ = Bounds(0, 0, 320, 240);
  Application->AddForm(this);
}

TForm::~TForm() {
  // The controls go first, while the form they point to is still whole.
  DestroyComponents();
  Application->RemoveForm(this);
  if (back_buffer_) SDL_FreeSurface(back_buffer_);
  presenter_.reset();
  if (window_) {
    Hide();
    Application->KeepSpareWindow(window_, window_flags_, Width(), Height());
  }
}

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (window_) SDL_SetWindowTitle(window_, caption_.c_str());
}

void TForm::SetClientSize(int width, int height) {
  SetBounds(0, 0, width, height);
  if (back_buffer_ && (back_buffer_->w != width || back_buffer_->h != height)) {
    SDL_FreeSurface(back_buffer_);
    back_buffer_ = nullptr;
  }
  if (window_) {
    SDL_SetWindowSize(window_, width, height);
    presenter_.reset();  // its frame buffer has the old size; the next paint makes another
  }
  InvalidateRect(ClientRect());
}

SDL_Window* TForm::Handle() {
  if (window_) return window_;
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (border_style_ == TFormBorderStyle::bsSizeable) flags |= SDL_WINDOW_RESIZABLE;
  if (border_style_ == TFormBorderStyle::bsToolWindow) flags |= SDL_WINDOW_UTILITY;
  const int pos = position_ == TPosition::poScreenCenter ? int(SDL_WINDOWPOS_CENTERED) : int(SDL_WINDOWPOS_UNDEFINED);
  window_ = Application->TakeSpareWindow(flags, Width(), Height());
  if (window_) {
    SDL_SetWindowTitle(window_, caption_.c_str());
    SDL_SetWindowPosition(window_, pos, pos);
  } else {
    window_ = SDL_CreateWindow(caption_.c_str(), pos, pos, Width(), Height(), flags);
  }
  if (!window_) {
    Application->HandleException(SDL_GetError());
    return nullptr;
  }
  window_flags_ = flags;
  // Everything the window manager reads to build the frame is in place before the first map.
  if (border_style_ != TFormBorderStyle::bsSizeable) {
    // Fixed size: no resizing and no maximising.
    SDL_SetWindowMinimumSize(window_, Width(), Height());
    SDL_SetWindowMaximumSize(window_, Width(), Height());
    OfferOnlyMoveAndClose(window_);
  }
  ApplyIcon();
  return window_;
}

void TForm::ApplyIcon() {
  SDL_Surface* icon = Application->Icon();
  if (!window_ || !icon) return;
  const bool caption_without_icon =
      border_style_ == TFormBorderStyle::bsToolWindow || border_style_ == TFormBorderStyle::bsDialog;
  if (caption_without_icon && SetIconWithoutCaptionImage(window_, icon)) return;
  SDL_SetWindowIcon(window_, icon);
}

void TForm::Show() {
  if (!Handle()) return;
  if (!shown_) {
    shown_ = true;
    SDL_ShowWindow(window_);
    InvalidateRect(ClientRect());
  }
  UpdateWindow();
}

void TForm::Hide() {
  if (window_ && shown_) SDL_HideWindow(window_);
  shown_ = false;
}

SDL_Surface* TForm::BackBuffer() {
  if (!presenter_ && window_ && shown_) {
    // From now on the form paints straight into the window's frame buffer, which starts empty.
    presenter_ = CreatePresenter(window_, Width(), Height());
    if (presenter_ && presenter_->Surface()) {
      if (back_buffer_) SDL_FreeSurface(back_buffer_);
      back_buffer_ = nullptr;
      InvalidateRect(ClientRect());
    } else {
      presenter_.reset();
    }
  }
  if (presenter_) return presenter_->Surface();
  if (!back_buffer_ && Width() > 0 && Height() > 0) {
    back_buffer_ = SDL_CreateRGBSurfaceWithFormat(0, Width(), Height(), 32, SDL_PIXELFORMAT_RGB888);
    if (back_buffer_) SDL_SetSurfaceBlendMode(back_buffer_, SDL_BLENDMODE_NONE);
  }
  return back_buffer_;
}

void TForm::InvalidateRect(const TRect& r) { dirty_ = dirty_.Union(r.Intersect(ClientRect())); }

namespace {
// RAVELNOTE_TRACE_FRAMES: every presentation and every click's handling on stderr, with their
// wall-clock moments (scripts/switch-gap.sh reads them).
bool TraceFrames() {
  static const bool trace = std::getenv("RAVELNOTE_TRACE_FRAMES") != nullptr;
  return trace;
}
long long RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
}  // namespace

void TForm::UpdateWindow() {
  SDL_Surface* target = BackBuffer();
  if (dirty_.Empty() || !target) return;
  const TRect area = dirty_;
  dirty_ = {};
  if (presenter_) presenter_->BeginPaint();
  PaintTree(target, area);
  // The one place where painted pixels go to the screen.
  if (!presenter_ || !shown_) return;
  presenter_->Present(area);
  // For the frame-gap measurement: the wall-clock moment and the area of every presentation.
  if (TraceFrames())
    std::fprintf(stderr, "frame-realtime-ns %lld %d %d %d %d\n", RealtimeNs(), area.left, area.top, area.right,
                 area.bottom);
  static bool first_frame = true;
  if (first_frame) {
    first_frame = false;
    // For the start-up measurement: the wall-clock moment the first frame went to the screen.
    if (std::getenv("RAVELNOTE_TRACE_FIRST_FRAME")) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      std::fprintf(stderr, "first-frame-realtime-ns %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    }
  }
}

void TForm::Paint(TCanvas& canvas) { canvas.FillRect(ClientRect(), Color()); }

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TForm::KeyDown(uint16_t key, TShiftState shift) {
  if (!input_enabled_) return;
  // No control of ours takes the keyboard focus, so the form sees every key-down, first with key
  // preview and as the focused window without it.
  if (OnKeyDown) OnKeyDown(this, key, shift);
}

void TForm::ApplyCursor(TControl* c) {
  TCursor number = crDefault;
  for (; c; c = c->Parent()) {
    if (c->Cursor() != crDefault) {
      number = c->Cursor();
      break;
    }
  }
  if (!window_) return;
  SDL_Cursor* cursor = Screen->Cursors(number);
  if (cursor && SDL_GetCursor() != cursor) SDL_SetCursor(cursor);
}

void TForm::MouseMove(int x, int y) {
  pointer_x_ = x;
  pointer_y_ = y;
  TControl* c = ClientRect().Contains(x, y) ? ControlAtPos(x, y) : nullptr;
  if (c != hover_) {
    if (hover_) hover_->MouseLeave();
    hover_ = c;
    if (hover_) hover_->MouseEnter();
  }
  ApplyCursor(c ? c : this);
}

void TForm::PointerMayHaveChanged() {
  if (pointer_x_ >= 0) MouseMove(pointer_x_, pointer_y_);
}

void TForm::MouseButton(bool down, int x, int y) {
  if (!input_enabled_) return;
  if (down) {
    capture_ = ControlAtPos(x, y);
    TRect r = capture_->FormRect();
    capture_->MouseDown(x - r.left, y - r.top);
    return;
  }
  TControl* target = capture_;
  capture_ = nullptr;
  if (!target) return;
  TRect r = target->FormRect();
  target->MouseUp(x - r.left, y - r.top);
}

bool TForm::HandleEvent(const SDL_Event& e) {
  if (!window_) return false;
  const Uint32 id = SDL_GetWindowID(window_);
  switch (e.type) {
    case SDL_WINDOWEVENT:
      if (e.window.windowID != id) return false;
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
        if (Application->MainForm() == this) Application->Terminate();
        else Hide();
      } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
        InvalidateRect(ClientRect());
      } else if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        if (hover_) hover_->MouseLeave();
        hover_ = nullptr;
        pointer_x_ = pointer_y_ = -1;
      }
      return true;
    case SDL_MOUSEMOTION:
      if (e.motion.windowID != id) return false;
      MouseMove(e.motion.x, e.motion.y);
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e.button.windowID != id) return false;
      if (e.button.button == SDL_BUTTON_LEFT) {
        const long long start = TraceFrames() && e.type == SDL_MOUSEBUTTONUP ? RealtimeNs() : 0;
        MouseButton(e.type == SDL_MOUSEBUTTONDOWN, e.button.x, e.button.y);
        if (start) std::fprintf(stderr, "click-realtime-ns %lld %lld\n", start, RealtimeNs() - start);
      }
      return true;
    case SDL_KEYDOWN: {
      if (e.key.windowID != id) return false;
      const uint16_t key = VirtualKeyFromSdl(e.key.keysym.sym);
      TShiftState shift = ShiftStateFromSdl(e.key.keysym.mod, SDL_GetMouseState(nullptr, nullptr));
      // A modifier's own key-down already counts it as held, as on the original platform.
      if (key == vk::Control) shift |= ssCtrl;
      if (key == vk::Shift) shift |= ssShift;
      if (key == vk::Menu) shift |= ssAlt;
      KeyDown(key, shift);
      return true;
    }
    default:
      return false;
  }
}

uint16_t VirtualKeyFromSdl(int k) {
  if (k >= SDLK_a && k <= SDLK_z) return uint16_t('A' + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return uint16_t('0' + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return uint16_t(vk::F1 + (k - SDLK_F1));
  switch (k) {
    case SDLK_LCTRL: case SDLK_RCTRL: return vk::Control;
    case SDLK_LSHIFT: case SDLK_RSHIFT: return vk::Shift;
    case SDLK_LALT: case SDLK_RALT: return vk::Menu;
    case SDLK_LGUI: case SDLK_RGUI: return vk::LWin;
    case SDLK_RETURN: case SDLK_KP_ENTER: return vk::Return;
    case SDLK_ESCAPE: return vk::Escape;
    case SDLK_SPACE: return vk::Space;
    case SDLK_TAB: return vk::Tab;
    case SDLK_BACKSPACE: return vk::Back;
    case SDLK_CAPSLOCK: return vk::Capital;
    case SDLK_PAUSE: return vk::Pause;
    case SDLK_LEFT: return vk::Left;
    case SDLK_RIGHT: return vk::Right;
    case SDLK_UP: return vk::Up;
    case SDLK_DOWN: return vk::Down;
    case SDLK_HOME: return vk::Home;
    case SDLK_END: return vk::End;
    case SDLK_PAGEUP: return vk::Prior;
    case SDLK_PAGEDOWN: return vk::Next;
    case SDLK_INSERT: return vk::Insert;
    case SDLK_DELETE: return vk::Delete;
    default: return vk::OemOther;
  }
}

TShiftState ShiftStateFromSdl(uint16_t mod, uint32_t buttons) {
  TShiftState s = 0;
  if (mod & KMOD_SHIFT) s |= ssShift;
  if (mod & KMOD_CTRL) s |= ssCtrl;
  if (mod & KMOD_ALT) s |= ssAlt;
  if (buttons & SDL_BUTTON_LMASK) s |= ssLeft;
  if (buttons & SDL_BUTTON_RMASK) s |= ssRight;
  if (buttons & SDL_BUTTON_MMASK) s |= ssMiddle;
  return s;
}

}  // namespace rn::forms
