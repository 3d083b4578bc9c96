// Parser of the credits codes; it looks only at the characters of the one line it is given.
#include "forms/credits_format.h"

namespace rn::forms {

namespace {

// Reads one component of a colour code at `pos`: one to three digits worth at most 255. On success
// `pos` stands after the digits.
bool ReadComponent(std::string_view s, size_t& pos, uint8_t& value) {
  size_t p = pos;
  int v = 0;
  while (p < s.size() && p - pos < 3 && s[p] >= '0' && s[p] <= '9') v = v * 10 + (s[p++] - '0');
  // A fourth digit is no separator, so too long a number fails where the comma should be.
  if (p == pos || v > 255) return false;
  value = uint8_t(v);
  pos = p;
  return true;
}

// Reads "R,G,B;" at `pos`; on success `pos` stands after the semicolon.
std::optional<TColor> ReadColor(std::string_view s, size_t& pos) {
  size_t p = pos;
  uint8_t rgb[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (!ReadComponent(s, p, rgb[i])) return std::nullopt;
    const char closer = i < 2 ? ',' : ';';
    if (p >= s.size() || s[p] != closer) return std::nullopt;
    ++p;
  }
  pos = p;
  return RGBColor(rgb[0], rgb[1], rgb[2]);
}

}  // namespace

CreditLine ParseCreditLine(std::string_view line) {
  CreditLine out;
  out.text.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c != '&' || i + 1 >= line.size()) {
      out.text += c;
      ++i;
      continue;
    }
    switch (line[i + 1]) {
      case '&':
        out.text += '&';
        i += 2;
        continue;
      case 'b':
      case 'B':
        out.bold = true;
        i += 2;
        continue;
      case 'i':
      case 'I':
        out.italic = true;
        i += 2;
        continue;
      case 'u':
      case 'U':
        out.underline = true;
        i += 2;
        continue;
      case 'c':
      case 'C': {
        size_t p = i + 2;
        if (std::optional<TColor> color = ReadColor(line, p)) {
          out.color = color;  // a later colour code in the same line wins
          i = p;
          continue;
        }
        break;
      }
      default:
        break;
    }
    // No code starts here: the ampersand is text, and so is whatever follows it.
    out.text += '&';
    ++i;
  }
  return out;
}

}  // namespace rn::forms
