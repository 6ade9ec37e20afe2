// IOAudioEngine: run-state changes and their hooks on the gate, what a
// start resets, user clients, streams, the base erase and default controls.
#include "AudioTestSupport.h"

#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <IOKit/audio/IOAudioSelectorControl.h>
#include <kern/clock.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSSet.h>

#include <algorithm>
#include <functional>

namespace {

using atest::Call;

// Keeps just the names, so a step table can list the expected hooks without ranges or gate flags.
std::vector<std::string> hooksOf(const std::vector<Call>& calls) {
    std::vector<std::string> names;
    for (const Call& c : calls) names.push_back(c.what);
    return names;
}

// The address of a static byte serves as a task handle that is not null; nothing in these tests
// reads through it.
task_t someTask() {
    static char task;
    return reinterpret_cast<task_t>(&task);
}

// Opens through the overload with or without properties. The caller owns the returned reference
// and gives it up with closeClient() or release(). The result is null if the open failed or gave
// another class, so tests that depend on it check it.
IOAudioEngineUserClient* openClient(IOAudioEngine* engine, OSDictionary* properties = nullptr) {
    IOUserClient* client = nullptr;
    const IOReturn result = properties
                                ? engine->newUserClient(someTask(), nullptr, 0, properties, &client)
                                : engine->newUserClient(someTask(), nullptr, 0, &client);
    EXPECT_EQ(result, kIOReturnSuccess);
    return OSDynamicCast(IOAudioEngineUserClient, client);
}

// Closing comes first, while the reference from openClient() still keeps the client alive.
void closeClient(IOAudioEngineUserClient* client) {
    client->clientClose();
    client->release();
}

class AudioEngine : public atest::AudioFamilyTest {};

TEST_F(AudioEngine, RunStateChangesCallEachHookOnceOnTheGate) {
    FakeEngine* e = activateEngine();
    const std::function<IOReturn()> start = [&] { return e->startAudioEngine(); };
    const std::function<IOReturn()> stop = [&] { return e->stopAudioEngine(); };
    const std::function<IOReturn()> pause = [&] { return e->pauseAudioEngine(); };
    const std::function<IOReturn()> resume = [&] { return e->resumeAudioEngine(); };
    struct Step {
        const char* name;
        std::function<IOReturn()> op;
        IOAudioEngineState state;
        std::vector<std::string> hooks;
    };
    // The steps share one engine, so each expected state depends on all the steps above it.
    // Pausing runs the driver's stop hook and resuming its start hook. A request that does not
    // apply in the current state still returns success but changes nothing: a start while paused
    // leaves the engine paused, and only a resume or a stop gets it out.
    const Step steps[] = {
        {"start", start, kIOAudioEngineRunning, {"start"}},
        {"start again", start, kIOAudioEngineRunning, {}},
        {"pause", pause, kIOAudioEnginePaused, {"stop"}},
        {"pause again", pause, kIOAudioEnginePaused, {}},
        {"start while paused", start, kIOAudioEnginePaused, {}},
        {"resume", resume, kIOAudioEngineRunning, {"start"}},
        {"resume again", resume, kIOAudioEngineRunning, {}},
        {"stop", stop, kIOAudioEngineStopped, {"stop"}},
        {"stop again", stop, kIOAudioEngineStopped, {}},
        {"resume while stopped", resume, kIOAudioEngineStopped, {}},
        {"pause while stopped", pause, kIOAudioEngineStopped, {}},
        {"start after stop", start, kIOAudioEngineRunning, {"start"}},
        {"pause before stop", pause, kIOAudioEnginePaused, {"stop"}},
        {"stop while paused", stop, kIOAudioEngineStopped, {}},  // its hook ran at the pause
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Forgets the hooks of earlier steps, so that an empty list means this step called none.
        e->clearCalls();
        EXPECT_EQ(step.op(), kIOReturnSuccess);
        EXPECT_EQ(e->getState(), step.state);
        const std::vector<Call> calls = e->calls();
        EXPECT_EQ(hooksOf(calls), step.hooks);
        for (const Call& c : calls) EXPECT_TRUE(c.inGate) << c;  // the test thread holds no gate
    }
}

TEST_F(AudioEngine, EachRunStartsWithClearBuffersAndNoTimeStamp) {
    FakeEngine* e = activateEngine();
    // The buffers get values other than zero, and a time stamp is taken below, so that the checks
    // after the start can tell a reset from a state that was clear all along.
    std::fill(e->mixBuffer.begin(), e->mixBuffer.end(), 1.0f);
    std::fill(e->inputHardware.begin(), e->inputHardware.end(), 2.0f);
    // A driver's record in place of an output sample buffer: size 0, never cleared.
    std::vector<unsigned char> record(64, 0x5A);
    e->output->setSampleBuffer(record.data(), 0);
    e->takeTimeStamp(true);
    const UInt32 generation = e->getRunGeneration();

    ASSERT_EQ(e->startAudioEngine(), kIOReturnSuccess);
    EXPECT_TRUE(
        std::all_of(e->mixBuffer.begin(), e->mixBuffer.end(), [](float f) { return f == 0; }));
    EXPECT_TRUE(std::all_of(e->inputHardware.begin(), e->inputHardware.end(),
                            [](float f) { return f == 0; }));
    EXPECT_TRUE(
        std::all_of(record.begin(), record.end(), [](unsigned char b) { return b == 0x5A; }));
    // False means that this run has no time stamp yet; the one taken before the start no longer
    // counts.
    EXPECT_FALSE(e->getLoopCountAndTimeStamp(nullptr, nullptr));
    EXPECT_EQ(e->getRunGeneration(), generation + 1);

    AbsoluteTime t = 1234;
    UInt32 loops = 99;
    // With false the loop count stays at 0, and the time passed in is stored unchanged.
    e->takeTimeStamp(false, &t);
    EXPECT_TRUE(e->getLoopCountAndTimeStamp(&loops, &t));
    EXPECT_EQ(loops, 0u);
    EXPECT_EQ(t, 1234u);
    AbsoluteTime before, after;
    clock_get_uptime(&before);
    // The defaults count a loop, taking it from 0 to 1, and read the clock; the two readings
    // around the call bound the time it may store.
    e->takeTimeStamp();
    clock_get_uptime(&after);
    EXPECT_TRUE(e->getLoopCountAndTimeStamp(&loops, &t));
    EXPECT_EQ(loops, 1u);
    EXPECT_GE(t, before);  // no time given: now
    EXPECT_LE(t, after);

    // A resume is a new run as well.
    std::fill(e->mixBuffer.begin(), e->mixBuffer.end(), 1.0f);
    ASSERT_EQ(e->pauseAudioEngine(), kIOReturnSuccess);
    ASSERT_EQ(e->resumeAudioEngine(), kIOReturnSuccess);
    EXPECT_EQ(e->mixBuffer[0], 0.0f);
    EXPECT_FALSE(e->getLoopCountAndTimeStamp(nullptr, nullptr));
    // The start and the resume each add one to the generation; the pause between them adds none.
    EXPECT_EQ(e->getRunGeneration(), generation + 2);
}

TEST_F(AudioEngine, ConfigurationChangesNest) {
    FakeEngine* e = activateEngine();
    // If this call took the depth to -1, the two begins and one complete below would bring it to
    // 0, and the change would seem finished while one begin was still open.
    e->completeConfigurationChange();  // unmatched: ignored
    EXPECT_FALSE(e->isConfigurationChanging());
    e->beginConfigurationChange();
    e->beginConfigurationChange();
    e->completeConfigurationChange();
    EXPECT_TRUE(e->isConfigurationChanging());
    e->completeConfigurationChange();
    EXPECT_FALSE(e->isConfigurationChanging());
}

// The engine runs while at least one client is started. Each client counts once, however often it
// is started or stopped.
TEST_F(AudioEngine, StartedUserClientsKeepTheEngineRunning) {
    FakeEngine* e = activateEngine();
    IOAudioEngineUserClient* a = openClient(e);
    IOAudioEngineUserClient* b = openClient(e);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getAudioEngine(), e);
    EXPECT_EQ(a->getProvider(), e);

