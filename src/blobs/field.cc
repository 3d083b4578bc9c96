// The straightforward frame loop, and the choice of the fast kernel for the processor at hand.
#include <cassert>
#include <cstdint>
#include <memory>

#include "blobs/blob_field.h"
#include "blobs/field_kernels.h"

namespace rn::blobs {
namespace {

// For centres outside the box (never produced by ComputeCentres): the same loop in 64 bits,
// which equals the 32-bit one wherever that one does not overflow, and never overflows itself.
void DrawFieldGeneral(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch) {
  for (int y = 0; y < kFieldHeight; ++y) {
    uint8_t* row = pixels + y * pitch;
    for (int x = 0; x < kFieldWidth; ++x) {
      int64_t sum = 0;
      for (int k = 0; k < kCentreCount; ++k) {
        const int64_t dx = int64_t{centres.x(k)} - x;
        const int64_t dy = int64_t{centres.y(k)} - y;
        // Inside the box dx and dy stay within 342 and 257, so d is at most 342² + 257² = 183013
        // and six terms sum to at most 600000; the 64-bit types only matter for centres outside
        // it.
        int64_t d = dx * dx + dy * dy;
        // A pixel exactly on a centre gives d = 0; clamping it to 1 avoids dividing by zero and
        // makes that term 100000.
        if (d < 1) d = 1;
        // Integer division truncates: for dx = 3 and dy = 4, d = 25 and the term is 4000.
        sum += internal::kFieldNumerator / d;
      }
      // Large sums floor at index 0: a sum of 40 gives 215, a sum of 300 gives 0.
      row[x] = static_cast<uint8_t>(sum >= 255 ? 0 : 255 - sum);
    }
  }
}

}  // namespace

void DrawFieldReference(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch) {
  // The assert is compiled out under NDEBUG, so callers must keep the centres in the box
  // themselves.
  assert(CentresInBox(centres));
  for (int y = 0; y < kFieldHeight; ++y) {
    uint8_t* row = pixels + y * pitch;
    for (int x = 0; x < kFieldWidth; ++x) {
      int32_t sum = 0;
      for (int k = 0; k < kCentreCount; ++k) {
        const int32_t dx = centres.x(k) - x;
        const int32_t dy = centres.y(k) - y;
        int32_t d = dx * dx + dy * dy;
        if (d < 1) d = 1;
        sum += internal::kFieldNumerator / d;
      }
      int32_t v = 255 - sum;
      if (v < 0) v = 0;
      row[x] = static_cast<uint8_t>(v);
    }
  }
}

void DrawField(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch) {
  // Centres outside the box would index table rows or columns the table was not sized for, so they
  // take the 64-bit loop instead.
  if (!CentresInBox(centres)) {
    DrawFieldGeneral(centres, pixels, pitch);
    return;
  }
  // The shared table is filled by BestKernel, so the kernel that sums here is the one that filled
  // it.
  internal::SumField(internal::BestKernel(), centres, pixels, pitch, internal::SharedTermTable());
}

namespace internal {

bool KernelSupported(Kernel kernel) {
  switch (kernel) {
    case Kernel::kPortable:
      return true;
    case Kernel::kAvx2:
#ifdef RN_BLOBS_HAVE_AVX2_KERNEL
      // This sets up the feature data that __builtin_cpu_supports reads, even when called during
      // static initialization.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Kernel BestKernel() {
  // A function-local static probes the processor once; C++ makes that first initialization
  // thread-safe.
  static const Kernel best = KernelSupported(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kPortable;
  return best;
}

void FillTermTable(Kernel kernel, TermTable& table) {
  assert(KernelSupported(kernel));
#ifdef RN_BLOBS_HAVE_AVX2_KERNEL
  if (kernel == Kernel::kAvx2) {
    FillTermTableAvx2(table);
    return;
  }
#endif
  FillTermTablePortable(table);
}

void SumField(Kernel kernel, const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
              const TermTable& table) {
  assert(CentresInBox(centres) && KernelSupported(kernel));
#ifdef RN_BLOBS_HAVE_AVX2_KERNEL
  if (kernel == Kernel::kAvx2) {
    SumFieldAvx2(centres, pixels, pitch, table);
    return;
  }
#endif
  SumFieldPortable(centres, pixels, pitch, table);
}

const TermTable& SharedTermTable() {
  // Filled by the kernel that DrawField sums with, so every cell that kernel reads is written.
  static const std::unique_ptr<const TermTable> table = [] {
    auto filled = std::make_unique<TermTable>();
    FillTermTable(BestKernel(), *filled);
    return std::unique_ptr<const TermTable>(std::move(filled));
  }();
  return *table;
}

void DrawFieldWith(Kernel kernel, const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
                   TermTable& table) {
  // The table must be filled first, since the sum reads cells, padding included, that only the
  // fill writes.
  FillTermTable(kernel, table);
  SumField(kernel, centres, pixels, pitch, table);
}

void SaturatedTerms(Kernel kernel, const int32_t* d, uint8_t* out, size_t n) {
  assert(KernelSupported(kernel));
#ifdef RN_BLOBS_HAVE_AVX2_KERNEL
  if (kernel == Kernel::kAvx2) {
    SaturatedTermsAvx2(d, out, n);
    return;
  }
#endif
  SaturatedTermsPortable(d, out, n);
}

}  // namespace internal
}  // namespace rn::blobs
