// The interface's audio engine as the audio service sees it: its streams,
// channel names and settings, the clock selector, format changes, the
// current sample frame, and audio played through a looped-back interface.
#include "DriverTestSupport.h"

#include "AudioClient.h"
#include "Vesk1394AudioEngine.h"
#include "VeskDeviceConfig.h"
#include "VeskTxPacketBuilder.h"

#include <IOKit/audio/IOAudioSelectorControl.h>
#include <IOKit/audio/IOAudioStream.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSString.h>

#include <cmath>
#include <map>
#include <string>

namespace {

using platform::KernelLog;
using platform::kernel::AudioClient;
namespace sim = platform::sim;

// Names count from 1, so entryOf(4, 1, "Four In") yields "Four In 1" to "Four In 4". MIDI ports
// add to midiPorts but get no name.
sim::VeskEntry entryOf(uint32_t channels, uint32_t midiPorts, const std::string& prefix) {
    sim::VeskEntry e;
    e.audioChannels = channels;
    e.midiPorts = midiPorts;
    for (uint32_t c = 1; c <= channels; ++c) e.names.push_back(prefix + " " + std::to_string(c));
    return e;
}

// Adds to DriverTest the engine under test and an optional audio client. Tests bring the
// interfaces up first, then call findEngine(); the helpers below it dereference engine without a
// check. Engine state is read inside inLoop, on the driver's work loop, so that it cannot change
// halfway through a look.
class AudioEngineTest : public DriverTest {
protected:
    // The order matters: the client was built on the engine, so it goes first, then this fixture's
    // reference to the engine, and only then the machine setup the base class owns.
    void TearDown() override {
        audio.reset();
        OSSafeReleaseNULL(engine);
        DriverTest::TearDown();
    }

    // The engine once the interface has built its streams.
    MUVVESKAudioEngine* findEngine() {
        // The timeout is in nanoseconds, 20 s here. waitForMatchingService leaves the matching
        // dictionary to its caller, hence the release, and returns the service retained; that
        // reference is kept in engine until TearDown. Call this once per test, since a second call
        // would overwrite the reference. On a timeout the cast of null gives null, which the tests
        // assert against.
        OSDictionary* matching = IOService::serviceMatching("MUVVESKAudioEngine");
        IOService* service = IOService::waitForMatchingService(matching, 20ull * 1000 * 1000 * 1000);
        matching->release();
        engine = OSDynamicCast(MUVVESKAudioEngine, service);
        return engine;
    }

    // Collects the streams in the set's order, which the tests index by. A null set gives an empty
    // list. The pointers are not retained, so fetch them again after anything that may rebuild the
    // streams.
    std::vector<IOAudioStream*> streams(IOAudioStreamDirection direction) {
        return inLoop([this, direction] {
            std::vector<IOAudioStream*> list;
            const OSSet* set = engine->getAudioStreams(direction);
            for (unsigned int i = 0; set && i < set->getCount(); ++i)
                list.push_back(static_cast<IOAudioStream*>(set->iteratorObjectAt(i)));
            return list;
        });
    }

    // Copies keys and values into std::string while still in the work loop, so the result does not
    // depend on the dictionary afterwards. Iterating an OSDictionary yields its keys; the value
    // needs the second lookup. A missing property gives an empty map, and entries that are not
    // strings are left out.
    std::map<std::string, std::string> channelNames() {
        return inLoop([this] {
            std::map<std::string, std::string> names;
            auto* dict = OSDynamicCast(OSDictionary, engine->getProperty("IOAudioEngineChannelNames"));
            for (unsigned int i = 0; dict && i < dict->getCount(); ++i) {
                auto* key = OSDynamicCast(OSString, dict->iteratorObjectAt(i));
                auto* value = key ? OSDynamicCast(OSString, dict->getObject(key)) : nullptr;
                if (value) names[key->getCStringNoCopy()] = value->getCStringNoCopy();
            }
            return names;
        });
    }

    // Mode 0: 10 packets per group, offsets of 10 packets.
    static bool useOperationMode0(unsigned int devices) {
        inLoop([] { return gpMUVVESK->SetOpMode(0); });
        return waitReady(devices);
    }

