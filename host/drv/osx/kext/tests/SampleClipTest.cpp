// The engine's conversions over stream records: where each output frame
// lands in the send stream's data buffers (both layouts, across packet and
// buffer ends), what is left untouched, and the input conversion's range.
#include "Vesk1394AudioBlitter.h"
#include "Vesk1394AudioClip.h"
#include "VeskIsochPort.h"

#include <platform/kernel/KernelLog.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr float kLsb = 1.0f / 8388608.0f;
constexpr unsigned char kUntouched = 0xA5;

IOAudioStreamFormat formatWith(UInt32 channels) {
    IOAudioStreamFormat f{};
    f.fNumChannels = channels;
    f.fSampleFormat = kIOAudioStreamSampleFormatLinearPCM;
    f.fNumericRepresentation = kIOAudioStreamNumericRepresentationSignedInt;
    f.fBitDepth = 24;
    f.fBitWidth = 24;
    f.fIsMixable = kIOAudioStreamMixable;
    return f;
}

SInt32 sampleOf(const unsigned char* quadlet) {
    EXPECT_EQ(quadlet[0], 0x40);
    const UInt32 raw = UInt32(quadlet[1]) << 16 | UInt32(quadlet[2]) << 8 | quadlet[3];
    return raw & 0x800000 ? static_cast<SInt32>(raw) - 0x1000000 : static_cast<SInt32>(raw);
}

struct Geometry {
    const char* name;
    UInt32 framesPerBuffer;  // F
    UInt32 framesPerPacket;  // s
    UInt32 packets;          // N (N x s = F)
    UInt32 audioChannels;
    bool midi;
    UInt32 formatChannels;  // C
    bool highRate;
    UInt32 engineFrameOffset;
    UInt32 engineStartBuffer;
};

// A send stream's record and data buffers, every byte kUntouched at first.
class SendStream {
public:
    explicit SendStream(const Geometry& g) : fGeometry(g) {
        const UInt32 blockQuadlets = g.audioChannels + (g.midi ? 1 : 0);
        const UInt32 blocks = g.highRate ? g.framesPerPacket / 2 : g.framesPerPacket;
        const UInt32 blockBytes =
            (g.highRate ? blockQuadlets + g.audioChannels : blockQuadlets) * 4;
        fBuffers.assign(g.packets, std::vector<unsigned char>(8 + blocks * blockBytes, kUntouched));
        for (auto& b : fBuffers) fAddresses.push_back(b.data());
        std::memset(&record, 0, sizeof record);
        record.direction = kStreamDirectionSend;
        record.audioChannels = g.audioChannels;
        record.midiPresent = g.midi ? 1 : 0;
        record.blockQuadlets = blockQuadlets;
        record.highRateLayout = g.highRate ? 1 : 0;
        record.packetCount = g.packets;
        record.dataBufferAddresses = fAddresses.data();
        record.engineFrameOffset = g.engineFrameOffset;
        record.engineStartBuffer = g.engineStartBuffer;
        record.coreAudioEngineStarted = 1;
    }

    IOReturn clip(const std::vector<float>& mix, UInt32 first, UInt32 frames) {
        const IOAudioStreamFormat format = formatWith(fGeometry.formatChannels);
        return VeskClipOutputSamples(mix.data(), &record, first, frames, &format, nullptr,
                                     fGeometry.framesPerBuffer, fGeometry.framesPerPacket);
    }

    // Byte offset of channel c of engine frame f: data buffer (start +
    // ((f - offset) mod F) / s) mod N, frame ((f - offset) mod F) mod s.
    std::pair<UInt32, size_t> locate(UInt32 frame, UInt32 c) const {
        const Geometry& g = fGeometry;
        const UInt32 r = (frame + g.framesPerBuffer - g.engineFrameOffset) % g.framesPerBuffer;
        const UInt32 k = (g.engineStartBuffer + r / g.framesPerPacket) % g.packets;
        const UInt32 o = r % g.framesPerPacket;
        const UInt32 d = record.blockQuadlets;
        if (!g.highRate) return {k, 8 + 4 * (o * d + c)};
        return {k, 8 + 4 * ((o / 2) * (d + g.audioChannels) + 2 * c + (o & 1))};
    }

    const unsigned char* at(std::pair<UInt32, size_t> where) const {
        return &fBuffers[where.first][where.second];
    }

