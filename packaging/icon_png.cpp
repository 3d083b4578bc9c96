// icon_png: writes the application icon, drawn by the very code that gives the window its icon,
// as PNG files at the sizes of the desktop's icon theme.
// Usage: icon_png OUT_DIR SIZE...   writes OUT_DIR/ravelnote-SIZE.png for each size.
#include <SDL.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/resources.h"

namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

// The icon as straight-alpha RGBA, row by row.
std::vector<Rgba> ReadPixels(SDL_Surface* s) {
  std::vector<Rgba> pixels(size_t(s->w) * size_t(s->h));
  for (int y = 0; y < s->h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + y * s->pitch);
    for (int x = 0; x < s->w; ++x) {
      uint8_t r, g, b, a;
      SDL_GetRGBA(row[x], s->format, &r, &g, &b, &a);
      pixels[size_t(y) * size_t(s->w) + size_t(x)] = {double(r), double(g), double(b), double(a)};
    }
  }
  return pixels;
}

// Pixel art grows by repeating pixels, so its edges stay sharp; it shrinks by averaging the area
// each new pixel covers, weighted by alpha so that transparent pixels lend no colour.
std::vector<uint8_t> Scale(const std::vector<Rgba>& src, int from, int to) {
  std::vector<uint8_t> out(size_t(to) * size_t(to) * 4);
  for (int y = 0; y < to; ++y) {
    for (int x = 0; x < to; ++x) {
      Rgba sum;
      if (to >= from) {
        const Rgba& p = src[size_t(y * from / to) * size_t(from) + size_t(x * from / to)];
        sum = {p.r * p.a, p.g * p.a, p.b * p.a, p.a};
      } else {
        const double step = double(from) / to;
        const double x0 = x * step, x1 = x0 + step, y0 = y * step, y1 = y0 + step;
        for (int sy = int(y0); sy < from && sy < y1; ++sy) {
          const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
          for (int sx = int(x0); sx < from && sx < x1; ++sx) {
            const double w = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) / (step * step);
            const Rgba& p = src[size_t(sy) * size_t(from) + size_t(sx)];
            sum.r += w * p.r * p.a;
            sum.g += w * p.g * p.a;
            sum.b += w * p.b * p.a;
            sum.a += w * p.a;
          }
        }
      }
      uint8_t* o = &out[(size_t(y) * size_t(to) + size_t(x)) * 4];
      const auto channel = [&](double premultiplied) {
        return uint8_t(sum.a > 0 ? std::clamp(premultiplied / sum.a + 0.5, 0.0, 255.0) : 0);
      };
      o[0] = channel(sum.r);
      o[1] = channel(sum.g);
      o[2] = channel(sum.b);
      o[3] = uint8_t(std::clamp(sum.a + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

void PutChunk(std::string& png, const char* type, const std::string& data) {
  const auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(char((v >> shift) & 0xFF));
  };
  be32(uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// An 8-bit RGBA PNG, every row with filter type 0.
bool WritePng(const std::string& path, const std::vector<uint8_t>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&rgba[size_t(y) * size_t(size) * 4]), size_t(size) * 4);
  }
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(packed_size);

  std::string header;
  for (const uint32_t v : {uint32_t(size), uint32_t(size)})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(char((v >> shift) & 0xFF));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no filter set, no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: icon_png OUT_DIR SIZE...\n");
    return 2;
  }
  SDL_Surface* icon = rn::app::LoadIconImage();
  if (!icon) {
    std::fprintf(stderr, "icon_png: cannot draw the icon: %s\n", SDL_GetError());
    return 1;
  }
  const std::vector<Rgba> pixels = ReadPixels(icon);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    const std::string path = std::string(argv[1]) + "/ravelnote-" + argv[i] + ".png";
    if (size < 1 || size > 1024 || !WritePng(path, Scale(pixels, icon->w, size), size)) {
      std::fprintf(stderr, "icon_png: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  SDL_FreeSurface(icon);
  return 0;
}