    struct Step {
        const char* name;
        IOAudioEngineUserClient* client;
        bool start;
        IOAudioEngineState state;
        unsigned int active;
        std::vector<std::string> hooks;
    };
    // The repeated calls matter most. If a's second start counted, the total would be 3 and b's
    // stop could not bring it to 0; if a's second stop counted, the engine would stop under b,
    // which is still started.
    const Step steps[] = {
        {"a starts", a, true, kIOAudioEngineRunning, 1, {"start"}},
        {"b starts", b, true, kIOAudioEngineRunning, 2, {}},
        {"a starts again", a, true, kIOAudioEngineRunning, 2, {}},
        {"a stops", a, false, kIOAudioEngineRunning, 1, {}},
        {"a stops again", a, false, kIOAudioEngineRunning, 1, {}},
        {"b stops", b, false, kIOAudioEngineStopped, 0, {"stop"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        e->clearCalls();
        EXPECT_EQ(step.start ? step.client->startClient() : step.client->stopClient(),
                  kIOReturnSuccess);
        EXPECT_EQ(e->getState(), step.state);
        EXPECT_EQ(e->getNumActiveUserClients(), step.active);
        EXPECT_EQ(hooksOf(e->calls()), step.hooks);
    }

    // A paused engine stays paused for a new client; closing the last
    // client stops it.
    ASSERT_EQ(a->startClient(), kIOReturnSuccess);
    ASSERT_EQ(e->pauseAudioEngine(), kIOReturnSuccess);
    // The start succeeds and b becomes active, although the engine does not run until the resume.
    EXPECT_EQ(b->startClient(), kIOReturnSuccess);
    EXPECT_EQ(e->getState(), kIOAudioEnginePaused);
    ASSERT_EQ(e->resumeAudioEngine(), kIOReturnSuccess);
    // Closing a started client also stops it: the active count goes from 2 to 1 here, and to 0
    // when b closes.
    closeClient(a);
    EXPECT_EQ(e->getState(), kIOAudioEngineRunning);
    closeClient(b);
    EXPECT_EQ(e->getState(), kIOAudioEngineStopped);
    EXPECT_EQ(e->getNumActiveUserClients(), 0u);
}

// The client is never told to stop or close, so giving up its last reference has to take it off
// the engine's active count.
TEST_F(AudioEngine, ReleasingAStartedClientStopsIt) {
    FakeEngine* e = activateEngine();
    IOAudioEngineUserClient* a = openClient(e);
    ASSERT_EQ(a->startClient(), kIOReturnSuccess);
    a->detach(e);  // as a connection that went away without closing
    a->release();
    EXPECT_EQ(e->getState(), kIOAudioEngineStopped);
    EXPECT_EQ(e->getNumActiveUserClients(), 0u);
}

TEST_F(AudioEngine, UserClientTakesThePropertiesItIsOpenedWith) {
    FakeEngine* e = activateEngine();
    OSDictionary* properties = OSDictionary::withCapacity(1);
    OSNumber* n = OSNumber::withNumber(7, 32);
    properties->setObject("Answer", n);
    // The dictionary holds its own reference to the number, so the test can drop this one at once.
    n->release();
    IOAudioEngineUserClient* a = openClient(e, properties);
    // Released before the lookup, so the value found below must be held by the client itself.
    properties->release();
    ASSERT_NE(a, nullptr);
    const OSNumber* got = OSDynamicCast(OSNumber, a->getProperty("Answer"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->unsigned32BitValue(), 7u);
    closeClient(a);
}

// Makes an input stream tied to this engine but not yet added to it. The one format sets its
// channel count, and passing the same rate as lowest and highest offers 48000 Hz alone. The caller
// owns the reference.
IOAudioStream* streamWith(IOAudioEngine* engine, UInt32 startChannel, UInt32 channels) {
    auto* s = new IOAudioStream;
    EXPECT_TRUE(s->initWithAudioEngine(engine, kIOAudioStreamDirectionInput, startChannel));
    const IOAudioSampleRate rate{48000, 0};
    const IOAudioStreamFormat format = atest::floatFormat(channels);
    s->addAvailableFormat(&format, &rate, &rate);
    return s;
}

TEST_F(AudioEngine, StreamsAttachAndDetachingTerminatesThem) {
    FakeEngine* e = activateEngine();  // its streams: output and input, 2 channels from channel 1
    EXPECT_EQ(e->output->getProvider(), e);
    EXPECT_EQ(e->getAudioStreams(kIOAudioStreamDirectionOutput)->getCount(), 1u);
    EXPECT_EQ(e->getAudioStreams(kIOAudioStreamDirectionInput)->getCount(), 1u);

    auto* other = new FakeEngine;
    ASSERT_TRUE(other->initWithConfig({}));
    // The stream is tied to the other engine when it is initialized, so this engine must refuse it
    // although the stream itself is valid.
    IOAudioStream* foreign = streamWith(other, 1, 2);
    EXPECT_EQ(e->addAudioStream(foreign), kIOReturnBadArgument);
    EXPECT_EQ(e->addAudioStream(nullptr), kIOReturnBadArgument);
    foreign->release();
    other->release();

    // Channel numbers follow the starting channels, not the order added.
    IOAudioStream* late = streamWith(e, 20, 4);
    IOAudioStream* early = streamWith(e, 5, 6);
    ASSERT_EQ(e->addAudioStream(late), kIOReturnSuccess);
    ASSERT_EQ(e->addAudioStream(early), kIOReturnSuccess);
    e->updateChannelNumbers();
    EXPECT_EQ(e->input->getStartingChannelNumber(), 1u);
    EXPECT_EQ(early->getStartingChannelNumber(), 3u);
    EXPECT_EQ(late->getStartingChannelNumber(), 9u);

    IOAudioStream* output = e->output;
    // Detaching drops the engine's references; this one keeps the stream alive for the checks that
    // follow.
    output->retain();
    e->detachAudioStreams();
    EXPECT_EQ(e->getAudioStreams(kIOAudioStreamDirectionOutput)->getCount(), 0u);
    EXPECT_EQ(e->getAudioStreams(kIOAudioStreamDirectionInput)->getCount(), 0u);
    EXPECT_TRUE(output->isInactive());
    EXPECT_TRUE(late->isInactive());
    // The streams are inactive as soon as they are detached, but termination finishes later on its
    // own, so the provider is checked only once the services are quiet.
    ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
    EXPECT_EQ(output->getProvider(), nullptr);
    output->release();
    late->release();
    early->release();
}

TEST_F(AudioEngine, BaseEraseStaysWithinTheStreamsBuffers) {
    atest::FakeEngineConfig config;
    // A short buffer lets the erase below run past the end with small numbers.
    config.framesPerBuffer = 8;
    FakeEngine* e = activateEngine(config);
    std::fill(e->mixBuffer.begin(), e->mixBuffer.end(), 1.0f);
    std::fill(e->outputHardware.begin(), e->outputHardware.end(), 1.0f);
    const IOAudioStreamFormat* format = e->output->getFormat();
    // Frames 6 to 10 of an 8-frame buffer: only 6 and 7 exist.
    EXPECT_EQ(e->IOAudioEngine::eraseOutputSamples(e->mixBuffer.data(), e->outputHardware.data(), 6,
                                                   5, format, e->output),
              kIOReturnSuccess);
    for (size_t i = 0; i < e->mixBuffer.size(); ++i) {
        // With 2 channels, frame 6 starts at sample 12, so samples 12 to 15 are cleared in both
        // buffers and 0 to 11 keep their 1.0.
        const float expected = i >= 12 ? 0.0f : 1.0f;
        EXPECT_EQ(e->mixBuffer[i], expected) << i;
        EXPECT_EQ(e->outputHardware[i], expected) << i;
    }
    // A sample buffer of size 0 is not the family's to clear.
    std::vector<float> record(16, 3.0f);
    e->output->setSampleBuffer(record.data(), 0);
    // The range covers all 8 frames and the pointer is valid, so only the size of 0 set on the
    // stream can keep the record from being cleared.
    e->IOAudioEngine::eraseOutputSamples(e->mixBuffer.data(), record.data(), 0, 8, format,
                                         e->output);
    EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](float f) { return f == 3.0f; }));
}

