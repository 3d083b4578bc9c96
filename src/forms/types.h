// Basic value types of the form library: colours, rectangles, alignment, shift state, events.
#pragma once

#include <cstdint>
#include <functional>

namespace rn::forms {

class TObject;

// Colours are 0x00BBGGRR as on the original platform; system colours are resolved by ColorToRGB.
using TColor = uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clBtnFace = 0x80000000u | 15;  // system colour: button face
inline constexpr TColor clWindowText = 0x80000000u | 8;

constexpr TColor RGBColor(uint8_t r, uint8_t g, uint8_t b) {
  return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}
struct RGB {
  uint8_t r, g, b;
};
// Resolves system colours to the values of the classic desktop scheme.
RGB ColorToRGB(TColor color);

struct TRect {
  int left = 0, top = 0, right = 0, bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  TRect Intersect(const TRect& o) const;
  TRect Union(const TRect& o) const;  // the bounding rectangle; an empty side is ignored
  TRect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  bool operator==(const TRect&) const = default;
};

inline TRect Bounds(int left, int top, int width, int height) {
  return {left, top, left + width, top + height};
}

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// Modifier keys and mouse buttons held at the moment of an input event.
enum TShiftFlag : uint8_t {
  ssShift = 1 << 0,
  ssAlt = 1 << 1,
  ssCtrl = 1 << 2,
  ssLeft = 1 << 3,
  ssRight = 1 << 4,
  ssMiddle = 1 << 5,
};
using TShiftState = uint8_t;

// Screen cursor numbers: 0 and below are the platform's own pointers, 1 and up the application's.
using TCursor = int;
inline constexpr TCursor crDefault = 0;

// Virtual-key codes of the keys the program can see; letters and digits use their ASCII capitals.
namespace vk {
inline constexpr uint16_t Back = 0x08, Tab = 0x09, Return = 0x0D, Shift = 0x10, Control = 0x11,
                          Menu = 0x12, Pause = 0x13, Capital = 0x14, Escape = 0x1B, Space = 0x20,
                          Prior = 0x21, Next = 0x22, End = 0x23, Home = 0x24, Left = 0x25, Up = 0x26,
                          Right = 0x27, Down = 0x28, Insert = 0x2D, Delete = 0x2E, LWin = 0x5B,
                          F1 = 0x70, OemOther = 0xDF;
}

using TNotifyEvent = std::function<void(TObject* sender)>;
using TKeyEvent = std::function<void(TObject* sender, uint16_t& key, TShiftState shift)>;

}  // namespace rn::forms
