// The credits text convention: ampersand codes that style a whole line, parsed without any drawing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "forms/types.h"

namespace rn::forms {

// One credits line with its codes taken out. Every line starts from the base font: the flags say
// what the codes add to it, and no colour means the base font's colour.
struct CreditLine {
  std::string text;  // what is drawn
  bool bold = false;
  bool italic = false;
  bool underline = false;
  std::optional<TColor> color;

  bool operator==(const CreditLine&) const = default;
};

// Codes, in either case, anywhere in the line and for the whole line:
//   &b bold, &i italic, &u underline, &cR,G,B; colour (each 0..255, one to three digits), && an
//   ampersand. An ampersand that starts no valid code, a colour code among them (a missing number,
//   a value above 255, a missing semicolon), stays in the text as it stands.
CreditLine ParseCreditLine(std::string_view line);

}  // namespace rn::forms
