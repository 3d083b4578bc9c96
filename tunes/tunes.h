// The six tune blocks the disc carries, tune 1 to tune 6, checked in full when they were built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rn::tunes {

struct TuneBlock {
  const uint8_t* data;
  size_t size;
};

extern const TuneBlock kTunes[6];  // index 0 is tune 1

}  // namespace rn::tunes
