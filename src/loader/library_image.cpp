// The embedded library image, generated at build time from the stripped rnsynth.so.
#include <cstddef>
#include <cstdint>
#include <span>

#include "loader/synth_loader.h"

extern const uint8_t rnsynth_image[];
extern const size_t rnsynth_image_size;

namespace rn::loader {

namespace {
std::span<const uint8_t> g_image_for_testing;
}  // namespace

std::span<const uint8_t> LibraryImage() {
  if (!g_image_for_testing.empty()) return g_image_for_testing;
  return {rnsynth_image, rnsynth_image_size};
}

void SetLibraryImageForTesting(std::span<const uint8_t> image) { g_image_for_testing = image; }

}  // namespace rn::loader
