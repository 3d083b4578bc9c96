// Forms: a top-level window with its client area painted in software, its input and its key preview.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "forms/control.h"
#include "forms/presenter.h"

struct SDL_Window;
struct SDL_Surface;
union SDL_Event;

namespace rn::forms {

enum class TFormBorderStyle { bsSizeable, bsSingle, bsDialog, bsToolWindow };
enum class TPosition { poDesigned, poScreenCenter };

class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  void SetClientSize(int width, int height);
  TFormBorderStyle BorderStyle() const { return border_style_; }
  void SetBorderStyle(TFormBorderStyle style) { border_style_ = style; }
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  bool KeyPreview() const { return key_preview_; }
  void SetKeyPreview(bool v) { key_preview_ = v; }

  TNotifyEvent OnCreate;
  TKeyEvent OnKeyDown;

  // The window's system object, made (hidden) on first use.
  SDL_Window* Handle();
  bool HandleAllocated() const { return window_ != nullptr; }
  // Gives the window the application icon, as its border style shows it.
  void ApplyIcon();
  void Show();
  void Hide();
  bool IsShown() const { return shown_; }

  // While another window is modal, this one takes no mouse or keyboard input.
  void SetInputEnabled(bool enabled) { input_enabled_ = enabled; }

  // Painting has one path: rectangles are marked invalid, and UpdateWindow repaints what is
  // invalid and presents it, in one presentation. The message loop calls it when it has
  // handled what was waiting; a control's Refresh calls it at once.
  void InvalidateRect(const TRect& r);
  void UpdateWindow();
  // What the client area shows (32 bits a pixel, XRGB, client coordinates). While the window is
  // shown it is the window's frame buffer itself; before that, memory of the form's own.
  SDL_Surface* BackBuffer();

  // Input from the message loop, in client coordinates; returns true when the event was this form's.
  bool HandleEvent(const SDL_Event& event);
  // Delivers a key-down as the original platform would: the form sees it first with key preview.
  void KeyDown(uint16_t key, TShiftState shift);
  // Mouse input in client coordinates (also used by tests without a window).
  void MouseMove(int x, int y);
  void MouseButton(bool down, int x, int y);
  // Re-resolves the control under the pointer after the layout changed.
  void PointerMayHaveChanged();

  // Called once the form and its controls are built.
  void DoCreate();

  void Paint(TCanvas& canvas) override;

 private:
  void ApplyCursor(TControl* c);

  std::string caption_;
  TFormBorderStyle border_style_ = TFormBorderStyle::bsSizeable;
  TPosition position_ = TPosition::poScreenCenter;
  bool key_preview_ = false;
  bool input_enabled_ = true;
  bool shown_ = false;

  SDL_Window* window_ = nullptr;
  uint32_t window_flags_ = 0;  // as the window was made, for handing it on
  std::unique_ptr<Presenter> presenter_;  // while the window is shown
  SDL_Surface* back_buffer_ = nullptr;    // the form's own, until there is a presenter
  TRect dirty_;

  TControl* hover_ = nullptr;
  TControl* capture_ = nullptr;
  int pointer_x_ = -1, pointer_y_ = -1;
};

// Maps an SDL key to the original platform's virtual-key code; letters give their capitals.
uint16_t VirtualKeyFromSdl(int sdl_keycode);
TShiftState ShiftStateFromSdl(uint16_t sdl_mod, uint32_t mouse_buttons);

}  // namespace rn::forms
