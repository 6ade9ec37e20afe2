// IOAudioControl and IOAudioSelectorControl: which value changes reach the
// handler, what the control keeps, and that the handler runs on the gate.
#include "AudioTestSupport.h"

#include <IOKit/audio/IOAudioSelectorControl.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <thread>

// The handler's target: records each call.
class HandlerTarget : public OSObject {
    OSDeclareDefaultStructors(HandlerTarget)

public:
    // One handler call: the values as the control passed them, and whether the calling thread held
    // the work loop's gate at that moment.
    struct Change {
        SInt32 oldValue, newValue;
        bool inGate;
    };

    // Recovers the target by a checked cast, so a wrong or null target gives kIOReturnBadArgument
    // instead of a record. Otherwise it returns whatever the test stored in result, which is how a
    // test makes the handler refuse a change.
    static IOReturn handler(OSObject* target, IOAudioControl* control, SInt32 oldValue,
                            SInt32 newValue) {
        auto* self = OSDynamicCast(HandlerTarget, target);
        if (!self || !control) return kIOReturnBadArgument;
        IOAudioEngine* engine = control->getAudioEngine();
        // Has to be asked here, on the calling thread and during the call; a control attached to
        // no engine counts as not gated.
        const bool gated = engine && engine->getWorkLoop()->inGate();
        self->journal.add("handler");
        std::lock_guard<std::mutex> guard(self->lock);
        self->changes.push_back(Change{oldValue, newValue, gated});
        return self->result;
    }

    // Swaps the list out under the lock, so each call returns only the changes since the one
    // before.
    std::vector<Change> takeChanges() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Change> taken;
        taken.swap(changes);
        return taken;
    }

    std::mutex lock;
    std::vector<Change> changes;
    IOReturn result = kIOReturnSuccess;
    ktest::Journal journal;
};
// The metaclass defined here is what the OSDynamicCast in handler() checks against.
OSDefineMetaClassAndStructors(HandlerTarget, OSObject)

namespace {

constexpr UInt32 kClock = kIOAudioSelectorControlSubTypeClockSource;

class AudioControl : public atest::AudioFamilyTest {
protected:
    // The control starts at 12, which is none of the selections 0, 1 and 8, so the first valid
    // selection a test sets is a real change. It is added to the engine before the handler is set,
    // because the handler reaches the gate through the control's engine.
    void SetUp() override {
        AudioFamilyTest::SetUp();
        engine = activateEngine();
        selector = IOAudioSelectorControl::create(12, kIOAudioControlChannelIDAll,
                                                  kIOAudioControlChannelNameAll, 0, kClock,
                                                  kIOAudioControlUsageInput);
        ASSERT_NE(selector, nullptr);
        for (auto s :
             {std::make_pair(0, "AES 1"), std::make_pair(1, "ADAT"), std::make_pair(8, "Internal")})
            ASSERT_EQ(selector->addAvailableSelection(s.first, s.second), kIOReturnSuccess);
        ASSERT_EQ(engine->addDefaultAudioControl(selector), kIOReturnSuccess);
        target = new HandlerTarget;
        target->init();
        selector->setValueChangeHandler(HandlerTarget::handler, target);
    }
    // Drops the test's own references while the family's objects still exist, then lets the base
    // class take those down.
    void TearDown() override {
        OSSafeReleaseNULL(selector);
        OSSafeReleaseNULL(target);
        AudioFamilyTest::TearDown();
    }