    // Bytes that differ from kUntouched, other than the given quadlets.
    size_t changedBytesBesides(const std::vector<std::pair<UInt32, size_t>>& written) const {
        size_t changed = 0;
        for (UInt32 k = 0; k < fBuffers.size(); ++k) {
            for (size_t i = 0; i < fBuffers[k].size(); ++i) {
                bool mine = false;
                for (const auto& w : written)
                    mine |= w.first == k && i >= w.second && i < w.second + 4;
                if (!mine && fBuffers[k][i] != kUntouched) ++changed;
            }
        }
        return changed;
    }

    _VESK_STREAM_STRUCT record;

private:
    Geometry fGeometry;
    std::vector<std::vector<unsigned char>> fBuffers;
    std::vector<UInt8*> fAddresses;
};

// Mix buffer whose frame f, channel c holds the sample f x C + c + 1 (whole
// steps, which every path converts alike).
std::vector<float> countingMix(UInt32 frames, UInt32 channels) {
    std::vector<float> mix(size_t(frames) * channels);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] = float(i + 1) * kLsb;
    return mix;
}

struct PlacementCase {
    Geometry geometry;
    UInt32 first, frames;
    UInt32 framesWritten;  // fewer when the range runs past the buffer
};

const PlacementCase kPlacements[] = {
    {{"within one packet", 64, 8, 8, 2, true, 2, false, 0, 0}, 3, 4, 4},
    {{"across a packet end", 64, 8, 8, 2, true, 2, false, 0, 0}, 6, 5, 5},
    {{"offset and start buffer", 64, 8, 8, 2, true, 2, false, 13, 5}, 10, 20, 20},
    // Engine frames 3-6 lie at ring positions 62, 63, 0, 1: the ring's end
    // continues at the start buffer.
    {{"across the ring's end", 64, 8, 8, 2, true, 2, false, 5, 6}, 3, 4, 4},
    {{"start buffer past the last packet", 64, 8, 8, 2, false, 2, false, 0, 7}, 60, 4, 4},
    {{"8 channels with MIDI", 64, 8, 8, 8, true, 8, false, 9, 2}, 0, 64, 64},
    {{"high-rate layout", 64, 32, 2, 4, true, 4, true, 0, 0}, 29, 6, 6},
    {{"high-rate, odd first frame, offset", 64, 32, 2, 3, false, 3, true, 7, 1}, 5, 40, 40},
    {{"past the buffer's end", 64, 8, 8, 2, true, 2, false, 0, 0}, 62, 5, 2},
    {{"format wider than the stream", 64, 8, 8, 2, true, 3, false, 0, 0}, 1, 9, 9},
};

TEST(ClipOutputSamples, FramesLandWhereTheRingPutsThem) {
    for (const PlacementCase& pc : kPlacements) {
        const Geometry& g = pc.geometry;
        SCOPED_TRACE(g.name);
        SendStream stream(g);
        const std::vector<float> mix = countingMix(g.framesPerBuffer, g.formatChannels);
        EXPECT_EQ(stream.clip(mix, pc.first, pc.frames), kIOReturnSuccess);

        std::vector<std::pair<UInt32, size_t>> written;
        const UInt32 channels = std::min(g.formatChannels, g.audioChannels);
        for (UInt32 f = pc.first; f < pc.first + pc.framesWritten; ++f) {
            for (UInt32 c = 0; c < channels; ++c) {
                const auto where = stream.locate(f, c);
                ASSERT_EQ(sampleOf(stream.at(where)), SInt32(f * g.formatChannels + c + 1))
                    << "frame " << f << " channel " << c;
                written.push_back(where);
            }
        }
        // CIP headers, MIDI quadlets, other frames and channels stay as they were.
        EXPECT_EQ(stream.changedBytesBesides(written), 0u);
    }
}

TEST(ClipOutputSamples, NothingBeforeTheStreamIsAligned) {
    const Geometry g{"", 64, 8, 8, 2, true, 2, false, 0, 0};
    SendStream stream(g);
    stream.record.coreAudioEngineStarted = 0;
    EXPECT_EQ(stream.clip(countingMix(64, 2), 0, 64), kIOReturnSuccess);
    EXPECT_EQ(stream.changedBytesBesides({}), 0u);
}

TEST(ClipOutputSamples, WithoutAStreamRecordItLogs) {
    platform::KernelLog::clear();
    const IOAudioStreamFormat format = formatWith(2);
    const std::vector<float> mix(16);
    EXPECT_EQ(VeskClipOutputSamples(mix.data(), nullptr, 0, 8, &format, nullptr, 8, 8),
              kIOReturnSuccess);
    EXPECT_TRUE(platform::KernelLog::contains(
        "MUVVESKAudioEngine: *** clipOutputSamples() pStream is null"));
}

