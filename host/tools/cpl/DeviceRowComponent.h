// One row of the device list: the device's picture, nickname, clock-master
// and lock marks. Every status change of its device goes to the event log
// and, until the row's blink ends, into its tooltip.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <utility>
#include <vector>

#include "DeviceFollower.h"

class DeviceListComponent;

class DeviceRowComponent : public juce::Component,
                           public juce::SettableTooltipClient,
                           public DeviceFollower,
                           public juce::ActionBroadcaster,
                           private juce::Timer {
public:
    DeviceRowComponent(DeviceListComponent& list, int row);
    ~DeviceRowComponent() override;

    // Message thread.
    void handleAsyncUpdate() override;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void setSelected(bool selected);
    // Whether the row's device is the bus's clock master, as the list knows.
    void setMaster(bool master);
    void setRow(int row) { m_row = row; }
    void setStatus(const juce::String& text, bool blink);

    // Library thread, or the attaching thread, under the global lock: they
    // record what changed and leave the widget to the update.
    void mount(ytar::vesk::reference<ytar::vesk::event_device> device) override;
    void unmount() override;
    void update_nickname() override;
    void update_locked() override;
    void update_rx() override;
    void update_tx() override;
    void update_rx_locked() override;
    void update_state() override;
    void update_user(ytar::vesk::DEVICE_NOTIFICATION) override {}

    // As of the last update (message thread).
    int getRow() const { return m_row; }
    uint64_t getGuid() const { return m_shown.guid; }
    const juce::String& getDeviceName() const { return m_shown.name; }
    bool isLocked() const { return m_shown.locked; }
    int getState() const { return m_shown.state; }
    bool hasDevice() const { return m_shown.device; }
    bool isSelected() const { return m_selected; }
    bool isMaster() const { return m_master; }
    int getBlink() const { return m_blink; }

    // The line under the heading of an input lock change: bit 9 first.
    static juce::String lockTableLine(uint32_t inputLocks);
    static constexpr const char* kSelectedTip = "Shift+Click to see event log.";

private:
    struct Shown {
        bool device = false;
        juce::String name;
        uint64_t guid = 0;
        bool locked = false;
        int state = ytar::vesk::DEVICE_STATE_REMOVED;
    };
    using Status = std::pair<juce::String, bool>;  // text, blink

    void timerCallback() override;
    void loadIcons();
    // Under the global lock: the values come from the device held, if any.
    void record(std::initializer_list<Status> lines = {});
    void drawPicture(juce::Graphics& g, juce::Drawable* picture, juce::Rectangle<float> area, float opacity);

    DeviceListComponent& m_list;
    int m_row;
    bool m_selected = false;
    bool m_master = false;
    int m_blink = 0;
    Shown m_shown;  // message thread
    // Written by the callbacks, taken by the update; under the global lock.
    Shown m_recorded;
    std::vector<Status> m_pending;

    std::unique_ptr<juce::Drawable> m_picture, m_lockedMark, m_unlockedMark, m_masterMark, m_warningMark,
        m_infoMark;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceRowComponent)
};