    // Asks through the first input stream, keeping its format and changing just the rate, so the
    // stream's own list of formats is checked before the engine hears of it. The stream is fetched
    // in a separate inLoop call beforehand, not nested in the second. With no input stream, at(0)
    // throws.
    IOReturn requestRate(UInt32 hz) {
        IOAudioStream* stream = streams(kIOAudioStreamDirectionInput).at(0);
        return inLoop([stream, hz] {
            const IOAudioSampleRate rate = {hz, 0};
            return stream->requestFormatChange(stream->getFormat(), &rate);
        });
    }

    // Holds the reference taken by findEngine().
    MUVVESKAudioEngine* engine = nullptr;
    std::unique_ptr<AudioClient> audio;
};

// Two interfaces of different widths show that channel numbers run on from one device to the next,
// in both directions, rather than starting over.
TEST_F(AudioEngineTest, StreamsAndChannelNamesSpanTheDevices) {
    sim::VeskDeviceConfig eight = sim::defaultVeskConfig(1), four = sim::defaultVeskConfig(2);
    eight.transmitters.entries = {entryOf(8, 0, "Eight In")};
    eight.receivers.entries = {entryOf(2, 0, "Eight Out")};
    four.transmitters.entries = {entryOf(4, 1, "Four In")};
    four.receivers.entries = {entryOf(2, 0, "Four Out")};
    machine->addInterface(eight);
    machine->addInterface(four);
    ASSERT_TRUE(waitReady(2));
    ASSERT_TRUE(useOperationMode0(2));
    ASSERT_NE(findEngine(), nullptr);

    const auto inputs = streams(kIOAudioStreamDirectionInput);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]->getStartingChannelID(), 1u);
    // The first device takes channels 1 to 8, so the second starts at 9.
    EXPECT_EQ(inputs[1]->getStartingChannelID(), 9u);
    EXPECT_EQ(inputs[1]->getStartingChannelNumber(), 9u);
    ASSERT_EQ(streams(kIOAudioStreamDirectionOutput).size(), 2u);

    const auto names = channelNames();
    // 8 + 4 input names and 2 + 2 output names; the MIDI port of "Four In" adds none.
    EXPECT_EQ(names.size(), 12u + 4u);
    EXPECT_EQ(names.at("InputChannel1"), "Eight In 1");
    EXPECT_EQ(names.at("InputChannel8"), "Eight In 8");
    EXPECT_EQ(names.at("InputChannel9"), "Four In 1");
    EXPECT_EQ(names.at("InputChannel12"), "Four In 4");
    EXPECT_EQ(names.count("InputChannel13"), 0u);
    // The first device has two outputs, so output 3 is the second device's first.
    EXPECT_EQ(names.at("OutputChannel3"), "Four Out 1");

    inLoop([&] {
        const IOAudioStreamFormat* format = inputs[1]->getFormat();
        EXPECT_NE(format, nullptr);
        // A plain return, because gtest's ASSERT macros return void and cannot be used in a lambda
        // that returns a value.
        if (!format) return 0;
        EXPECT_EQ(format->fNumChannels, 4u);
        EXPECT_EQ(format->fSampleFormat, kIOAudioStreamSampleFormatLinearPCM);
        EXPECT_EQ(format->fNumericRepresentation, kIOAudioStreamNumericRepresentationSignedInt);
        EXPECT_EQ(format->fBitDepth, 24);
        EXPECT_EQ(format->fBitWidth, 24);
        EXPECT_EQ(format->fIsMixable, 1);
        EXPECT_EQ(format->fDriverTag, 1u);
        EXPECT_EQ(inputs[1]->getTerminalType(), 0x200u);
        EXPECT_EQ(inputs[1]->getNumAvailableFormats(), 7u);  // every rate of the caps
        // 4 channels of 8000 frames at 4 bytes a sample: 128000 bytes, although the format's bit
        // width is 24.
        EXPECT_EQ(inputs[1]->getSampleBufferSize(), 4u * 8000 * 4);
        // At 48 kHz in operation mode 0: 10 x 100 x 8 frames, offsets of
        // ten packets, latencies of 2 x 8 + 4.
        EXPECT_EQ(engine->getNumSampleFramesPerBuffer(), 8000u);
        EXPECT_EQ(engine->getInputSampleOffset(), 80u);
        EXPECT_EQ(engine->getOutputSampleOffset(), 80u);
        EXPECT_EQ(engine->getInputSampleLatency(), 20u);
        EXPECT_EQ(engine->getOutputSampleLatency(), 20u);
        auto* name = OSDynamicCast(OSString, inputs[1]->getProperty(kIOAudioStreamDescriptionKey));
        EXPECT_STREQ(name ? name->getCStringNoCopy() : "", "Input Stream 2");
        return 0;
    });
}

