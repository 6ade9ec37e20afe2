// The blitters' vector kernels with SSSE3: four lanes, a quadlet packed by
// one byte shuffle.
#define VESK_TARGET __attribute__((target("ssse3")))
#include "Vesk1394AudioBlitterVector.h"

const VeskSampleKernels& VeskSampleKernelsSSSE3() {
    static constexpr VeskSampleKernels kKernels = kernelsOf<Lanes4<true, false>>("ssse3");
    return kKernels;
}
