// The "Bus" tab of the bus panel: sample rate, sync source, clock master and
// operation mode of the bus shown, with the lock indicator. The library's
// thread copies what changed and asks for an update; the update puts the
// copies into the widgets on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BusPanel.h"
#include "LockStatusComponent.h"

class BusGeneralComponent : public juce::Component,
                            public juce::ComboBox::Listener,
                            public juce::ActionBroadcaster,
                            public juce::ActionListener,
                            public BusPanel {
public:
    BusGeneralComponent();
    ~BusGeneralComponent() override;

    void lookAndFeelChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    // A choice of the user goes to the bus, never straight to the widgets.
    void comboBoxChanged(juce::ComboBox* box) override;
    // "nickname changed": the master box takes the new nickname.
    void actionListenerCallback(const juce::String& message) override;
    void handleAsyncUpdate() override;

    void mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) override;
    void unmount() override;
    void update_rate_readonly() override;
    void update_sync_readonly() override;
    void update_master_readonly() override;
    void update_io_size_readonly() override;
    void update_op_mode_readonly() override;
    void update_nickname_readonly() override;
    void update_clock() override;
    void update_clock_caps() override;
    void update_sync() override;
    void update_sync_names() override;
    void update_sync_caps() override;
    void update_devicelist() override;
    // After the devices' own reports: a device renamed elsewhere gives its
    // new name to the master box.
    void update_devices() override;
    void update_master() override;
    void update_op_mode() override;

    juce::ComboBox& rateBox() { return m_rate; }
    juce::ComboBox& syncBox() { return m_sync; }
    juce::ComboBox& masterBox() { return m_master; }
    juce::ComboBox& opModeBox() { return m_opMode; }
    juce::Label& rateLabel() { return m_rateLabel; }
    juce::Label& syncLabel() { return m_syncLabel; }
    LockStatusComponent& lockStatus() { return m_lock; }

    static constexpr const char* kClientsOpen = "clients open";
    static constexpr const char* kClientsClosed = "clients closed";
    static constexpr const char* kNicknameChanged = "nickname changed";
    static constexpr const char* kReadOnlyTip =
        "This setting is disabled while there are open Audio Applications using the device.";
    static constexpr const char* kNoMasterTip = "When a Master is selected, hover here to see its bus id.";

private:
    // What the callbacks leave for the update step.
    enum Pending : uint32_t {
        kMounted = 0x1,
        kUnmounted = 0x2,
        kClock = 0x4,
        kClockCaps = 0x8,
        kSync = 0x10,
        kSyncNames = 0x20,
        kSyncCaps = 0x40,
        kDeviceList = 0x80,
        kMaster = 0x400,
        kOpMode = 0x800,
        kRateReadonly = 0x20000,
        kSyncReadonly = 0x40000,
        kMasterReadonly = 0x80000,
        kIoSizeReadonly = 0x100000,
        kOpModeReadonly = 0x200000,
        kNicknameReadonly = 0x400000,
    };

    // Under the global lock, with a bus held: copy what the tab shows of the
    // bus and note it for the update.
    void note(uint32_t bits);
    void copySettings();
    void copyDevices();
    void copyDeviceList();
    void copyFlags();
    void copyFlag(bool& copy, bool (ytar::vesk::bus_impl::*read)() const, uint32_t bit);
    // The update's steps, on the message thread under the global lock.
    bool take(uint32_t bit);
    void clearContent();
    void showDevices();
    void fillBox(juce::ComboBox& box, const juce::StringPairArray& names, int selected, bool hide);
    void showChoices(juce::ComboBox& box, bool hide);
    void showMaster();
    void showReadonly(juce::ComboBox& box, bool readonly, const char* what);
    juce::Label& labelOf(juce::ComboBox& box);
    // Runs a setter of the bus; a failure of the library is logged and the
    // box keeps the choice until the bus next reports.
    template <class Set>
    void change(const char* what, Set set);

    juce::ComboBox m_rate{"rate cb"};
    juce::Label m_rateLabel{{}, "Sample Rate:"};
    juce::ComboBox m_sync{"sync cb"};
    juce::Label m_syncLabel{{}, "Sync Source:"};
    juce::ComboBox m_master{"selected master device"};
    juce::Label m_masterLabel{{}, "Master:"};
    LockStatusComponent m_lock;
    juce::ComboBox m_opMode{"OpModeComboBox"};
    juce::Label m_opModeLabel{{}, "Operation Mode:"};
    std::unique_ptr<juce::Drawable> m_clockIcon;

    // Copies from the bus, under the global lock.
    int32_t m_opModeValue = 0;
    int32_t m_rateValue = 0;
    uint32_t m_rateCaps = 0;
    int32_t m_syncValue = 0;
    uint64_t m_masterGuid = 0;
    bool m_busEmpty = true;  // the bus lists no device
    struct {
        bool rate = false, sync = false, master = false, opMode = false, nickname = false;
    } m_readonly;
    const bool m_hideRates;
    const bool m_hideSyncs;
    uint32_t m_pending = 0;
    juce::StringPairArray m_syncNames{true};
    juce::StringPairArray m_rateNames{true};
    std::vector<uint64_t> m_masterGuids;
    std::vector<std::string> m_masterNames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BusGeneralComponent)
};