// The engine holds a reference of its own to each control it has been given, and the control
// points back to the engine only while it is held.
TEST_F(AudioEngine, DefaultControlsAreHeldUntilRemovedOrTheEngineStops) {
    FakeEngine* e = activateEngine();
    IOAudioSelectorControl* control =
        IOAudioSelectorControl::create(0, kIOAudioControlChannelIDAll);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(e->addDefaultAudioControl(nullptr), kIOReturnBadArgument);
    ASSERT_EQ(e->addDefaultAudioControl(control), kIOReturnSuccess);
    // The second add succeeds without counting twice: one removal clears the control's engine, and
    // the next removal finds nothing.
    ASSERT_EQ(e->addDefaultAudioControl(control), kIOReturnSuccess);  // once only
    EXPECT_EQ(control->getAudioEngine(), e);
    EXPECT_EQ(e->removeDefaultAudioControl(control), kIOReturnSuccess);
    EXPECT_EQ(control->getAudioEngine(), nullptr);
    EXPECT_EQ(e->removeDefaultAudioControl(control), kIOReturnNotFound);

    // Added again, so that this time the engine's stop has to let go of the control rather than an
    // explicit removal.
    ASSERT_EQ(e->addDefaultAudioControl(control), kIOReturnSuccess);
    fDevice->deactivateAllAudioEngines();  // the engine's stop
    // Deactivation ends asynchronously, so the control's link to the engine is checked only after
    // the wait.
    ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
    EXPECT_EQ(control->getAudioEngine(), nullptr);
    control->release();  // the last reference: the engine dropped its own
}

}  // namespace
