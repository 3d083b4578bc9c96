// Reading the disc's client area: colours of the picture, the drifting line, the field's frame.
#include "tests/e2e/window_probes.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "blobs/blob_field.h"

namespace rn::e2e {

// The blob field's palette runs from magenta to black with red equal to blue and no green.
bool IsFieldMagenta(uint32_t p) {
  return Image::G(p) < 16 && Image::R(p) > 40 && std::abs(Image::R(p) - Image::B(p)) < 16;
}
bool IsHeadingCyan(uint32_t p) {
  return Image::R(p) < 60 && Image::G(p) > 180 && Image::B(p) > 180;
}
bool IsBlack(uint32_t p) {
  return Image::R(p) < 8 && Image::G(p) < 8 && Image::B(p) < 8;
}

Box FindInPicture(const Image& shot, bool (*pred)(uint32_t)) {
  Box b;
  for (int y = 0; y < kPictureH; ++y)
    for (int x = 0; x < kClientW; ++x)
      if (pred(shot.At(x, y)))
        b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y), ++b.count;
  return b;
}

// Blending may round a glyph's edge differently at another x, so a match allows a small difference.
int LineShift(const Image& before, const Image& after, int max_shift) {
  auto close = [](uint32_t p, uint32_t q) {
    return std::abs(Image::R(p) - Image::R(q)) <= 16 && std::abs(Image::G(p) - Image::G(q)) <= 16 &&
           std::abs(Image::B(p) - Image::B(q)) <= 16;
  };
  for (int d = 0; d <= max_shift; ++d) {
    bool same = true;
    int text = 0;
    for (int y = kLineTop; y < kLineBottom && same; ++y)
      for (int x = 0; x + d < kClientW && same; ++x) {
        same = close(after.At(x, y), before.At(x + d, y));
        text += IsBlack(after.At(x, y)) ? 0 : 1;
      }
    if (same && text > 30) return d;
  }
  return -1;
}

int32_t FrameShown(const Image& shot, int32_t from, int32_t to) {
  std::vector<uint8_t> frame(size_t(blobs::kFieldWidth) * blobs::kFieldHeight);
  for (int32_t t = from; t <= to; ++t) {
    blobs::DrawField(blobs::ComputeCentres(t), frame.data(), blobs::kFieldWidth);
    bool same = true;
    for (int y = 0; y < blobs::kFieldHeight && same; y += 3)
      for (int x = 0; x < blobs::kFieldWidth && same; x += 3) {
        const int v = frame[size_t(y) * blobs::kFieldWidth + size_t(x)];
        const uint32_t p = shot.At(x, y);
        same = Image::R(p) == 255 - v && Image::G(p) == 0 && Image::B(p) == 255 - v;
      }
    if (same) return t;
  }
  return 0;
}

}  // namespace rn::e2e
