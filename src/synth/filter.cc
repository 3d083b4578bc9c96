// State-variable and ladder filters, run a block at a time.
#include "synth/filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/params.h"

namespace rn::synth {

// Once: built for size.
[[gnu::cold]] CutoffTable::CutoffTable() {
  for (int i = 0; i < kSize; ++i) {
    const double steps = kLow + i / kResolution;
    double hz = 20.0 * std::pow(2.0, steps * 9.96578 / 127.0);
    hz = std::min(hz, 0.46 * kSampleRate);
    g_[i] = static_cast<float>(std::tan(3.14159265358979 * hz / kSampleRate));
  }
}

const CutoffTable& Cutoffs() {
  static const CutoffTable table;
  return table;
}

namespace {

// Filters run in SIMD lanes, one filter a lane, kLanes at a time: the recursions are latency
// bound, and side by side they share every instruction. State-variable filter in the
// trapezoidal form (stable under fast modulation and at any Q), written in its equivalent
// state-space form to keep the chain from sample to sample short; or the ladder: four TPT
// one-poles in a loop solved without delay, with a soft clip on the loop input that keeps the
// sound warm and the loop bounded at any resonance. Coefficients move linearly from the last
// block's to this block's (a coefficient that did not move adds zero each step and stays
// exact). Each lane computes the same operations in the same order as a lone filter would, so
// a filter sounds the same whichever lane it lands in and whatever runs beside it.

// (An alias template would drop the vector attribute; a member typedef keeps it.)
template <int kLanes>
struct LaneTypes {
  typedef float Lanes __attribute__((vector_size(4 * kLanes)));
  typedef int Mask __attribute__((vector_size(4 * kLanes)));
  static_assert(sizeof(Lanes) == 4 * kLanes);
};
template <int kLanes>
using LanesOf = typename LaneTypes<kLanes>::Lanes;
template <int kLanes>
using MaskOf = typename LaneTypes<kLanes>::Mask;

template <typename Lanes>
[[gnu::always_inline]] inline Lanes LoadLanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename Lanes>
[[gnu::always_inline]] inline void StoreLanes(float* p, Lanes v) {
  std::memcpy(p, &v, sizeof v);
}

// Drive pushes a filter's input into a soft clipper; the output is scaled back so that the level
// stays roughly the same while the harmonics grow.
[[gnu::always_inline]] inline void Drive(float* buf, float drive, float makeup, int n) {
  for (int i = 0; i < n; ++i) buf[i] = SoftClip(buf[i] * drive) * makeup;
}
#ifdef RN_SYNTH_V3
[[gnu::noinline]] RN_TARGET_V3 void DriveV3(float* buf, float drive, float makeup, int n) {
  Drive(buf, drive, makeup, n);
}
#endif

// The lanes' settings and states, gathered from their jobs and stored back after the block, and
// their buffers side by side (frame i of every lane together). Idle lanes run on zeros: type 1
// with zero coefficients stays at zero.
template <int kLanes>
struct alignas(32) LaneSet {
  using Lanes = LanesOf<kLanes>;
  enum { kK, kFrom, kStep = kFrom + 3, kState = kStep + 3, kType = kState + 4, kRows };
  float row[kRows][kLanes] = {};
  float io[kBlockFrames * kLanes];

  LaneSet() = default;
  // Out of line: a block may gather two sets.
  [[gnu::noinline]] void Load(const FilterJob* const* jobs, int count, int n) {
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int j = 0; j < kLanes; ++j) row[kType][j] = 1.0f;
    for (int j = 0; j < count; ++j) {
      const FilterJob& job = *jobs[j];
      const FilterState& f = *job.state;
      if (job.drive > 0) {
#ifdef RN_SYNTH_V3
        if constexpr (kLanes == 8) {
          DriveV3(job.buf, job.drive, job.makeup, n);
        } else
#endif
        {
          Drive(job.buf, job.drive, job.makeup, n);
        }
      }
      row[kK][j] = job.k;
      row[kType][j] = static_cast<float>(job.type);
      for (int c = 0; c < 3; ++c) {
        row[kFrom + c][j] = f.coef[c];
        row[kStep + c][j] = (job.to[c] - f.coef[c]) * inv_n;
      }
      if (job.type == 5) {
        for (int c = 0; c < 4; ++c) row[kState + c][j] = f.s[c];
      } else {
        row[kState][j] = f.ic1;
        row[kState + 1][j] = f.ic2;
      }
    }
#ifdef RN_SYNTH_V3
    // Eight lanes with AVX2: eight frames at a time turned into place.
    if constexpr (kLanes == 8) {
      float* bufs[8];
      for (int j = 0; j < count; ++j) bufs[j] = jobs[j]->buf;
      GatherLanes8(bufs, count, io, n);
      return;
    }
#endif
    // Idle lanes run on zeros: whole rows cleared at once, cheaper than lane by lane.
    if (count < kLanes) std::memset(io, 0, sizeof(float) * static_cast<size_t>(n * kLanes));
    for (int j = 0; j < count; ++j)
      for (int i = 0; i < n; ++i) io[i * kLanes + j] = jobs[j]->buf[i];
  }
  [[gnu::always_inline]] Lanes Get(int r) const {
    return LoadLanes<Lanes>(row[r]);
  }
  // Three rows from r on: a coefficient's start or its step per frame.
  [[gnu::always_inline]] void GetThree(int r, Lanes& x, Lanes& y, Lanes& z) const {
    x = Get(r);
    y = Get(r + 1);
    z = Get(r + 2);
  }
  [[gnu::always_inline]] void Set(int r, Lanes v) {
    StoreLanes(row[r], v);
  }

