// The per-sample work of the blitters and of the receive path for each
// instruction set: one table of kernels per set (SSE2, the baseline; SSSE3;
// AVX2 with FMA), and the plain one that converts a sample at a time and
// defines what every other must give, bit for bit. The table in use is
// chosen once, from what the processor supports and the boot argument
// muvx_simd (sse2, ssse3 or avx2), which caps the choice.
#pragma once

#include <libkern/OSTypes.h>

#include <xmmintrin.h>

// Frames of the mix buffer for one data packet of a send stream.
struct VeskClipFrames {
    const float* source;   // the first frame's first channel
    UInt32 sourceChannels; // floats from one frame to the next
    UInt32 channels;       // samples written per frame
    UInt8* payload;        // the packet's first data block
    UInt32 blockBytes;
    UInt32 firstFrame;     // frame of the packet the source starts at
    UInt32 frames;
    bool rounded;          // normal layout, 4 channels or more: round, else truncate
};

// Data blocks of a receive packet whose samples go to the engine's ring in a
// row: frames x channels of them for each block, a block's frames in turn.
struct VeskReceiveBlocks {
    const UInt8* blocks;   // the first data block, its audio quadlets first
    UInt32 blockBytes;
    UInt32 channels;
    UInt32 count;          // data blocks
    SInt32* samples;       // where the first block's first sample goes
};

struct VeskSampleKernels {
    const char* name;
    // count >= 4, both buffers 4-byte aligned.
    void (*intToFloat)(const int* source, float* destination, unsigned int count);
    // count >= 4, source 4-byte aligned, rounding toward -inf in MXCSR
    // (VeskRoundDownScope).
    void (*floatToQuadletsRounded)(const float* source, int* destination, unsigned int count);
    // Frame f at payload + f x blockBytes, its samples in the first
    // quadlets; rounded frames need rounding toward -inf, as above.
    void (*clipNormalLayout)(const VeskClipFrames& frames);
    // Frames f and f + 1 (f even) share the block at payload + f / 2 x
    // blockBytes: channel c of f at quadlet 2c, of f + 1 at 2c + 1.
    // Truncates.
    void (*clipHighRateLayout)(const VeskClipFrames& frames);
    // Each audio quadlet's 24-bit sample to the upper three bytes of an
    // engine sample, the low byte 0. One frame a block.
    void (*receiveNormalLayout)(const VeskReceiveBlocks& blocks);
    // Two frames a block, channel c of the first at quadlet 2c, of the
    // second at 2c + 1: the first frame's samples, then the second's.
    void (*receiveHighRateLayout)(const VeskReceiveBlocks& blocks);
};

const VeskSampleKernels& VeskSampleKernelsInUse();
const VeskSampleKernels& VeskSampleKernelsPlain();
// The sets this processor runs, best first; at most max of them.
unsigned int VeskSupportedSampleKernels(const VeskSampleKernels** sets, unsigned int max);

// Each instruction set's table, defined with its kernels. Call one only
// where the processor supports it.
const VeskSampleKernels& VeskSampleKernelsSSE2();
const VeskSampleKernels& VeskSampleKernelsSSSE3();
const VeskSampleKernels& VeskSampleKernelsAVX2();

// Rounding toward -inf, every exception masked, for the length of one
// call; the caller's MXCSR (rounding mode, masks and flags) comes back
// unchanged. With it, converting x + 0.5 is floor(x + 0.5), exactly: the
// addition can only round down.
class VeskRoundDownScope {
public:
    VeskRoundDownScope() : fSaved(_mm_getcsr()) {
        _mm_setcsr((fSaved & ~_MM_ROUND_MASK) | _MM_ROUND_DOWN | _MM_MASK_MASK);
    }
    ~VeskRoundDownScope() { _mm_setcsr(fSaved); }
    VeskRoundDownScope(const VeskRoundDownScope&) = delete;
    VeskRoundDownScope& operator=(const VeskRoundDownScope&) = delete;

private:
    const unsigned int fSaved;
};