TEST_F(AudioEngineTest, ClockSelectorOffersTheMastersSources) {
    sim::VeskDeviceConfig config = sim::defaultVeskConfig(1);
    // 0x1081 is 0x1000 + 0x80 + 0x1, that is bits 12, 7 and 0, one per source. The low seven bits,
    // 0x7F, offer all seven rates.
    config.clock.caps = 0x1081u << vesk::kClockCapsSourceShift | 0x7F;  // sources 0, 7, 12
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    ASSERT_NE(findEngine(), nullptr);

    ytar::vesk::ioctl::BUS_CONFIG bus;
    inLoop([&] {
        gpMUVVESK->GetConfigInfo(&bus);
        return 0;
    });
    auto* control = inLoop([this] { return engine->clockSelector(); });
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->getSubType(), kIOAudioSelectorControlSubTypeClockSource);
    EXPECT_EQ(control->getUsage(), kIOAudioControlUsageInput);
    EXPECT_STREQ(control->getChannelName(), "All Channels");
    EXPECT_EQ(control->getNumSelections(), 3u);
    // Selections are numbered without gaps while bus.names is indexed by source number, so
    // selections 0, 1, 2 stand for sources 0, 7, 12.
    EXPECT_EQ(control->getSelectionDescription(0), bus.names[0]);
    EXPECT_EQ(control->getSelectionDescription(1), bus.names[7]);
    EXPECT_EQ(control->getSelectionDescription(2), bus.names[12]);
    EXPECT_EQ(control->getIntValue(), 2);  // Internal, the current source

    // Choosing selection 1 asks for source 7; the rebuilt selector shows it.
    EXPECT_EQ(control->setValue(1), kIOReturnSuccess);
    ASSERT_TRUE(waitReady(1));
    // bus is a snapshot from before the change and has to be filled again to show the new source.
    inLoop([&] {
        gpMUVVESK->GetConfigInfo(&bus);
        return 0;
    });
    EXPECT_EQ(bus.clockSource, 7u);
    auto* rebuilt = inLoop([this] { return engine->clockSelector(); });
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getIntValue(), 1);
    // 7 is a valid source number, but the control takes selection indexes, here 0 to 2.
    EXPECT_EQ(rebuilt->setValue(7), kIOReturnBadArgument);  // not a selection
}

// Counts lines that contain the text, not occurrences: a line holding it twice adds one. Callers
// clear the log first, so that messages from bringing up the machine do not count.
size_t logCount(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : KernelLog::lines()) n += line.find(text) != std::string::npos;
    return n;
}

