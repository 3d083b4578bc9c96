// The out-of-line pieces of dsp.h: the lanes' gather and scatter (AVX2), shared by the voices'
// filter lanes and the channels' strip chains.
#include "synth/dsp.h"

namespace rn::synth {

#ifdef RN_SYNTH_V3
RN_TARGET_V3 void GatherLanes8(float* const* bufs, int count, float* io, int n) {
  for (int i = 0; i < n; i += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = j < count ? _mm256_loadu_ps(bufs[j] + i) : _mm256_setzero_ps();
    Transpose8(r);
#pragma GCC unroll 8
    for (int f = 0; f < 8; ++f) _mm256_storeu_ps(io + (i + f) * 8, r[f]);
  }
}

RN_TARGET_V3 void ScatterLanes8(float* const* bufs, int count, const float* io, int n) {
  for (int i = 0; i < n; i += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int f = 0; f < 8; ++f) r[f] = _mm256_loadu_ps(io + (i + f) * 8);
    Transpose8(r);
    for (int j = 0; j < count; ++j) _mm256_storeu_ps(bufs[j] + i, r[j]);
  }
}
#endif

}  // namespace rn::synth
