// Unit tests run headless: SDL's offscreen video and dummy audio, unless the caller chose others.
#include <cstdlib>

namespace {

struct HeadlessDefaults {
  HeadlessDefaults() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
  }
} g_headless_defaults;

}  // namespace
