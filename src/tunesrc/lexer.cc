// Lexer of the tune source language.
#include "tunesrc/lexer.h"

namespace rn::tunesrc {
namespace {

// Returns the value 0..15 of a hex digit, or -1 for any other byte, so callers test for >= 0
// before using it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Lex(const std::string& text, std::vector<Line>* lines, std::string* error, int* line_out,
         int* column_out) {
  lines->clear();
  int line = 1;
  size_t i = 0, line_start = 0;
  Line current;
  auto fail = [&](size_t at, const std::string& why) {
    *error = why;
    *line_out = line;
    *column_out = int(at - line_start) + 1;
    return false;
  };
  // Only lines that got tokens are kept, so blank and comment-only lines leave no entry; current
  // is reset because a moved-from Line need not be empty.
  auto end_line = [&] {
    if (!current.tokens.empty()) {
      current.number = line;
      lines->push_back(std::move(current));
    }
    current = Line();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      end_line();
      ++line;
      // line_start moves past the newline so the next line's columns count from 1.
      line_start = ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // A '#' starts a comment only where a token would begin; inside a word such as G#4 the word
    // loop takes it.
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return fail(i, "a control character (byte " + std::to_string(c) + ")");
    Token token;
    token.line = line;
    token.column = int(i - line_start) + 1;
    if (c == '"') {
      token.quoted = true;
      ++i;
      for (;;) {
        // The error points at the opening quote, not at where the scan stopped.
        if (i >= text.size() || text[i] == '\n') return fail(size_t(token.column - 1) + line_start, "a string without its closing quote");
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          // \" \\ \n and \xNN (two hex digits); any other backslash stands for itself.
          const char e = text[i + 1];
          if (e == '"' || e == '\\') {
            token.text += e;
            i += 2;
            continue;
          }
          if (e == 'n') {
            token.text += '\n';
            i += 2;
            continue;
          }
          // Both hex digits must lie inside the text; for "\x4A", high is 4 and low is 10, giving
          // byte 74, while "\xZ1" fails the check and its backslash is kept as itself.
          const int high = i + 3 < text.size() && e == 'x' ? HexDigit(text[i + 2]) : -1;
          const int low = high >= 0 ? HexDigit(text[i + 3]) : -1;
          if (low >= 0) {
            if (high == 0 && low == 0) return fail(i, "a NUL (\\x00) in a string");
            token.text += char(high * 16 + low);
            i += 4;
            continue;
          }
        }
        // A tab may stand in a string; any other byte below 0x20 fails here.
        if (static_cast<unsigned char>(d) < 0x20 && d != '\t') return fail(i, "a control character in a string");
        token.text += d;
        ++i;
      }
    } else if (c == '[' || c == ']' || c == '|') {
      token.text = char(c);
      ++i;
    } else {
      while (i < text.size()) {
        const unsigned char d = static_cast<unsigned char>(text[i]);
        // Every byte up to the space, tab, CR and newline included, ends a word; the outer loop
        // then skips it or reports a control byte.
        if (d <= ' ' || d == '[' || d == ']' || d == '|' || d == '"' || d == 0x7f) break;
        token.text += char(d);
        ++i;
      }
    }
    current.tokens.push_back(std::move(token));
  }
  // Keeps the last line when the text does not end with a newline.
  end_line();
  return true;
}

}  // namespace rn::tunesrc