// One frame is one blitter call of C samples: 2 channels take its scalar
// path (truncation), 8 its vector path (rounding). The high-rate layout
// converts inline, truncating. Full scale, clipping and NaN alike on all.
TEST(ClipOutputSamples, RoundingFollowsTheChannelCountAndLayout) {
    struct Row {
        const char* name;
        UInt32 channels;
        bool highRate;
        SInt32 oneAndAHalfSteps;
    };
    const Row rows[] = {
        {"2 channels", 2, false, 1},
        {"8 channels", 8, false, 2},
        {"8 channels, high rate", 8, true, 1},
    };
    const float values[] = {1.5f * kLsb, 1.0f, -1.0f, 1.5f, -7.0f, std::nanf("")};
    const SInt32 common[] = {0, 0x7FFFFF, -8388608, 0x7FFFFF, -8388608, 0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const UInt32 spf = row.highRate ? 32 : 8;  // 192 kHz : 48 kHz
        const UInt32 n = row.channels;
        const Geometry g{row.name, 64, spf, 64 / spf, n, true, n, row.highRate, 0, 0};
        SendStream stream(g);
        std::vector<float> mix(64 * row.channels);
        for (UInt32 f = 0; f < 6; ++f)
            for (UInt32 c = 0; c < row.channels; ++c) mix[f * row.channels + c] = values[f];
        stream.clip(mix, 0, 6);
        for (UInt32 f = 0; f < 6; ++f) {
            const SInt32 expected = f == 0 ? row.oneAndAHalfSteps : common[f];
            for (UInt32 c = 0; c < row.channels; ++c)
                EXPECT_EQ(sampleOf(stream.at(stream.locate(f, c))), expected)
                    << "frame " << f << " channel " << c;
        }
    }
}

// Start and stop silence the send buffers: every audio quadlet of every
// frame, in either layout, and not a byte of the headers or MIDI quadlets.
TEST(ZeroAudioQuadlets, ClearsEveryFramesAudioAndNothingElse) {
    const Geometry geometries[] = {
        {"normal layout with MIDI", 64, 8, 8, 3, true, 3, false, 0, 0},
        {"high-rate layout with MIDI", 64, 32, 2, 4, true, 4, true, 0, 0},
        {"high-rate layout without MIDI", 64, 32, 2, 2, false, 2, true, 0, 0},
    };
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.name);
        SendStream stream(g);
        for (UInt32 k = 0; k < g.packets; ++k)
            VeskZeroAudioQuadlets(stream.record, stream.record.dataBufferAddresses[k],
                                  g.framesPerPacket);
        std::vector<std::pair<UInt32, size_t>> audio;
        for (UInt32 f = 0; f < g.framesPerBuffer; ++f) {
            for (UInt32 c = 0; c < g.audioChannels; ++c) {
                const auto where = stream.locate(f, c);
                const unsigned char* q = stream.at(where);
                ASSERT_EQ(q[0] | q[1] | q[2] | q[3], 0) << "frame " << f << " channel " << c;
                audio.push_back(where);
            }
        }
        EXPECT_EQ(stream.changedBytesBesides(audio), 0u);
    }
}

TEST(ConvertInputSamples, ConvertsFramesFromTheFirstOneIntoTheDestinationsStart) {
    const UInt32 channels = 3;
    std::vector<int> input(10 * channels);
    for (size_t i = 0; i < input.size(); ++i) input[i] = int(i + 1) << 8;
    std::vector<float> out(16, -7.0f);
    const IOAudioStreamFormat format = formatWith(channels);
    // 5 frames of 3 channels: 15 samples, a vector run with a tail.
    EXPECT_EQ(VeskConvertInputSamples(input.data(), out.data(), 3, 5, &format, nullptr),
              kIOReturnSuccess);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(out[i], float(9 + i + 1) * kLsb) << i;
    EXPECT_EQ(out[15], -7.0f);
}

TEST(ConvertInputSamples, MissingBufferOrFormatDoesNothing) {
    std::vector<int> input(8, 0x100);
    std::vector<float> out(8, -7.0f);
    const IOAudioStreamFormat format = formatWith(2);
    EXPECT_EQ(VeskConvertInputSamples(nullptr, out.data(), 0, 4, &format, nullptr),
              kIOReturnSuccess);
    EXPECT_EQ(VeskConvertInputSamples(input.data(), nullptr, 0, 4, &format, nullptr),
              kIOReturnSuccess);
    EXPECT_EQ(VeskConvertInputSamples(input.data(), out.data(), 0, 4, nullptr, nullptr),
              kIOReturnSuccess);
    for (float f : out) EXPECT_EQ(f, -7.0f);
}

}  // namespace