  [[gnu::noinline]] void Store(const FilterJob* const* jobs, int count, int n) const {
    for (int j = 0; j < count; ++j) {
      const FilterJob& job = *jobs[j];
      FilterState& f = *job.state;
      if (job.type == 5) {
        for (int c = 0; c < 4; ++c) f.s[c] = row[kState + c][j];
      } else {
        f.ic1 = row[kState][j];
        f.ic2 = row[kState + 1][j];
      }
      std::copy(job.to, job.to + 3, f.coef);
    }
#ifdef RN_SYNTH_V3
    if constexpr (kLanes == 8) {
      float* bufs[8];
      for (int j = 0; j < count; ++j) bufs[j] = jobs[j]->buf;
      ScatterLanes8(bufs, count, io, n);
      return;
    }
#endif
    for (int j = 0; j < count; ++j)
      for (int i = 0; i < n; ++i) jobs[j]->buf[i] = io[i * kLanes + j];
  }
};

// Up to kLanes state-variable filters (types 1..4), a frame at a time.
template <int kLanes>
struct StateVariableRun {
  using Lanes = LanesOf<kLanes>;
  using Set = LaneSet<kLanes>;
  using LaneMask = MaskOf<kLanes>;
  Set& l;
  Lanes k, a1, a2, a3, d1, d2, d3, ic1, ic2;
  LaneMask is1, is2, is3;

  [[gnu::always_inline]] explicit StateVariableRun(Set& set) : l(set) {
    k = l.Get(Set::kK);
    l.GetThree(Set::kFrom, a1, a2, a3);
    l.GetThree(Set::kStep, d1, d2, d3);
    const Lanes type = l.Get(Set::kType);
    is1 = type == 1.0f;
    is2 = type == 2.0f;
    is3 = type == 3.0f;
    ic1 = l.Get(Set::kState);
    ic2 = l.Get(Set::kState + 1);
  }
  [[gnu::always_inline]] void Step(int i) {
    const float step = static_cast<float>(i + 1);
    const Lanes c1 = a1 + d1 * step, c2 = a2 + d2 * step, c3 = a3 + d3 * step;
    const Lanes e1 = 2.0f * c1 - 1.0f, e2 = 2.0f * c2, e3 = 1.0f - c3;
    const Lanes e4 = 1.0f - 2.0f * c3, e5 = 2.0f * c3;
    const Lanes x = LoadLanes<Lanes>(l.io + i * kLanes);
    // Every response from the states before the update; each lane keeps its own.
    const Lanes low = c2 * ic1 + e3 * ic2 + c3 * x;
    const Lanes band = c1 * ic1 - c2 * ic2 + c2 * x;
    const Lanes notch = x - k * band;
    StoreLanes(l.io + i * kLanes, is1 ? low : is2 ? band * k : is3 ? notch - low : notch);
    const Lanes n1 = e1 * ic1 + e2 * (x - ic2);
    const Lanes n2 = e2 * ic1 + (e4 * ic2 + e5 * x);
    ic1 = n1;
    ic2 = n2;
  }
  [[gnu::always_inline]] void End() {
    l.Set(Set::kState, ic1);
    l.Set(Set::kState + 1, ic2);
  }
};

// Up to kLanes ladders, a frame at a time.
template <int kLanes>
struct LadderRun {
  using Lanes = LanesOf<kLanes>;
  using Set = LaneSet<kLanes>;
  Set& l;
  Lanes k, dg, di, df, comp, cg, ci, cf, s0, s1, s2, s3;

