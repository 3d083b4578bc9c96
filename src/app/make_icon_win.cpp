// Build tool of the Windows program: writes the application icon, as the program draws it, into a
// .ico file for the program's resources (32 x 32, 32-bit colour with alpha).
#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/resources.h"

namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
    return 2;
  }
  SDL_Surface* drawn = rn::app::LoadIconImage();
  SDL_Surface* icon = drawn ? SDL_ConvertSurfaceFormat(drawn, SDL_PIXELFORMAT_ARGB8888, 0) : nullptr;
  if (!icon) {
    std::fprintf(stderr, "make_icon: cannot draw the icon: %s\n", SDL_GetError());
    return 1;
  }
  const uint32_t w = uint32_t(icon->w), h = uint32_t(icon->h);
  const uint32_t mask_row = ((w + 31) / 32) * 4;
  const uint32_t image_size = 40 + w * h * 4 + mask_row * h;
  std::vector<uint8_t> out;
  // The directory: one image.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  out.push_back(uint8_t(w));
  out.push_back(uint8_t(h));
  out.push_back(0);  // no palette
  out.push_back(0);
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, image_size);
  Put32(out, 6 + 16);
  // The image: a bottom-up DIB of twice the height (colour, then the AND mask, all clear).
  Put32(out, 40);
  Put32(out, w);
  Put32(out, 2 * h);
  Put16(out, 1);
  Put16(out, 32);
  for (int i = 0; i < 6; ++i) Put32(out, 0);
  for (uint32_t y = h; y-- > 0;) {
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(icon->pixels) + y * uint32_t(icon->pitch));
    for (uint32_t x = 0; x < w; ++x) Put32(out, row[x]);  // ARGB8888 is B, G, R, A in memory
  }
  out.resize(out.size() + mask_row * h, 0);
  SDL_FreeSurface(icon);
  SDL_FreeSurface(drawn);

  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
