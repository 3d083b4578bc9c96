// Copies rows of palette indices into 32-bit pixels through a colour table: the one pass that
// takes an 8-bit bitmap to the window's frame buffer.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Surface;

namespace rn::forms {

// dst row y, pixel x = table[src row y, byte x], for `width` x `height` pixels, with the best
// kernel for this processor.
void ExpandIndexedRows(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst, ptrdiff_t dst_pitch_bytes, int width,
                       int height, const uint32_t table[256]);

// The kernels themselves: one table look-up a pixel, and 64 pixels at a time by byte
// permutations (AVX-512 VBMI) where the processor has them.
enum class IndexedKernel { kPortable, kVbmi };
bool IndexedKernelSupported(IndexedKernel kernel);
void ExpandIndexedRowsWith(IndexedKernel kernel, const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst,
                           ptrdiff_t dst_pitch_bytes, int width, int height, const uint32_t table[256]);

// Draws the `src_rect`-sized part of an 8-bit surface at (x, y) of a 32-bit target, as an
// opaque blit through its palette would; false when the pair is not
// one this path takes (a colour key, blending, another depth), and nothing was drawn.
bool BlitIndexed(SDL_Surface* src, int src_x, int src_y, int width, int height, SDL_Surface* target, int x,
                 int y);

}  // namespace rn::forms
