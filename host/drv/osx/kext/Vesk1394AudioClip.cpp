#include "Vesk1394AudioClip.h"

#include "Vesk1394AudioBlitter.h"
#include "VeskIsochPort.h"

#include <IOKit/IOLib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr UInt32 kCIPHeaderBytes = 8;

// The frames of one clip that fall into one data packet.
struct PacketRange {
    UInt8* buffer;      // the packet's data buffer (CIP header first)
    UInt32 firstFrame;  // frame of the packet the range starts at
    UInt32 frames;
};

// Frame o starts block o; its samples take the first quadlets of the
// block, the MIDI quadlet after them is left alone.
void clipNormalLayout(const _VESK_STREAM_STRUCT& s, const float* source, UInt32 sourceChannels,
                      UInt32 channels, const PacketRange& range) {
    const UInt32 blockBytes = s.blockQuadlets * 4;
    UInt8* block = range.buffer + kCIPHeaderBytes + range.firstFrame * blockBytes;
    for (UInt32 f = 0; f < range.frames; ++f, block += blockBytes, source += sourceChannels)
        Float32ToSwapInt24_In_32_X86(source, reinterpret_cast<int*>(block), channels);
}

// Two frames share a block of 2 x audio + MIDI quadlets: channel c of the
// even frame at quadlet 2c, of the odd one at 2c + 1.
UInt32 highRateBlockBytes(const _VESK_STREAM_STRUCT& s) { return (s.blockQuadlets + s.audioChannels) * 4; }

void clipHighRateLayout(const _VESK_STREAM_STRUCT& s, const float* source, UInt32 sourceChannels,
                        UInt32 channels, const PacketRange& range) {
    const UInt32 blockBytes = highRateBlockBytes(s);
    const UInt32 end = range.firstFrame + range.frames;
    for (UInt32 f = range.firstFrame; f < end; ++f, source += sourceChannels) {
        UInt8* block = range.buffer + kCIPHeaderBytes + (f / 2) * blockBytes;
        for (UInt32 c = 0; c < channels; ++c) {
            const UInt32 quadlet = VeskAM824Quadlet(VeskFloatToInt24Truncated<float>(source[c]));
            std::memcpy(block + (2 * c + (f & 1)) * 4, &quadlet, sizeof quadlet);
        }
    }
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
    if (!__atomic_load_n(&s->coreAudioEngineStarted, __ATOMIC_ACQUIRE)) return kIOReturnSuccess;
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
    const float* source =
        static_cast<const float*>(mixBuffer) + size_t(firstFrame) * sourceChannels;
    const auto clip = s->highRateLayout ? clipHighRateLayout : clipNormalLayout;

    while (remaining) {
        const UInt32 n = std::min(spf - o, remaining);
        clip(*s, source, sourceChannels, channels, PacketRange{s->dataBufferAddresses[k], o, n});
        source += size_t(n) * sourceChannels;
        remaining -= n;
        k = (k + 1) % N;
        o = 0;
    }
    return kIOReturnSuccess;
}

void VeskZeroAudioQuadlets(const _VESK_STREAM_STRUCT& s, UInt8* dataBuffer, UInt32 samplesPerFrameMax) {
    if (!dataBuffer) return;
    UInt8* payload = dataBuffer + kCIPHeaderBytes;
    if (s.highRateLayout) {
        const UInt32 blockBytes = highRateBlockBytes(s);
        for (UInt32 b = 0; b < (samplesPerFrameMax + 1) / 2; ++b)
            std::memset(payload + b * blockBytes, 0, size_t(2) * s.audioChannels * 4);
    } else {
        const UInt32 blockBytes = s.blockQuadlets * 4;
        for (UInt32 f = 0; f < samplesPerFrameMax; ++f)
            std::memset(payload + f * blockBytes, 0, size_t(s.audioChannels) * 4);
    }
}
