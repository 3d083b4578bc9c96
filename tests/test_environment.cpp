// Unit tests run headless: SDL's offscreen video and dummy audio, unless the caller chose others.
#include <cstdlib>

namespace {

#ifdef _WIN32
// The C library has no setenv; this one keeps a value that is already there, as setenv(.., 0) does.
void setenv(const char* name, const char* value, int /*overwrite*/) {
  if (!std::getenv(name)) _putenv_s(name, value);
}
#endif

struct HeadlessDefaults {
  HeadlessDefaults() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
  }
} g_headless_defaults;

}  // namespace
