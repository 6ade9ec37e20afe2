// The blitters' vector kernels in SSE2, which every x86-64 processor has.
#define VESK_TARGET
#include "Vesk1394AudioBlitterVector.h"

const VeskSampleKernels& VeskSampleKernelsSSE2() {
    static constexpr VeskSampleKernels kKernels = kernelsOf<Lanes4<false, false>>("sse2");
    return kKernels;
}
