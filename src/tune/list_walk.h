// Visits the events of one list in order, with 64-bit ticks and decoded running values.
#pragma once

#include <cstdint>

#include "tune/block.h"

namespace rn::tune::internal {

// Calls visit(index, tick, values) for each event until it returns false. Ticks are summed in
// 64 bits so that a list whose ticks run past 32 bits can be seen doing so. Values are running:
// each stored byte is added, modulo 256, to the value before.
template <typename Visit>
void WalkList(const EventList& list, int value_planes, Visit&& visit) {
  uint64_t tick = 0;
  uint8_t values[2] = {0, 0};
  for (uint32_t i = 0; i < list.count; ++i) {
    tick += list.Delta(i);
    for (int j = 0; j < value_planes; ++j) {
      values[j] = static_cast<uint8_t>(values[j] + list.Byte(3 + j, i));
    }
    if (!visit(i, tick, values)) return;
  }
}

}  // namespace rn::tune::internal
