// The embedded library image, generated at build time from the stripped rnsynth.so.
#include <cstddef>
#include <cstdint>
#include <span>

#include "loader/synth_loader.h"

extern const uint8_t rnsynth_image[];
extern const size_t rnsynth_image_size;

namespace rn::loader {

std::span<const uint8_t> LibraryImage() { return {rnsynth_image, rnsynth_image_size}; }

}  // namespace rn::loader