  [[gnu::always_inline]] explicit LadderRun(Set& set) : l(set) {
    k = l.Get(Set::kK);
    l.GetThree(Set::kStep, dg, di, df);
    comp = 1.0f + 0.6f * k;
    l.GetThree(Set::kFrom, cg, ci, cf);
    s0 = l.Get(Set::kState);
    s1 = l.Get(Set::kState + 1);
    s2 = l.Get(Set::kState + 2);
    s3 = l.Get(Set::kState + 3);
  }
  [[gnu::always_inline]] void Step(int i) {
    const Lanes hi = Lanes{} + 1.5f, lo = Lanes{} - 1.5f;
    cg += dg;
    ci += di;
    cf += df;
    const Lanes h = 1.0f - cg, G2 = cg * cg, kcf = k * cf, G3 = G2 * cg;
    const Lanes in_gain = 1.0f - kcf * G2 * G2, fb_gain = kcf * ci;
    const Lanes x = LoadLanes<Lanes>(l.io + i * kLanes);
    // Each stage is one multiply and one add on the path (y = G x + (1 - G) s), and the
    // feedback sum takes the last stage's state last.
    const Lanes partial = G3 * s0 + G2 * s1 + cg * s2;
    Lanes u = x * in_gain - fb_gain * (partial + s3);
    u = u > hi ? hi : (u < lo ? lo : u);  // PolySat
    u = u - 0.148148148f * u * u * u;
    Lanes y = cg * u + h * s0;
    s0 = y + (y - s0);
    y = cg * y + h * s1;
    s1 = y + (y - s1);
    y = cg * y + h * s2;
    s2 = y + (y - s2);
    y = cg * y + h * s3;
    s3 = y + (y - s3);
    StoreLanes(l.io + i * kLanes, y * comp);
  }
  [[gnu::always_inline]] void End() {
    l.Set(Set::kState, s0);
    l.Set(Set::kState + 1, s1);
    l.Set(Set::kState + 2, s2);
    l.Set(Set::kState + 3, s3);
  }
};

}  // namespace

void PrepareFilterJob(FilterJob& job, float* buf, FilterState& f, int type, float cutoff_steps,
                      float resonance, float drive, bool first_block) {
  // Field by field (every one is set below): a whole-struct copy from a temporary would make
  // the loads after it wait on partly overlapping stores.
  job.drive = 0;
  job.makeup = 1;
  job.buf = buf;
  job.state = &f;
  job.type = type;
  // The input drive runs with the filter: in series it clips the first filter's output.
  if (drive > 0) {
    job.drive = FilterDriveGain(drive);
    job.makeup = 1.0f / std::sqrt(job.drive);
  }
  const float g = Cutoffs().G(cutoff_steps);
  // The resonance seldom moves, and its k costs a root or an exponential and a division.
  if (resonance != f.res_byte) {
    f.res_byte = resonance;
    f.k = type == 5 ? LadderFeedback(resonance) : SvfDamping(resonance);
  }
  if (type == 5) {
    const float k = f.k;
    const float G = g / (1.0f + g);
    const float G4 = G * G * G * G;
    job.k = k;
    job.to[0] = G;
    job.to[1] = 1.0f / (1.0f + g);
    job.to[2] = 1.0f / (1.0f + k * G4);
  } else {
    const float k = f.k;
    const float a1 = 1.0f / (1.0f + g * (g + k));
    job.k = k;
    job.to[0] = a1;
    job.to[1] = g * a1;
    job.to[2] = g * g * a1;
  }
  if (first_block) std::copy(job.to, job.to + 3, f.coef);
}

namespace {

// Runs the jobs kLanes at a time; ladders and state-variable filters in groups of their own.
template <int kLanes>
[[gnu::always_inline]] inline void RunJobs(const FilterJob* const* jobs, int count, int n) {
  const FilterJob* sorted[2][2 * 64];
  int size[2] = {0, 0};
  for (int j = 0; j < count; ++j) {
    const int g = jobs[j]->type == 5 ? 1 : 0;
    sorted[g][size[g]++] = jobs[j];
  }
  // A ladder's frame is a long chain of dependent steps that leaves the processor idle most
  // of the time: a group of state-variable filters runs in the same loop, in its shadow.
  for (int first = 0; first < size[0] || first < size[1]; first += kLanes) {
    const int svf_lanes = std::max(0, std::min(kLanes, size[0] - first));
    const int ladder_lanes = std::max(0, std::min(kLanes, size[1] - first));
    LaneSet<kLanes> svf, ladder;
    if (svf_lanes > 0) svf.Load(sorted[0] + first, svf_lanes, n);
    if (ladder_lanes > 0) ladder.Load(sorted[1] + first, ladder_lanes, n);
    StateVariableRun<kLanes> a(svf);
    LadderRun<kLanes> b(ladder);
    for (int i = 0; i < n; ++i) {
      if (ladder_lanes > 0) b.Step(i);
      if (svf_lanes > 0) a.Step(i);
    }
    a.End();
    b.End();
    if (svf_lanes > 0) svf.Store(sorted[0] + first, svf_lanes, n);
    if (ladder_lanes > 0) ladder.Store(sorted[1] + first, ladder_lanes, n);
  }
}

// Eight lanes fill an AVX register; four an SSE one.
RN_TARGET_V3 void RunJobsV3(const FilterJob* const* jobs, int count, int n) {
  RunJobs<8>(jobs, count, n);
}
RN_BASELINE_KERNEL void RunJobsBase(const FilterJob* const* jobs, int count, int n) {
  RunJobs<4>(jobs, count, n);
}

}  // namespace

void RunFilterJobs(const FilterJob* const* jobs, int count, int n) {
  if (HaveV3())
    RunJobsV3(jobs, count, n);
  else
    RunJobsBase(jobs, count, n);
}

}  // namespace rn::synth
