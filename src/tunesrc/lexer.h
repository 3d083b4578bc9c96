// Lexer of the tune source language: lines of words and quoted strings, each with its position.
#pragma once

#include <string>
#include <vector>

namespace rn::tunesrc {

struct Token {
  std::string text;  // a string's text without its quotes, escapes resolved
  bool quoted = false;
  int line = 0;    // from 1
  int column = 0;  // from 1, in bytes
};

struct Line {
  std::vector<Token> tokens;  // never empty
  int number = 0;
};

// Splits `text` into lines of tokens. Words end at white space; "[", "]" and "|" are tokens of
// their own; "#" at the start of a word starts a comment (G#4 is a note). In a string, \" is a
// quote, \\ a backslash, \n a line break and \xNN the byte NN (hex, not 00); any other backslash
// is itself. Fails on an unterminated string, a control byte or \x00, with the position in *line
// and *column.
bool Lex(const std::string& text, std::vector<Line>* lines, std::string* error, int* line, int* column);

}  // namespace rn::tunesrc
