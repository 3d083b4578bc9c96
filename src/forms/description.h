// Window descriptions: a form's settings and controls as data, applied when the form is built.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forms/font.h"
#include "forms/form.h"
#include "forms/freebutton.h"

namespace rn::forms {

struct ControlDescription {
  const char* name = "";
  const char* class_name = "";  // TImage, TPanel, TLabel, TFreeButton, TScrollingCredits, TTimer
  const char* parent = nullptr;  // nullptr: on the form
  int left = 0, top = 0, width = 0, height = 0;
  TAlign align = TAlign::alNone;
  bool visible = true;
  std::optional<TColor> color;
  std::optional<TFont> font;  // sets ParentFont false
  const char* caption = nullptr;
  const char* on_click = nullptr;
  // Timers.
  uint32_t interval = 1000;
  bool enabled = true;
  const char* on_timer = nullptr;
  // Owner-drawn buttons.
  std::optional<TColor> back_color;
  TCustomColor custom_color = TCustomColor::ccNight;
  // Credits scrollers.
  const std::vector<std::string>* credits = nullptr;
  std::optional<TFont> credits_font;
  std::optional<TColor> background_color, border_color;
  bool show_border = false;
  bool animate = false;
};

struct FormDescription {
  const char* name = "";
  std::string caption;
  TFormBorderStyle border_style = TFormBorderStyle::bsSizeable;
  TPosition position = TPosition::poScreenCenter;
  int client_width = 0, client_height = 0;
  TColor color = clBtnFace;
  TFont font;
  bool key_preview = false;
  const char* on_create = nullptr;
  const char* on_key_down = nullptr;
  std::vector<ControlDescription> controls;  // in creation order
};

// The form's handlers by name, as the description refers to them.
struct HandlerTable {
  std::map<std::string, TNotifyEvent> notify;
  std::map<std::string, TKeyEvent> key;
};

// Makes the described controls (owned by the form) and applies every setting, in creation order.
// A control or handler name that cannot be resolved is a programming error and throws.
void ApplyDescription(TForm& form, const FormDescription& description, const HandlerTable& handlers);

}  // namespace rn::forms