TEST_F(AudioEngineTest, FormatChangesRestartOnlyAtRatesTheMasterRuns) {
    sim::VeskDeviceConfig config = sim::defaultVeskConfig(1);
    // 0x5F is 0x7F less bit 5, the sixth rate in ascending order. The mask replaces the rate bits
    // alone and keeps the clock sources.
    config.clock.caps = (config.clock.caps & ~vesk::kClockCapsRateMask) | 0x5F;  // no 176.4 kHz
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    ASSERT_NE(findEngine(), nullptr);
    attachClient();
    KernelLog::clear();

    // Calls the engine directly, past the stream's list of formats, which would turn these rates
    // down first with kIOReturnBadArgument. This way the engine's own check answers, with
    // kIOReturnUnsupported.
    auto change = [this](UInt32 hz) {
        return inLoop([this, hz] {
            const IOAudioSampleRate rate = {hz, 0};
            return engine->performFormatChange(nullptr, nullptr, &rate);
        });
    };
    // The current rate, one the master lacks and one no interface has: no
    // restart, and the two refusals say so.
    EXPECT_EQ(requestRate(48000), kIOReturnSuccess);
    EXPECT_EQ(change(176400), kIOReturnUnsupported);
    EXPECT_EQ(change(12345), kIOReturnUnsupported);
    EXPECT_EQ(logCount("is not supported"), 2u);
    // The streams do not offer it either.
    EXPECT_EQ(requestRate(176400), kIOReturnBadArgument);
    // A restart would have sent the client notifications, as the change to 192 kHz below does.
    EXPECT_TRUE(client->events().empty());
    EXPECT_EQ(inLoop([] { return gpMUVVESK->readyFlag(); }), 1u);

    ASSERT_EQ(requestRate(192000), kIOReturnSuccess);
    const std::vector<int> events = client->events();
    // At least two, as others may follow; what counts is which two come first, and in which order.
    // The assertion also guards the indexing below.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], ytar::vesk::BUS_NOTIFICATION_NOTIFICATIONS_WAITING);
    EXPECT_EQ(events[1], ytar::vesk::BUS_NOTIFICATION_CONFIG_CHANGED);
    ASSERT_TRUE(waitReady(1));
    inLoop([this] {
        EXPECT_EQ(gpMUVVESK->currentRate(), 192000u);
        EXPECT_EQ(engine->getSampleRate().whole, 192000u);
        EXPECT_EQ(engine->getInputSampleLatency(), 67u);
        EXPECT_EQ(engine->getOutputSampleLatency(), 68u);
        return 0;
    });
}

TEST_F(AudioEngineTest, WithoutReceiveStreamsTheCurrentFrameIsZero) {
    sim::VeskDeviceConfig config = sim::defaultVeskConfig(1);
    // What the interface transmits is what the host receives, so without transmitter entries there
    // is no receive stream 0 to take a position from.
    config.transmitters.entries.clear();
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    ASSERT_NE(findEngine(), nullptr);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->receiveStreamCount(); }), 0u);
    EXPECT_EQ(inLoop([this] { return engine->getCurrentSampleFrame(); }), 0u);
}

// The frame is receive stream 0's write position less the output offset,
// wrapped onto the buffer.
TEST_F(AudioEngineTest, CurrentFrameWrapsAtTheBuffersStart) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(useOperationMode0(1));
    ASSERT_NE(findEngine(), nullptr);
    struct Case {
        UInt32 frame, current;
    };
    // Mode 0 gives an offset of 80 frames and a buffer of 8000, so the result is (frame - 80)
    // modulo 8000: 0 becomes 7920, 79 becomes 7999, and 80 is the first that does not wrap.
    const Case cases[] = {{0, 7920}, {79, 7999}, {80, 0}, {81, 1}, {7999, 7919}};
    for (const Case& c : cases) {
        // The engine does not run: the receive side leaves the position alone.
        const UInt32 current = inLoop([this, c] {
            // The write position counts samples, not frames, hence the multiplication by the
            // channels. It is set and read back in one work loop call, so nothing else on the loop
            // can come between.
            auto& stream = const_cast<_VESK_STREAM_STRUCT&>(gpMUVVESK->receiveStream(0));
            stream.engineWritePosition = c.frame * stream.audioChannels;
            return engine->getCurrentSampleFrame();
        });
        EXPECT_EQ(current, c.current) << "at frame " << c.frame;
    }
}

TEST_F(AudioEngineTest, StartingTwiceWithoutAStopIsLoggedOnce) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    ASSERT_NE(findEngine(), nullptr);
    KernelLog::clear();
    inLoop([this] {
        engine->performAudioEngineStart();
        engine->performAudioEngineStart();
        return 0;
    });
    EXPECT_EQ(logCount("MUVVESKAudioEngine: *** m_CoreAudioEngineStartRequested is already true"), 1u);
    EXPECT_TRUE(inLoop([] { return gpMUVVESK->engineStartRequested(); }));
    // Starts are not counted: one stop clears the request although start was called twice.
    inLoop([this] { return engine->performAudioEngineStop(); });
    EXPECT_FALSE(inLoop([] { return gpMUVVESK->engineStartRequested(); }));
}

