// The program's resources: the window description, the custom pointer and the application icon.
#pragma once

#include "forms/description.h"

struct SDL_Surface;

namespace rn::app {

inline constexpr const char* kApplicationTitle = "Vostrel's Ravelnote001";
// Track 1's now-playing text, the line's caption before any selection.
inline constexpr const char* kStartupNowPlaying = "Music : Glass Horizon , Time : 4:15";

// The description of Form1: its settings and its controls in creation order.
const forms::FormDescription& Form1Description();

// The custom pointer: 32 x 32 with a transparent background, hot spot at (6, 7).
inline constexpr int kCursorHotX = 6, kCursorHotY = 7;
SDL_Surface* LoadCursorImage();
// The application icon, 32 x 32.
SDL_Surface* LoadIconImage();

}  // namespace rn::app
