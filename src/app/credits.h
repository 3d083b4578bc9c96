// The credits text: the lines the credits scroller shows, with their formatting codes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rn::app {

inline constexpr size_t kCreditsLineCount = 116;

// The 116 lines from the first to the last, empty lines included.
const std::vector<std::string>& CreditsText();

}  // namespace rn::app
