// Whether the processor runs x86-64-v3 code: AVX2, FMA, BMI1/2, F16C, LZCNT, MOVBE, and a system
// that saves the AVX registers. Read straight from CPUID: a few instructions, where the
// compiler's own processor model would add kilobytes to the library.
#include "synth/dsp.h"

#ifdef RN_SYNTH_V3
#include <cpuid.h>

namespace rn::synth {
namespace {

[[gnu::cold]] bool ProbeV3() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kFma = 1u << 12, kMovbe = 1u << 22, kOsxsave = 1u << 27, kAvx = 1u << 28,
                     kF16c = 1u << 29;
  constexpr unsigned kLevel1 = kFma | kMovbe | kOsxsave | kAvx | kF16c;
  if ((c & kLevel1) != kLevel1) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6u) != 6u) return false;  // SSE and AVX state saved by the system
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  constexpr unsigned kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8;
  if ((b & (kBmi1 | kAvx2 | kBmi2)) != (kBmi1 | kAvx2 | kBmi2)) return false;
  if (!__get_cpuid(0x80000001u, &a, &b, &c, &d)) return false;
  return (c & (1u << 5)) != 0;  // LZCNT
}

}  // namespace

bool HaveV3() {
  static const bool have = ProbeV3();
  return have;
}

}  // namespace rn::synth
#endif
