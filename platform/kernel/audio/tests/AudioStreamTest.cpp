// IOAudioStream: formats the driver sets and the audio service asks for,
// checked against those offered, with the driver asked on the gate.
#include "AudioTestSupport.h"

#include <libkern/c++/OSString.h>

namespace {

using atest::floatFormat;

class AudioStream : public atest::AudioFamilyTest {
protected:
    // The caller owns the returned reference and must release it. The init check is an EXPECT, so
    // a failed init marks the test as failed but still returns the object. The stream isn't passed
    // to addAudioStream, so it stands apart from the two that the engine makes for itself.
    IOAudioStream* newStream(FakeEngine* engine) {
        auto* s = new IOAudioStream;
        EXPECT_TRUE(
            s->initWithAudioEngine(engine, kIOAudioStreamDirectionInput, 1, "Input Stream 1"));
        return s;
    }
};

TEST_F(AudioStream, NeedsAnEngineAndKeepsItsDescription) {
    auto* s = new IOAudioStream;
    // A stream without an engine must refuse to initialise. The object exists all the same, so the
    // release below is still needed.
    EXPECT_FALSE(s->initWithAudioEngine(nullptr, kIOAudioStreamDirectionOutput, 1));
    s->release();
    FakeEngine* e = activateEngine();
    IOAudioStream* stream = newStream(e);
    const OSString* d = OSDynamicCast(OSString, stream->getProperty(kIOAudioStreamDescriptionKey));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isEqualTo("Input Stream 1"));
    // Initialising sets no current format, so getFormat gives null until a setFormat succeeds.
    EXPECT_EQ(stream->getFormat(), nullptr);
    stream->release();
}

TEST_F(AudioStream, DriverSetsOnlyAnOfferedFormat) {
    FakeEngine* e = activateEngine();
    IOAudioStream* s = newStream(e);
    // The tags 7 and 3 differ, so the check on fDriverTag below shows which format reached the
    // driver.
    const IOAudioStreamFormat eight = floatFormat(8, 7);
    const IOAudioStreamFormat two = floatFormat(2, 3);
    const IOAudioSampleRate low{44100, 0}, high{48000, 0};
    e->clearCalls();

    EXPECT_EQ(s->setFormat(&eight), kIOReturnBadArgument);
    EXPECT_TRUE(e->calls().empty());  // not offered: the driver is not asked
    s->addAvailableFormat(&eight, &low, &high);
    s->addAvailableFormat(&two, &low, &high);
    // The maximum is taken over the offered formats, not the current one: 8 and 2 channels give 8
    // while no format is set yet.
    EXPECT_EQ(s->getMaxNumChannels(), 8u);

    ASSERT_EQ(s->setFormat(&eight), kIOReturnSuccess);
    ASSERT_EQ(e->calls().size(), 1u);
    EXPECT_TRUE(e->calls()[0].inGate);
    // setFormat was called without a rate, so the driver's hook gets a null rate pointer.
    EXPECT_FALSE(e->lastRateGiven);
    EXPECT_EQ(e->lastFormat.fDriverTag, 7u);
    EXPECT_EQ(s->getFormat()->fNumChannels, 8u);

    // The fake still records and copies the format before it returns this error, so the stream has
    // to keep its old format by itself.
    e->formatChangeResult = kIOReturnError;
    EXPECT_EQ(s->setFormat(&two), kIOReturnError);
    EXPECT_EQ(s->getFormat()->fNumChannels, 8u);  // refused: unchanged

    e->clearCalls();
    EXPECT_EQ(s->setFormat(&two, false), kIOReturnSuccess);  // without telling the driver
    EXPECT_TRUE(e->calls().empty());
    EXPECT_EQ(s->getFormat()->fNumChannels, 2u);
    s->release();
}

TEST_F(AudioStream, AudioServiceAsksForAFormatAndRate) {
    FakeEngine* e = activateEngine();
    IOAudioStream* s = newStream(e);
    // The offered formats carry the tags 3 and 4, while the requests below use the default tag 0.
    // A 3 or 4 seen by the driver therefore proves that the matching offered entry was passed on.
    const IOAudioStreamFormat two = floatFormat(2, 3), eight = floatFormat(8, 4);
    const IOAudioSampleRate r44{44100, 0}, r48{48000, 0}, r96{96000, 0};
    // Two channels are offered from 44100 to 48000 and eight at 96000 alone, so two at 96000
    // matches neither entry.
    s->addAvailableFormat(&two, &r44, &r48);
    s->addAvailableFormat(&eight, &r96, &r96);
    const IOAudioStreamFormat askTwo = floatFormat(2), askEight = floatFormat(8);

    struct Row {
        const char* name;
        const IOAudioStreamFormat* format;
        const IOAudioSampleRate* rate;
        IOReturn driverResult;
        IOReturn result;
        bool driverAsked;
        UInt32 tagSeen;        // the offered entry's, not the request's
        UInt32 channelsAfter;  // the stream's format afterwards
        UInt32 engineRateAfter;
    };
    // The rows share one stream and engine and run in order, each starting from what the last one
    // left. "two without a rate" expects 96000 because the eight-channel row set it, so moving a
    // row changes the expected values.
    const Row rows[] = {
        {"two at 48k", &askTwo, &r48, kIOReturnSuccess, kIOReturnSuccess, true, 3, 2, 48000},
        {"two at 96k: not offered", &askTwo, &r96, kIOReturnSuccess, kIOReturnBadArgument, false, 0,
         2, 48000},
        {"eight at 96k", &askEight, &r96, kIOReturnSuccess, kIOReturnSuccess, true, 4, 8, 96000},
        {"two without a rate", &askTwo, nullptr, kIOReturnSuccess, kIOReturnSuccess, true, 3, 2,
         96000},
        {"driver refuses", &askEight, &r96, kIOReturnUnsupported, kIOReturnUnsupported, true, 4, 2,
         96000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e->clearCalls();
        e->formatChangeResult = row.driverResult;
        EXPECT_EQ(s->requestFormatChange(row.format, row.rate), row.result);
        const std::vector<atest::Call> calls = e->calls();
        // This has to be an ASSERT, since calls[0] is read below and would be out of range if the
        // driver had not been asked.
        ASSERT_EQ(calls.size(), row.driverAsked ? 1u : 0u);
        if (row.driverAsked) {
            EXPECT_TRUE(calls[0].inGate);
            EXPECT_EQ(e->lastFormat.fDriverTag, row.tagSeen);
            EXPECT_EQ(e->lastRateGiven, row.rate != nullptr);
            if (row.rate) {
                EXPECT_EQ(e->lastRate.whole, row.rate->whole);
            }
        }
        // These two checks also run for refused rows, where format and rate must be those from
        // before the request.
        EXPECT_EQ(s->getFormat()->fNumChannels, row.channelsAfter);
        EXPECT_EQ(e->getSampleRate().whole, row.engineRateAfter);
    }
    s->release();
}

}  // namespace
