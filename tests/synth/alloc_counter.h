// Heap allocation counter for the tests that prove rendering allocates nothing.
#pragma once

namespace rn::synth::testing {
// operator new calls in this process so far.
long Allocations();
}  // namespace rn::synth::testing
