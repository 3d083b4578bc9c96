// What the end-to-end tests and measurements read off a screenshot of the disc's client area.
#pragma once

#include <cstdint>

#include "tests/e2e/x_session.h"

namespace rn::e2e {

inline constexpr int kClientW = 353, kClientH = 309;
inline constexpr int kPictureH = 268;
// The rows of the now-playing line at the top of the panel.
inline constexpr int kLineTop = kPictureH + 1, kLineBottom = kPictureH + 14;

// The blob field's palette runs from magenta to black with red equal to blue and no green.
bool IsFieldMagenta(uint32_t p);
bool IsHeadingCyan(uint32_t p);
bool IsBlack(uint32_t p);

// Where pixels of one kind lie in the picture area: their top and bottom rows and their count.
struct Box {
  int top = 1 << 20, bottom = -1, count = 0;
};
Box FindInPicture(const Image& shot, bool (*pred)(uint32_t));

// How far the now-playing line moved left from `before` to `after`: the one shift d for which the
// later rows match the earlier ones moved by d, over a stretch that holds text; -1 when none fits.
int LineShift(const Image& before, const Image& after, int max_shift);

// The tick whose frame the picture shows, searched from `from` to `to`; 0 when none matches.
int32_t FrameShown(const Image& shot, int32_t from, int32_t to);

}  // namespace rn::e2e
