// The message loop: events first, then due timers, then painting, as the original platform orders them.
#include "forms/application.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "forms/form.h"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace rn::forms {

namespace {
TApplication g_application;
TScreen g_screen;

#if defined(SDL_VIDEO_DRIVER_X11)
// The X server went away (it ended, the user logged out). Xlib's own handler would call exit,
// and the static objects' destructors would then wait forever on the dead connection. There is
// nothing left to show or to save: the process ends here, at once and with a failing code.
int DisplayLost(Display*) {
  static const char kMessage[] = "ravelnote: the display went away\n";
  ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
  _exit(kExitDisplayLost);
}
#endif
}  // namespace

TApplication* Application = &g_application;
TScreen* Screen = &g_screen;

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
  DestroyComponents();
  // The loop waits no more, so no wake-up can be on its way to these.
  for (const SpareWindow& spare : spare_windows_) SDL_DestroyWindow(spare.window);
  if (icon_) SDL_FreeSurface(icon_);
}

bool TApplication::Initialize(std::string* error) {
  if (initialized_) return true;
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  // A music disc must not keep the screen saver away.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // We paint in software: present the window surface directly (shared memory on X11) rather
  // than through a GL texture, which costs a software GL stack a core of its own.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  const char* requested = std::getenv("SDL_VIDEODRIVER");
  const bool explicit_driver = requested && *requested;
#if defined(__linux__)
  if (!explicit_driver) {
    // Only a real display will do. Left alone, SDL would fall back to its invisible offscreen
    // driver, and a desktop program without a window is no use to anyone.
    std::string drivers;
    if (const char* x = std::getenv("DISPLAY"); x && *x) drivers = "x11";
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) drivers += drivers.empty() ? "wayland" : ",wayland";
    if (drivers.empty()) return fail("neither DISPLAY nor WAYLAND_DISPLAY is set");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  }
#endif
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail(SDL_GetError());
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  if (!explicit_driver && (driver == "offscreen" || driver == "dummy")) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return fail("only the " + driver + " driver is available");
  }
#if defined(SDL_VIDEO_DRIVER_X11)
  if (driver == "x11") XSetIOErrorHandler(DisplayLost);
#endif
  if (TTF_Init() != 0) std::fprintf(stderr, "ravelnote: no text drawing: %s\n", TTF_GetError());
  initialized_ = true;
  return true;
}

void TApplication::SetTitle(const std::string& title) {
  title_ = title;
  SDL_SetHint(SDL_HINT_APP_NAME, title_.c_str());
}

void TApplication::SetIcon(SDL_Surface* icon) {
  if (icon_) SDL_FreeSurface(icon_);
  icon_ = icon;
  for (TForm* f : forms_) f->ApplyIcon();
}

void TApplication::AddForm(TForm* form) { forms_.push_back(form); }

void TApplication::RemoveForm(TForm* form) {
  std::erase(forms_, form);
  if (main_form_ == form) main_form_ = nullptr;
}

void TApplication::KeepSpareWindow(SDL_Window* window, uint32_t flags, int width, int height) {
  spare_windows_.push_back({window, flags, width, height});
}

SDL_Window* TApplication::TakeSpareWindow(uint32_t flags, int width, int height) {
  for (auto it = spare_windows_.begin(); it != spare_windows_.end(); ++it) {
    if (it->flags != flags || it->width != width || it->height != height) continue;
    SDL_Window* window = it->window;
    spare_windows_.erase(it);
    return window;
  }
  return nullptr;
}

void TApplication::HandleException(const char* what) {
  std::fprintf(stderr, "ravelnote: %s\n", what ? what : "unknown error");
}

void TApplication::Dispatch(const SDL_Event& event) {
  try {
    if (event.type == SDL_QUIT) {
      Terminate();
      return;
    }
    // Copy: a handler may make or destroy forms.
    std::vector<TForm*> forms = forms_;
    for (TForm* f : forms)
      if (f->HandleEvent(event)) break;
  } catch (const std::exception& e) {
    HandleException(e.what());
  }
}

void TApplication::PaintAll() {
  // Painting runs no handlers, so the list cannot change under it.
  for (TForm* f : forms_)
    if (f->IsShown()) f->UpdateWindow();
}

void TApplication::PumpSystemEvents() {
  // A pass nested in a handler right after another one would find nothing new that is worth
  // the system calls: the system's queue is read at most once a millisecond, and what comes in
  // meanwhile waits for the next pass.
  const uint64_t now = SDL_GetTicks64();
  if (pumped_ && now == pumped_at_) return;
#if defined(SDL_VIDEO_DRIVER_X11)
  // When the loop's wait saw the connection stay quiet, there is nothing to read. Reading
  // anyway once in a while picks up what does not come through the connection (a SIGTERM
  // becomes a quit request only while SDL reads its queue).
  if (auto* display = static_cast<Display*>(x11_display_); display && pumped_ && !input_seen_ &&
      now - pumped_at_ < kQuietPumpMs && XEventsQueued(display, QueuedAlready) == 0)
    return;
  input_seen_ = false;
#endif
  pumped_ = true;
  pumped_at_ = now;
  SDL_PumpEvents();
}

void TApplication::ProcessMessages() {
  PumpSystemEvents();
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) Dispatch(event);
  try {
    timers_.DispatchDue(NowMs());
  } catch (const std::exception& e) {
    HandleException(e.what());
  }
  PaintAll();
}

void TApplication::HandleMessage(uint32_t max_wait_ms) {
  const uint64_t now = NowMs();
  const uint64_t due = timers_.NextDue();
  uint64_t wait = due == TimerQueue::kNever ? 1000 : (due > now ? due - now : 0);
  wait = std::min<uint64_t>(wait, max_wait_ms);
  WaitForInput(int(wait));  // with nothing to wait for, it still looks for input
  ProcessMessages();
}

void TApplication::WaitForInput(int timeout_ms) {
  // Something queued already (by a handler, or by another thread) is handled at once.
  if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) return;
  if (timeout_ms == 0 && !x11_display_) return;  // ProcessMessages reads the system's queue
#if defined(SDL_VIDEO_DRIVER_X11)
  // On X11 the wait is one poll on the display's connection; SDL's own wait reads the
  // connection two more times around it, at every timer tick. A signal ends the poll too.
  if (!display_looked_up_) {
    for (TForm* f : forms_) {
      if (!f->HandleAllocated()) continue;
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      if (SDL_GetWindowWMInfo(f->Handle(), &info) && info.subsystem == SDL_SYSWM_X11)
        x11_display_ = info.info.x11.display;
      display_looked_up_ = true;
      break;
    }
  }
  if (auto* display = static_cast<Display*>(x11_display_)) {
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    // Input, a signal (-1) or events Xlib holds already: the pass that follows reads them.
    if (XEventsQueued(display, QueuedAlready) != 0 || poll(&connection, 1, timeout_ms) != 0) {
      input_seen_ = true;
      pumped_ = false;
    }
    return;
  }
#endif
  SDL_Event event;
  if (SDL_WaitEventTimeout(&event, timeout_ms)) Dispatch(event);
}

void TApplication::Run() {
  if (main_form_) main_form_->Show();
  while (!terminated_ && main_form_) HandleMessage();
}

SDL_Cursor* TScreen::Cursors(TCursor number) const {
  auto it = cursors_.find(number);
  if (it != cursors_.end() && it->second) return it->second;
  return SDL_GetDefaultCursor();
}

void TScreen::SetCursors(TCursor number, SDL_Cursor* cursor) { cursors_[number] = cursor; }

}  // namespace rn::forms
