// Font lookup through fontconfig, with a face cache; fontconfig substitutes the nearest installed face.
#include "forms/font.h"

#include <SDL.h>
#include <SDL_ttf.h>
#ifndef _WIN32
#include <fontconfig/fontconfig.h>
#endif

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace rn::forms {

#ifndef _WIN32  // font_win.cpp asks GDI
FontMatch MatchFont(const std::string& family, bool bold, bool italic) {
  FontMatch match;
  FcConfig* config = FcConfigGetCurrent();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* found = FcFontMatch(config, pattern, &result)) {
    FcChar8* file = nullptr;
    FcChar8* name = nullptr;
    int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
    if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch)
      match.file = reinterpret_cast<const char*>(file);
    if (FcPatternGetString(found, FC_FAMILY, 0, &name) == FcResultMatch)
      match.family = reinterpret_cast<const char*>(name);
    FcPatternGetInteger(found, FC_INDEX, 0, &match.index);
    FcPatternGetInteger(found, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(found, FC_SLANT, 0, &slant);
    match.bold = weight >= FC_WEIGHT_DEMIBOLD;
    match.italic = slant != FC_SLANT_ROMAN;
    FcPatternDestroy(found);
  }
  FcPatternDestroy(pattern);
  return match;
}
#endif

namespace {

struct Face {
  TTF_Font* font = nullptr;
  int synthetic_style = 0;
};

Face& CachedFace(const TFont& f) {
  // Never destroyed: the faces stay open, and reachable, until the process ends.
  static auto& cache = *new std::map<std::tuple<std::string, int, uint8_t>, Face>;
  auto key = std::make_tuple(f.Name, f.Height, f.Style);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;

  Face face;
  if (!TTF_WasInit()) TTF_Init();
  const bool bold = f.Style & fsBold, italic = f.Style & fsItalic;
  FontMatch m = MatchFont(f.Name, bold, italic);
  // A negative height is the em size in pixels; a positive one is the cell height, of which the
  // em takes about five sixths in the faces we meet.
  int px = f.Height < 0 ? -f.Height : (f.Height * 5 + 3) / 6;
  if (px <= 0) px = 11;
  // Why no face could be opened, for the one line that reports it.
  std::string reason;
  auto open = [&](const FontMatch& match, const char* asked) -> TTF_Font* {
    if (!reason.empty()) reason += "; ";
    if (match.file.empty() && !match.data) {
      reason += std::string("fontconfig has no scalable face for \"") + asked + "\"";
      return nullptr;
    }
    TTF_Font* opened = match.data ? TTF_OpenFontIndexRW(SDL_RWFromConstMem(match.data->data(), int(match.data->size())),
                                                        1, px, match.index)
                                  : TTF_OpenFontIndex(match.file.c_str(), px, match.index);
    if (!opened) {
      const char* why = TTF_GetError();
      reason += "cannot open " + match.file + ((why && *why) ? std::string(": ") + why : std::string());
    }
    return opened;
  };
  face.font = open(m, f.Name.c_str());
  if (!face.font) {
    // No face for that family at all: take whatever fontconfig likes best for sans text.
    FontMatch fallback = MatchFont("sans-serif", bold, italic);
    face.font = open(fallback, "sans-serif");
    if (face.font) m = fallback;
  }
  if (face.font) {
    int style = 0;
    if (bold && !m.bold) style |= TTF_STYLE_BOLD;
    if (italic && !m.italic) style |= TTF_STYLE_ITALIC;
    if (f.Style & fsUnderline) style |= TTF_STYLE_UNDERLINE;
    TTF_SetFontStyle(face.font, style);
    TTF_SetFontHinting(face.font, TTF_HINTING_LIGHT);
  } else {
    // One line per family, however many sizes and styles of it are asked for.
    static auto& reported = *new std::set<std::string>;
    if (reported.insert(f.Name).second)
      std::fprintf(stderr, "ravelnote: no font face for \"%s\": %s\n", f.Name.c_str(), reason.c_str());
  }
  return cache.emplace(key, face).first->second;
}

}  // namespace

_TTF_Font* OpenFont(const TFont& font) { return CachedFace(font).font; }

TextSize MeasureText(const TFont& font, const std::string& text) {
  TextSize size;
  TTF_Font* f = OpenFont(font);
  if (!f) return size;
  if (!text.empty()) TTF_SizeUTF8(f, text.c_str(), &size.width, nullptr);
  size.height = TTF_FontHeight(f);
  return size;
}

SDL_Surface* RenderText(const TFont& font, const std::string& text) {
  TTF_Font* f = OpenFont(font);
  if (!f || text.empty()) return nullptr;
  RGB c = ColorToRGB(font.Color);
  return TTF_RenderUTF8_Blended(f, text.c_str(), SDL_Color{c.r, c.g, c.b, 255});
}

}  // namespace rn::forms
