// The lock indicator of the bus tab: whether the clock master device, and so
// the system clock, is locked. It listens to the master device.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

#include "DeviceFollower.h"
#include "ytar_vesk_pal.h"

class LockStatusComponent : public juce::Component,
                            public juce::SettableTooltipClient,
                            public DeviceFollower {
public:
    LockStatusComponent();
    ~LockStatusComponent() override;

    // Device callbacks: on the library's thread, or on any thread under the
    // global lock.
    void mount(ytar::vesk::reference<ytar::vesk::event_device> device) override;
    void unmount() override;
    // Copies the master's lock and asks the message thread to show it.
    void update_locked() override;

    // Leaves the device it follows and follows the bus's current master.
    // Any thread; takes the global lock.
    void attachToMaster(const ytar::vesk::reference<ytar::vesk::event_bus>& bus);

    // The tooltip and picture follow the lock. Message thread.
    void handleAsyncUpdate() override;
    void paint(juce::Graphics& g) override;
    void resized() override {}
    void lookAndFeelChanged() override { repaint(); }

    bool isShowingDevice() const { return m_device; }
    bool isLocked() const { return m_locked; }

    static constexpr const char* kNotLockedTip =
        "The system is not locked because the master device is not locked. Verify that the Sync Source is valid.";

private:
    std::atomic<bool> m_device{false};  // a master device is followed
    std::atomic<bool> m_locked{false};
    std::unique_ptr<juce::Drawable> m_warning;
    std::unique_ptr<juce::Drawable> m_unlocked;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LockStatusComponent)
};
