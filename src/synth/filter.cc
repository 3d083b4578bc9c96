// State-variable and ladder filters, run a block at a time.
#include "synth/filter.h"

#include <algorithm>
#include <cmath>

#include "synth/params.h"

namespace rn::synth {

CutoffTable::CutoffTable() {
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

// One filter's recursion over a block, one sample per Step. State-variable filter in the
// trapezoidal form (stable under fast modulation and at any Q), written in its equivalent
// state-space form to keep the chain from sample to sample short; or the ladder: four TPT
// one-poles in a loop solved without delay, with a soft clip on the loop input that keeps the
// sound warm and the loop bounded at any resonance. Coefficients move linearly from the last
// block's to this block's. The type branch is the same for every sample, so it costs next to
// nothing in a loop bounded by the recursion's latency.
struct FilterLane {
  float* buf;
  int type;
  float k;
  // State-variable filter: start coefficients, their steps, and the two integrator states.
  float a1, a2, a3, d1, d2, d3, ic1, ic2;
  // Ladder: running coefficients, their steps, the four stage states and the level makeup.
  float cg, ci, cf, dg, di, df, s0, s1, s2, s3, comp;

  FilterLane(float* b, int t, float kk, const float* from, const float* to, float inv_n,
             const float* ic, const float* s)
      : buf(b), type(t), k(kk) {
    a1 = from[0];
    a2 = from[1];
    a3 = from[2];
    d1 = (to[0] - a1) * inv_n;
    d2 = (to[1] - a2) * inv_n;
    d3 = (to[2] - a3) * inv_n;
    ic1 = ic[0];
    ic2 = ic[1];
    cg = a1;
    ci = a2;
    cf = a3;
    dg = d1;
    di = d2;
    df = d3;
    s0 = s[0];
    s1 = s[1];
    s2 = s[2];
    s3 = s[3];
    comp = 1.0f + 0.6f * k;
  }

  // Coefficients that did not move since the last block stay put for the whole block (each
  // ramp step adds zero), so everything derived from them is worked out once.
  bool Fixed() const { return d1 == 0.0f && d2 == 0.0f && d3 == 0.0f; }

  template <bool kFixed>
  [[gnu::always_inline]] void Step(int i) {
    if (type == 5) {
      float h, G2, G3, in_gain, fb_gain;
      if constexpr (kFixed) {
        h = lh;
        G2 = lG2;
        G3 = lG3;
        in_gain = lin;
        fb_gain = lfb;
      } else {
        cg += dg;
        ci += di;
        cf += df;
        h = 1.0f - cg;
        G2 = cg * cg;
        const float kcf = k * cf;
        G3 = G2 * cg;
        in_gain = 1.0f - kcf * G2 * G2;
        fb_gain = kcf * ci;
      }
      const float x = buf[i];
      // Each stage is one multiply and one add on the path (y = G x + (1 - G) s), and the
      // feedback sum takes the last stage's state last.
      const float partial = G3 * s0 + G2 * s1 + cg * s2;
      const float u = PolySat(x * in_gain - fb_gain * (partial + s3));
      float y = cg * u + h * s0;
      s0 = y + (y - s0);
      y = cg * y + h * s1;
      s1 = y + (y - s1);
      y = cg * y + h * s2;
      s2 = y + (y - s2);
      y = cg * y + h * s3;
      s3 = y + (y - s3);
      buf[i] = y * comp;
      return;
    }
    float c1, c2, c3, e1, e2, e3, e4, e5;
    if constexpr (kFixed) {
      c1 = a1;
      c2 = a2;
      c3 = a3;
      e1 = le1;
      e2 = le2;
      e3 = le3;
      e4 = le4;
      e5 = le5;
    } else {
      const float step = static_cast<float>(i + 1);
      c1 = a1 + d1 * step;
      c2 = a2 + d2 * step;
      c3 = a3 + d3 * step;
      e1 = 2.0f * c1 - 1.0f;
      e2 = 2.0f * c2;
      e3 = 1.0f - c3;
      e4 = 1.0f - 2.0f * c3;
      e5 = 2.0f * c3;
    }
    const float x = buf[i];
    // Only the response this type needs, from the states before the update.
    switch (type) {
      case 1:
        buf[i] = c2 * ic1 + e3 * ic2 + c3 * x;
        break;
      case 2:
        buf[i] = (c1 * ic1 - c2 * ic2 + c2 * x) * k;  // unity gain at the centre whatever the Q
        break;
      case 3:
        buf[i] = x - k * (c1 * ic1 - c2 * ic2 + c2 * x) - (c2 * ic1 + e3 * ic2 + c3 * x);
        break;
      default:
        buf[i] = x - k * (c1 * ic1 - c2 * ic2 + c2 * x);
        break;
    }
    const float n1 = e1 * ic1 + e2 * (x - ic2);
    const float n2 = e2 * ic1 + (e4 * ic2 + e5 * x);
    ic1 = n1;
    ic2 = n2;
  }

  // Derived constants for Step<true>.
  void Fix() {
    lh = 1.0f - cg;
    lG2 = cg * cg;
    const float kcf = k * cf;
    lG3 = lG2 * cg;
    lin = 1.0f - kcf * lG2 * lG2;
    lfb = kcf * ci;
    le1 = 2.0f * a1 - 1.0f;
    le2 = 2.0f * a2;
    le3 = 1.0f - a3;
    le4 = 1.0f - 2.0f * a3;
    le5 = 2.0f * a3;
  }
  float lh = 0, lG2 = 0, lG3 = 0, lin = 0, lfb = 0;
  float le1 = 0, le2 = 0, le3 = 0, le4 = 0, le5 = 0;
};

template <bool kFixed>
void RunLane(FilterLane& a, int n) {
  for (int i = 0; i < n; ++i) a.template Step<kFixed>(i);
}

template <bool kFixedA, bool kFixedB>
void RunLanes(FilterLane& a, FilterLane& b, int n) {
  for (int i = 0; i < n; ++i) {
    a.template Step<kFixedA>(i);
    b.template Step<kFixedB>(i);
  }
}

// Drive pushes a filter's input into a soft clipper; the output is scaled back so that the level
// stays roughly the same while the harmonics grow.
void ApplyDrive(const FilterJob& job, int n) {
  if (job.drive <= 0) return;
  float* buf = job.buf;
  const float drive = job.drive, makeup = job.makeup;
  for (int i = 0; i < n; ++i) buf[i] = SoftClip(buf[i] * drive) * makeup;
}

// Runs one or two filter jobs in one loop; b may be null.
// Packing the two lanes' states into vectors would put a store and a reload on the recursion.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-slp-vectorize")))
#endif
void RunFilters(const FilterJob& a, const FilterJob* b, int n) {
  ApplyDrive(a, n);
  if (b != nullptr) ApplyDrive(*b, n);
  const float inv_n = 1.0f / static_cast<float>(n);
  auto lane = [inv_n](const FilterJob& job) {
    const FilterState& f = *job.state;
    const float ic[2] = {f.ic1, f.ic2};
    return FilterLane(job.buf, job.type, job.k, f.coef, job.to, inv_n, ic, f.s);
  };
  auto store = [](const FilterLane& l, const FilterJob& job) {
    FilterState& f = *job.state;
    f.ic1 = l.ic1;
    f.ic2 = l.ic2;
    f.s[0] = l.s0;
    f.s[1] = l.s1;
    f.s[2] = l.s2;
    f.s[3] = l.s3;
    std::copy(job.to, job.to + 3, f.coef);
  };
  FilterLane la = lane(a);
  const bool fa = la.Fixed();
  if (fa) la.Fix();
  if (b == nullptr) {
    if (fa)
      RunLane<true>(la, n);
    else
      RunLane<false>(la, n);
    store(la, a);
    return;
  }
  FilterLane lb = lane(*b);
  const bool fb = lb.Fixed();
  if (fb) lb.Fix();
  // The lanes are independent, so a mixed pair always runs with its fixed lane first.
  if (fa && fb)
    RunLanes<true, true>(la, lb, n);
  else if (fa)
    RunLanes<true, false>(la, lb, n);
  else if (fb)
    RunLanes<true, false>(lb, la, n);
  else
    RunLanes<false, false>(la, lb, n);
  store(la, a);
  store(lb, *b);
}

}  // namespace

void PrepareFilterJob(FilterJob& job, float* buf, FilterState& f, int type, float cutoff_steps,
                      float resonance, float drive, bool first_block) {
  job = FilterJob{};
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

void RunFilterJobs(const FilterJob* const* jobs, int count, int n) {
  int j = 0;
  for (; j + 1 < count; j += 2) RunFilters(*jobs[j], jobs[j + 1], n);
  if (j < count) RunFilters(*jobs[j], nullptr, n);
}

}  // namespace rn::synth