// Frame t of channel c carries a 24-bit value that names both, signed, and
// never 0 (silence): whatever comes back says where it was played.
constexpr UInt32 kFrameBits = 19;
// 19 bits of frame above 3 bits of channel make a 22-bit code. Frame numbers therefore repeat
// after 524288 frames, about 2.7 s at 192 kHz, and channels must stay below 8.
constexpr UInt32 kFrameMask = (1u << kFrameBits) - 1;
constexpr SInt32 kHalf = 1 << 22;

// Frame 5 of channel 3 gives the code 5 * 8 + 3 = 43 and the value 43 + 1 - 4194304 = -4194260.
// Such values fit a float's 24-bit mantissa, so dividing by 2^23 loses nothing and record() can
// demand an exact match.
float playedSample(uint64_t frame, UInt32 channel) {
    const SInt32 value = SInt32((UInt32(frame) & kFrameMask) << 3 | channel) + 1 - kHalf;
    return float(value) / 8388608.0f;
}

// What the input stream brought back: per phase, how often each distance
// between the frame it arrived at and the frame it was played at was seen.
class LoopbackRecorder {
public:
    // Fills in the samples of the stream that starts at channel 1 and ignores the others. A range
    // that does not begin where the last one ended opens a new timeline: after a first call for
    // frames 0 to 511, fSilentTo is 512, those samples stay as they were passed in, and the next
    // range, from 512, is played.
    void play(IOAudioStream* stream, uint64_t first, UInt32 frames, float* samples) {
        if (stream->getDirection() != kIOAudioStreamDirectionOutput || stream->getStartingChannelID() != 1)
            return;
        // The first range of each timeline (a start, a resume) is written
        // late, behind what the interface already sent: it stays silent.
        if (first != fPlayedTo) fSilentTo = first + frames;
        fPlayedTo = first + frames;
        const UInt32 channels = stream->getFormat()->fNumChannels;
        for (UInt32 f = 0; f < frames; ++f) {
            if (first + f < fSilentTo) continue;
            for (UInt32 c = 0; c < channels; ++c) samples[f * channels + c] = playedSample(first + f, c);
        }
    }

    // Undoes playedSample() for each sample that arrives and files the distance under the current
    // phase. The lock is held for the whole block, so a block is not split between two phases.
    void record(IOAudioStream* stream, uint64_t first, UInt32 frames, const float* samples) {
        if (stream->getDirection() != kIOAudioStreamDirectionInput || stream->getStartingChannelID() != 1)
            return;
        const UInt32 channels = stream->getFormat()->fNumChannels;
        std::lock_guard<std::mutex> lock(fLock);
        for (UInt32 f = 0; f < frames; ++f) {
            for (UInt32 c = 0; c < channels; ++c) {
                const double scaled = double(samples[f * channels + c]) * 8388608.0;
                // Silence carries no code: it counts neither as a sample nor as corrupt.
                if (scaled == 0) continue;
                // Any scaling or rounding on the way would leave a fraction or a value out of
                // range. The bound also keeps the cast to SInt32 below within its range.
                if (scaled != std::floor(scaled) || std::fabs(scaled) > kHalf) {
                    ++fCorrupt;
                    continue;
                }
                const UInt32 code = UInt32(SInt32(scaled) + kHalf - 1);
                // The low three bits name the channel it was played on, so swapped or shifted
                // channels show up here.
                if ((code & 7) != c) {
                    ++fCorrupt;
                    continue;
                }
                // The mask makes the subtraction work across the wrap of the frame number: played
                // at 524291, which is coded as 3, and arriving at 524310, it gives 524307, masked
                // to 19.
                const UInt32 distance = (UInt32(first + f) - (code >> 3)) & kFrameMask;
                ++fDistances[fPhase][distance];
                ++fSamples[fPhase];
            }
        }
    }