    FakeEngine* engine = nullptr;
    IOAudioSelectorControl* selector = nullptr;
    HandlerTarget* target = nullptr;
};

TEST_F(AudioControl, SelectorIsWhatItWasCreatedAs) {
    EXPECT_EQ(selector->getType(), kIOAudioControlTypeSelector);
    EXPECT_EQ(selector->getSubType(), kClock);
    EXPECT_EQ(selector->getUsage(), kIOAudioControlUsageInput);
    EXPECT_EQ(selector->getChannelID(), 0u);
    EXPECT_STREQ(selector->getChannelName(), "All Channels");
    EXPECT_EQ(selector->getIntValue(), 12);  // need not be a selection
    EXPECT_EQ(selector->getNumSelections(), 3u);
    EXPECT_EQ(selector->getSelectionDescription(8), "Internal");
    // A value already in the list is refused and keeps its first description, as the last check
    // shows; a null description is refused too.
    EXPECT_EQ(selector->addAvailableSelection(1, "again"), kIOReturnError);
    EXPECT_EQ(selector->addAvailableSelection(2, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(selector->getSelectionDescription(1), "ADAT");
}

TEST_F(AudioControl, OnlyNewAcceptedValuesReachTheHandler) {
    struct Row {
        const char* name;
        SInt32 value;
        IOReturn handlerResult;
        IOReturn result;
        bool handlerCalled;
        SInt32 valueAfter;
    };
    // The rows run in order on one control, each starting from the value the row before left. The
    // first goes from 12 to 8. The refused change to 0 leaves 8 in place, so the last row can ask
    // for 0 again and still reach the handler.
    const Row rows[] = {
        {"a selection", 8, kIOReturnSuccess, kIOReturnSuccess, true, 8},
        {"the same again", 8, kIOReturnSuccess, kIOReturnSuccess, false, 8},
        {"no such selection", 5, kIOReturnSuccess, kIOReturnBadArgument, false, 8},
        {"handler refuses", 0, kIOReturnNotPermitted, kIOReturnNotPermitted, true, 8},
        {"handler accepts", 0, kIOReturnSuccess, kIOReturnSuccess, true, 0},
    };
    SInt32 previous = selector->getIntValue();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        target->result = row.handlerResult;
        EXPECT_EQ(selector->setValue(row.value), row.result);
        const auto changes = target->takeChanges();
        // Stops the test on a wrong count, so that changes[0] below is never read from an empty
        // list.
        ASSERT_EQ(changes.size(), row.handlerCalled ? 1u : 0u);
        if (row.handlerCalled) {
            EXPECT_EQ(changes[0].oldValue, previous);
            EXPECT_EQ(changes[0].newValue, row.value);
            // The test thread holds no gate of its own here, so the control must have closed it
            // around the call.
            EXPECT_TRUE(changes[0].inGate);
        }
        EXPECT_EQ(selector->getIntValue(), row.valueAfter);
        previous = selector->getIntValue();
    }
}

TEST_F(AudioControl, ValueObjectsMustBeNumbers) {
    OSNumber* one = OSNumber::withNumber(1, 32);
    // Text that reads as a number is still not an OSNumber: it is refused and the value stays 1.
    OSString* text = OSString::withCString("1");
    EXPECT_EQ(selector->setValue(one), kIOReturnSuccess);
    EXPECT_EQ(selector->getIntValue(), 1);
    EXPECT_EQ(selector->setValue(text), kIOReturnBadArgument);
    EXPECT_EQ(selector->setValue(static_cast<OSObject*>(nullptr)), kIOReturnBadArgument);
    EXPECT_EQ(selector->getIntValue(), 1);
    one->release();
    text->release();
}

// A change asked from another thread waits for whoever holds the gate.
TEST_F(AudioControl, HandlerRunsOnTheGateAfterItsHolder) {
    IOWorkLoop* loop = workLoop();
    atest::Latch held, release, setterStarted;
    std::thread holder([&] {
        loop->closeGate();
        held.open();
        release.wait();
        target->journal.add("holder done");
        loop->openGate();
    });
    // The gate must be taken before the setter thread exists, or the setter could get in first.
    held.wait();
    std::thread setter([&] {
        setterStarted.open();
        EXPECT_EQ(selector->setValue(8), kIOReturnSuccess);
    });
    // Shows only that the setter thread is running. The expected order holds whether or not it has
    // reached the gate by now, since the holder writes its journal entry before opening the gate.
    setterStarted.wait();
    release.open();
    holder.join();
    setter.join();
    EXPECT_EQ(target->journal.entries(), (std::vector<std::string>{"holder done", "handler"}));
    const auto changes = target->takeChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].inGate);
}

}  // namespace
