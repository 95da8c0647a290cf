// Whether the fast paths of the reader and the writer use SSE2, which every
// x86-64 target has. Elsewhere, or when the build defines SP_REORDER_NO_SIMD
// (CMake option SP_REORDER_SIMD=OFF), they use plain code with the same
// results.
#ifndef SP_REORDER_SSE2_H
#define SP_REORDER_SSE2_H

#if !defined(SP_REORDER_NO_SIMD) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define SP_REORDER_SSE2 1
#include <emmintrin.h>
#else
#define SP_REORDER_SSE2 0
#endif

#endif
