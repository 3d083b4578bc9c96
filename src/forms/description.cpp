// Builds a form from its description: creation order, parents, settings and handlers by name.
#include "forms/description.h"

#include <stdexcept>

#include "forms/scrollingcredits.h"
#include "forms/stdctrls.h"
#include "forms/timer.h"

namespace rn::forms {

namespace {

TNotifyEvent NotifyHandler(const HandlerTable& h, const char* name) {
  // A null name means no handler, and an unknown name throws.
  if (!name) return nullptr;
  auto it = h.notify.find(name);
  if (it == h.notify.end()) throw std::logic_error(std::string("no handler ") + name);
  return it->second;
}

TControl* MakeControl(TForm& form, const ControlDescription& d) {
  // Every control is owned by the form, whatever its parent, so the form's destruction deletes it.
  const std::string cls = d.class_name;
  if (cls == "TImage") return new TImage(&form);
  if (cls == "TPanel") return new TPanel(&form);
  if (cls == "TLabel") return new TLabel(&form);
  if (cls == "TFreeButton") return new TFreeButton(&form);
  if (cls == "TScrollingCredits") return new TScrollingCredits(&form);
  throw std::logic_error("unknown control class " + cls);
}

}  // namespace

void ApplyDescription(TForm& form, const FormDescription& fd, const HandlerTable& handlers) {
  form.SetName(fd.name);
  form.SetCaption(fd.caption);
  form.SetBorderStyle(fd.border_style);
  form.SetPosition(fd.position);
  form.SetClientSize(fd.client_width, fd.client_height);
  form.SetColor(fd.color);
  form.SetFont(fd.font);
  form.SetKeyPreview(fd.key_preview);

  // The controls are made in description order. A parent must come before the controls that name
  // it, because FindComponent sees only components already made, and later controls lie above
  // earlier ones.
  for (const ControlDescription& d : fd.controls) {
    // Timers are not controls: they take no parent, bounds or alignment.
    if (std::string(d.class_name) == "TTimer") {
      auto* timer = new TTimer(&form);
      timer->SetName(d.name);
      timer->SetEnabled(d.enabled);
      timer->SetInterval(d.interval);
      timer->OnTimer = NotifyHandler(handlers, d.on_timer);
      continue;
    }
    TControl* c = MakeControl(form, d);
    c->SetName(d.name);
    TWinControl* parent = &form;
    if (d.parent) {
      // A parent must be windowed: a named component that is not a TWinControl fails the cast and
      // throws, just like a missing name.
      parent = dynamic_cast<TWinControl*>(form.FindComponent(d.parent));
      if (!parent) throw std::logic_error(std::string("no parent ") + d.parent);
    }
    // SetColor and SetFont clear the inherit flags, so setting them before SetParent keeps the
    // described values from being replaced by the parent's.
    if (d.color) c->SetColor(*d.color);
    if (d.font) c->SetFont(*d.font);
    c->SetBounds(d.left, d.top, d.width, d.height);
    c->SetParent(parent);
    // Alignment comes after parenting, so the parent's AlignControls places the control.
    c->SetAlign(d.align);
    c->SetVisible(d.visible);
    c->OnClick = NotifyHandler(handlers, d.on_click);
    if (auto* label = dynamic_cast<TLabel*>(c)) {
      if (d.caption) label->SetCaption(d.caption);
    } else if (auto* button = dynamic_cast<TFreeButton*>(c)) {
      if (d.caption) button->SetCaption(d.caption);
      if (d.back_color) button->SetBackColor(*d.back_color);
      button->SetCustomColor(d.custom_color);
    } else if (auto* credits = dynamic_cast<TScrollingCredits*>(c)) {
      if (d.credits) credits->SetCredits(*d.credits);
      if (d.credits_font) credits->SetCreditsFont(*d.credits_font);
      if (d.background_color) credits->SetBackgroundColor(*d.background_color);
      if (d.border_color) credits->SetBorderColor(*d.border_color);
      credits->SetShowBorder(d.show_border);
      credits->SetAnimate(d.animate);
    }
  }

  // Key handlers live in their own table, so the form's key handler is looked up in `handlers.key`
  // rather than through NotifyHandler.
  if (fd.on_create) form.OnCreate = NotifyHandler(handlers, fd.on_create);
  if (fd.on_key_down) {
    auto it = handlers.key.find(fd.on_key_down);
    if (it == handlers.key.end()) throw std::logic_error(std::string("no handler ") + fd.on_key_down);
    form.OnKeyDown = it->second;
  }
}

}  // namespace rn::forms