    // The arrays have two places, so this may be called once per recorder.
    void nextPhase() {
        std::lock_guard<std::mutex> lock(fLock);
        ++fPhase;
    }
    size_t samples(int phase) {
        std::lock_guard<std::mutex> lock(fLock);
        return fSamples[phase];
    }
    std::map<UInt32, size_t> distances(int phase) {
        std::lock_guard<std::mutex> lock(fLock);
        return fDistances[phase];
    }
    size_t corrupt() {
        std::lock_guard<std::mutex> lock(fLock);
        return fCorrupt;
    }

private:
    uint64_t fPlayedTo = ~0ull, fSilentTo = 0;  // on the audio service's thread
    std::mutex fLock;
    int fPhase = 0;
    size_t fSamples[2] = {};
    std::map<UInt32, size_t> fDistances[2];
    size_t fCorrupt = 0;
};

// In frames, so it is the same at each rate; what varies with the rate in the expected latency is
// the transfer delay.
constexpr UInt32 kLoopbackDelay = 19;

// The parameter is the sample rate in Hz.
class LoopbackTest : public AudioEngineTest, public ::testing::WithParamInterface<UInt32> {};

TEST_P(LoopbackTest, PlayedAudioComesBackExactWithALatencyThatSurvivesARestart) {
    const UInt32 rate = GetParam();
    auto device = machine->addDefaultInterface();
    machine->findStreamer(device->guid())->setLoopback({0, 0, kLoopbackDelay});
    ASSERT_TRUE(waitReady(1));
    ASSERT_NE(findEngine(), nullptr);
    if (rate != 48000) {
        ASSERT_EQ(requestRate(rate), kIOReturnSuccess);
        ASSERT_TRUE(waitReady(1));
    }
    LoopbackRecorder recorder;
    audio = std::make_unique<AudioClient>(
        engine,
        [&](IOAudioStream* s, uint64_t first, UInt32 n, float* x) { recorder.play(s, first, n, x); },
        [&](IOAudioStream* s, uint64_t first, UInt32 n, const float* x) {
            recorder.record(s, first, n, x);
        });
    ASSERT_EQ(audio->start(), kIOReturnSuccess);
    // A quarter of a second of 8 channels each time.
    const size_t enough = size_t(rate) / 4 * 8;
    ASSERT_TRUE(eventually([&] { return recorder.samples(0) >= enough; }));

    // Read before the restart is asked for, so that the change cannot be missed.
    const UInt32 generation = engine->getRunGeneration();
    inLoop([] {
        gpMUVVESK->RequestStreamingRestart();
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return engine->getRunGeneration() != generation; }));
    // Samples of the new run that arrive before this call still count in phase 0, which holds its
    // single distance just if the restart kept the latency.
    recorder.nextPhase();
    ASSERT_TRUE(eventually([&] { return recorder.samples(1) >= enough; }));
    audio->stop();

    EXPECT_EQ(recorder.corrupt(), 0u);
    const auto before = recorder.distances(0), after = recorder.distances(1);
    auto show = [](const std::map<UInt32, size_t>& m) {
        std::string text;
        for (const auto& [distance, count] : m)
            text += std::to_string(distance) + " x" + std::to_string(count) + " ";
        return text;
    };
    // A single distance means no frame was dropped, repeated or shifted during the phase. It also
    // makes sure begin() below has an entry.
    ASSERT_EQ(before.size(), 1u) << show(before);
    // The interface's own delay, and the transfer delay its time stamps
    // carry, which puts its input that many frames later in the buffer.
    const UInt32 transferFrames =
        UInt32(uint64_t(sim::VeskTxPacketBuilder::kTransferDelayTicks) * rate / (3072 * 8000));
    // A FireWire cycle has 3072 ticks and there are 8000 a second, so ticks times rate over their
    // product is frames, rounded down.
    EXPECT_EQ(before.begin()->first, kLoopbackDelay + transferFrames);
    // Comparing the whole map requires that the samples after the restart share the one distance
    // from before it.
    EXPECT_EQ(after, (std::map<UInt32, size_t>{{before.begin()->first, recorder.samples(1)}}))
        << show(after);
}

// Every rate, in both packet layouts: the high-rate one above 96 kHz.
INSTANTIATE_TEST_SUITE_P(Rates, LoopbackTest,
                         ::testing::Values(32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
