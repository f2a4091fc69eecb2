#pragma once
// Flush-to-zero / denormals-are-zero for the duration of a host callback. Denormals in the
// filter states and overlap-add tails cost up to a hundred times a normal operation; the
// guard restores the caller's mode on exit so the host's own code is not affected.
// Real-time safe: two register accesses, no allocation, no system call.
#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define LOOMSMITH_HAVE_MXCSR 1
#endif

namespace loom {

class DenormalGuard {
  public:
    DenormalGuard() {
#ifdef LOOMSMITH_HAVE_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#endif
    }
    ~DenormalGuard() {
#ifdef LOOMSMITH_HAVE_MXCSR
        _mm_setcsr(saved_);
#endif
    }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

  private:
#ifdef LOOMSMITH_HAVE_MXCSR
    static constexpr unsigned kFlushToZero = 0x8000;      // MXCSR bit 15
    static constexpr unsigned kDenormalsAreZero = 0x0040; // MXCSR bit 6
    unsigned saved_ = 0;
#endif
};

} // namespace loom
