// The list of the shown bus's devices, one row component per device, in the
// bus's order (by GUID). Announces "selected device changed" to the device
// panel whenever the selection or the device set may have changed.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

#include "BusPanel.h"

class DeviceRowComponent;

class DeviceListComponent : public juce::ListBox,
                            public juce::ListBoxModel,
                            public juce::ActionBroadcaster,
                            public juce::ActionListener,
                            public BusPanel {
public:
    DeviceListComponent();
    ~DeviceListComponent() override;

    // Message thread.
    void actionListenerCallback(const juce::String& message) override;
    void handleAsyncUpdate() override;
    int getNumRows() override;
    void paintListBoxItem(int, juce::Graphics&, int, int, bool) override {}
    juce::Component* refreshComponentForRow(int row, bool isSelected, juce::Component* existing) override;
    void selectedRowsChanged(int row) override;
    void mouseUp(const juce::MouseEvent& event) override;
    // 0 when no row is selected or the selected row names no device.
    uint64_t getSelectedGuid() const;
    DeviceRowComponent* getRow(int row) const;

    // Library thread, or the attaching thread, under the global lock.
    void mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) override;
    void update_master() override;
    void update_devicelist() override;

    static constexpr const char* kSelectedDeviceChanged = "selected device changed";
    static constexpr const char* kNicknameChanged = "nickname changed";
    static constexpr const char* kUpdateRx = "update rx";
    static constexpr const char* kUpdateTx = "update tx";
    static constexpr const char* kUpdateChannels = "update channels";

private:
    // The row of this GUID in the mounted bus's order, or -1. Under the
    // global lock.
    int rowOf(uint64_t guid) const;

    std::atomic<int> m_rowCount{0};
    uint64_t m_master = 0;  // the bus's clock master; under the global lock
    // The device the user chose, kept across changes of the device set,
    // which move rows.
    uint64_t m_chosen = 0;  // message thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceListComponent)
};
