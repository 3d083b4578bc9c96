// The application object: start-up, the main form, the message loop and the screen's cursor table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "forms/component.h"
#include "forms/timer.h"

struct SDL_Surface;
struct SDL_Cursor;
struct SDL_Window;
union SDL_Event;

namespace rn::forms {

class TForm;

// The exit code of a process whose display went away under it.
inline constexpr int kExitDisplayLost = 3;

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Brings up the video system and fonts. Without a display there is nothing to show: false, with
  // the reason in `error`; what to do then is the program's choice.
  bool Initialize(std::string* error = nullptr);
  bool Initialized() const { return initialized_; }

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title);
  // The application icon, shown by every window of the application; the application owns it.
  void SetIcon(SDL_Surface* icon);
  SDL_Surface* Icon() const { return icon_; }

  // Builds a form of class F; the first form made is the main form, and closing it ends Run.
  template <class F>
  void CreateForm(F*& reference) {
    F* form = new F(this);
    reference = form;
    if (!main_form_) main_form_ = form;
    form->DoCreate();
  }
  TForm* MainForm() const { return main_form_; }

  // Shows the main form and runs the message loop until the main form is closed or the process is
  // asked to end (SIGINT, SIGTERM).
  void Run();
  // Handles every waiting event and every due timer once, and repaints, without waiting.
  void ProcessMessages();
  // Waits until an event arrives or a timer is due, at most `max_wait_ms`, then processes messages.
  void HandleMessage(uint32_t max_wait_ms = UINT32_MAX);
  bool Terminated() const { return terminated_; }
  void Terminate() { terminated_ = true; }

  TimerQueue& Timers() { return timers_; }

  // Forms that take part in the message loop (registered by TForm).
  void AddForm(TForm* form);
  void RemoveForm(TForm* form);
  // An error that escaped a handler: reported on stderr, and the loop goes on.
  void HandleException(const char* what);

  // Top-level windows outlive their forms until the application ends. While the loop waits, SDL
  // wakes it through a second X connection by sending an event to the newest window; a window
  // destroyed on the main connection can overtake that event in the server, and the X error that
  // follows ends the process. So a form's window is hidden and kept here when the form goes, and
  // the next form of the same kind and size takes it up again.
  void KeepSpareWindow(SDL_Window* window, uint32_t flags, int width, int height);
  // A kept window made with `flags` at this size, now the caller's; null when there is none.
  SDL_Window* TakeSpareWindow(uint32_t flags, int width, int height);

 private:
  void Dispatch(const SDL_Event& event);
  void PaintAll();
  void PumpSystemEvents();
  void WaitForInput(int timeout_ms);

  bool initialized_ = false;
  bool terminated_ = false;
  std::string title_;
  SDL_Surface* icon_ = nullptr;
  TForm* main_form_ = nullptr;
  std::vector<TForm*> forms_;
  struct SpareWindow {
    SDL_Window* window;
    uint32_t flags;
    int width, height;
  };
  std::vector<SpareWindow> spare_windows_;
  TimerQueue timers_;
  static constexpr uint64_t kQuietPumpMs = 50;
  bool pumped_ = false;
  uint64_t pumped_at_ = 0;          // SDL's clock, ms
  bool input_seen_ = false;         // the last wait found the X connection readable
  bool display_looked_up_ = false;  // x11_display_ is known once a form has a window
  void* x11_display_ = nullptr;     // the X connection the loop waits on, when on X11
};

extern TApplication* Application;

// The screen's table of mouse pointers: numbers 1 and up are the application's own.
class TScreen {
 public:
  SDL_Cursor* Cursors(TCursor number) const;
  void SetCursors(TCursor number, SDL_Cursor* cursor);
  bool HasCursor(TCursor number) const { return cursors_.count(number) != 0; }

 private:
  std::map<TCursor, SDL_Cursor*> cursors_;
};

extern TScreen* Screen;

}  // namespace rn::forms
