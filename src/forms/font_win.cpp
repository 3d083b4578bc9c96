// Windows: a font family is resolved by GDI, which substitutes the nearest installed TrueType
// face, and the face's bytes are handed to SDL_ttf.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "forms/font.h"

namespace rn::forms {

namespace {

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(size_t(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string Narrow(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

constexpr DWORD kCollectionTag = 0x66637474;  // 'ttcf', as GetFontData reads the tag

}  // namespace

FontMatch MatchFont(const std::string& family, bool bold, bool italic) {
  // The same face is asked for at many sizes: its bytes are read once.
  static std::mutex mutex;
  static auto& cache = *new std::map<std::tuple<std::string, bool, bool>, FontMatch>;
  std::lock_guard lock(mutex);
  const auto key = std::make_tuple(family, bold, italic);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  // "sans-serif" is fontconfig's name for the default sans face; GDI knows it as a pitch family.
  const bool generic = family == "sans-serif";
  FontMatch match;
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = CreateFontW(-16, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, italic, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                           VARIABLE_PITCH | FF_SWISS, generic ? L"" : Wide(family).c_str());
  if (dc && font) {
    HGDIOBJ previous = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    // A collection is read whole; a single face from its first table.
    DWORD table = kCollectionTag;
    DWORD size = GetFontData(dc, table, 0, nullptr, 0);
    if (size == GDI_ERROR) {
      table = 0;
      size = GetFontData(dc, table, 0, nullptr, 0);
    }
    if (size != GDI_ERROR && size > 0) {
      auto bytes = std::make_shared<std::vector<uint8_t>>(size);
      if (GetFontData(dc, table, 0, bytes->data(), size) == size) {
        match.data = std::move(bytes);
        match.family = Narrow(face);
        match.bold = metrics.tmWeight >= FW_SEMIBOLD;
        match.italic = metrics.tmItalic != 0;
      }
    }
    SelectObject(dc, previous);
  }
  if (font) DeleteObject(font);
  if (dc) DeleteDC(dc);
  cache.emplace(key, match);
  return match;
}

}  // namespace rn::forms
