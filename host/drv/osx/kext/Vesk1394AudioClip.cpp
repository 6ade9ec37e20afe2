#include "Vesk1394AudioClip.h"

#include "Vesk1394AudioBlitter.h"
#include "Vesk1394AudioBlitterKernels.h"
#include "VeskAtomic.h"
#include "VeskIsochPort.h"

#include <IOKit/IOLib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using vesk::kCipHeaderBytes;

// Two frames share a block of 2 x audio + MIDI quadlets in the high-rate
// layout.
UInt32 highRateBlockBytes(const _VESK_STREAM_STRUCT& s) { return (s.blockQuadlets + s.audioChannels) * 4; }

// The first audioBytes of each of `blocks` blocks, samples only.
void clearBlockAudio(UInt8* payload, UInt32 blocks, UInt32 blockBytes, size_t audioBytes) {
    for (UInt32 b = 0; b < blocks; ++b) std::memset(payload + b * blockBytes, 0, audioBytes);
}

}  // namespace

IOReturn VeskConvertInputSamples(const void* sampleBuffer, void* destination, UInt32 firstFrame,
                                 UInt32 frames, const IOAudioStreamFormat* format, IOAudioStream*) {
    if (!sampleBuffer || !destination || !format) return kIOReturnSuccess;
    const UInt32 channels = format->fNumChannels;
    NativeInt32ToFloat32_X86(static_cast<const int*>(sampleBuffer) + size_t(firstFrame) * channels,
                             static_cast<float*>(destination), frames * channels);
    return kIOReturnSuccess;
}

IOReturn VeskClipOutputSamples(const void* mixBuffer, void* sampleBuffer, UInt32 firstFrame,
                               UInt32 frames, const IOAudioStreamFormat* format, IOAudioStream*,
                               UInt32 framesPerBuffer, UInt32 samplesPerFrameMax) {
    const auto* s = static_cast<const _VESK_STREAM_STRUCT*>(sampleBuffer);
    if (!s) {
        IOLog("MUVVESKAudioEngine: *** clipOutputSamples() pStream is null\n");
        return kIOReturnSuccess;
    }
    // Until the stream is aligned its data buffers keep the zeros they were
    // given. The transmit side publishes the flag after the alignment.
    if (!AtomicLoad(s->coreAudioEngineStarted)) return kIOReturnSuccess;
    const UInt32 F = framesPerBuffer;
    const UInt32 spf = samplesPerFrameMax;
    const UInt32 N = s->packetCount;
    if (!mixBuffer || !format || !s->dataBufferAddresses || !F || !spf || !N || firstFrame >= F)
        return kIOReturnSuccess;

    // The mix buffer holds F frames: nothing past its end is read.
    UInt32 remaining = std::min(frames, F - firstFrame);
    const UInt32 sourceChannels = format->fNumChannels;
    const UInt32 channels = std::min(sourceChannels, s->audioChannels);
    const UInt32 r = static_cast<UInt32>((UInt64(F) - s->engineFrameOffset % F + firstFrame) % F);
    UInt32 o = r % spf;
    UInt32 k = (r / spf + s->engineStartBuffer) % N;
    const bool highRate = s->highRateLayout;
    VeskClipFrames range{};
    range.source = static_cast<const float*>(mixBuffer) + size_t(firstFrame) * sourceChannels;
    range.sourceChannels = sourceChannels;
    range.channels = channels;
    range.blockBytes = highRate ? highRateBlockBytes(*s) : s->blockQuadlets * 4;
    // One frame of C samples is one run of the output blitter: it rounds
    // runs of 4 or more from an aligned source and truncates the others.
    range.rounded = !highRate && channels >= 4 && (reinterpret_cast<uintptr_t>(mixBuffer) & 3) == 0;

    const VeskSampleKernels& kernels = VeskSampleKernelsInUse();
    const auto clip = highRate ? kernels.clipHighRateLayout : kernels.clipNormalLayout;
    VeskRoundDownScope roundDown;  // for the whole call, not each frame
    while (remaining) {
        range.payload = s->dataBufferAddresses[k] + kCipHeaderBytes;
        range.firstFrame = o;
        range.frames = std::min(spf - o, remaining);
        clip(range);
        range.source += size_t(range.frames) * sourceChannels;
        remaining -= range.frames;
        k = k + 1 == N ? 0 : k + 1;
        o = 0;
    }
    return kIOReturnSuccess;
}

void VeskZeroAudioQuadlets(const _VESK_STREAM_STRUCT& s, UInt8* dataBuffer, UInt32 samplesPerFrameMax) {
    if (!dataBuffer) return;
    UInt8* payload = dataBuffer + kCipHeaderBytes;
    if (s.highRateLayout)
        clearBlockAudio(payload, (samplesPerFrameMax + 1) / 2, highRateBlockBytes(s),
                        size_t(2) * s.audioChannels * 4);
    else
        clearBlockAudio(payload, samplesPerFrameMax, s.blockQuadlets * 4, size_t(s.audioChannels) * 4);
}
