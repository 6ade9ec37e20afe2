/*
 * Ties the device list to the tabs: the selected row's GUID goes to the tabs, which then follow
 * that device on the shown bus. Changes of the device list and the list's selection message both
 * lead to handleAsyncUpdate(), which either refreshes the tabs or selects a first row. The
 * optional tabs are built once, from the settings, in the constructor. Messages from the general
 * tab go to the list and to the other tabs, and those registrations are undone by hand in the
 * destructor.
 */
#include "DeviceWindow.h"

#include "ConsistencyCheck.h"
#include "DeviceFirmwareComponent.h"
#include "DeviceGeneralComponent.h"
#include "DeviceSimpleFirmwareComponent.h"
#include "DeviceTestComponent.h"
#include "appDefaults.h"
#include "juce_YTARLookAndFeel.h"

namespace {
constexpr int kRowHeight = 60;
constexpr const char* kShowSimpleTab = "showSimpleTab";
constexpr const char* kShowAdvancedTab = "showAdvancedTab";
constexpr const char* kShowTestTab = "showTestTab";

// A setting that is absent counts as false, so an optional tab appears only when its setting is
// present and true.
bool setting(const char* name) { return AppDefaults::getInstance()->getAppSettings()->getBoolValue(name, false); }
}  // namespace

DeviceWindow::DeviceWindow() : m_general(new DeviceGeneralComponent()) {
    setName("Device Window");
    // The panel itself lets clicks through, while its child components still receive them.
    setInterceptsMouseClicks(false, true);
    addAndMakeVisible(m_tabs);
    m_tabs.setBounds(getLocalBounds());
    m_tabs.setTabBarDepth(35);
    m_tabs.setOutline(0);
    m_list.setRowHeight(kRowHeight);
    addAndMakeVisible(m_list);
    m_list.addActionListener(this);
    m_tabs.addTab("General", findColour(YTARLookAndFeel::DeviceTabArea), m_general, true);
    m_general->addActionListener(&m_list);
    if (setting(kShowSimpleTab)) {
        m_simpleFirmware = new DeviceSimpleFirmwareComponent();
        m_tabs.addTab("Firmware Loader", findColour(YTARLookAndFeel::DeviceTabArea), m_simpleFirmware, true);
        m_general->addActionListener(m_simpleFirmware);
    }
    if (setting(kShowAdvancedTab)) {
        m_firmware = new DeviceFirmwareComponent();
        m_tabs.addTab("Firmware Utils", findColour(YTARLookAndFeel::DeviceTabArea), m_firmware, true);
        m_general->addActionListener(m_firmware);
    }
    if (setting(kShowTestTab)) {
        m_test = new DeviceTestComponent();
        m_tabs.addTab("Test", findColour(YTARLookAndFeel::DeviceTabArea), m_test, true);
        m_general->addActionListener(m_test);
    }
    lookAndFeelChanged();
}

DeviceWindow::~DeviceWindow() {
    // Off the bus first; the list and the tabs then leave theirs as they go.
    leaveBus();
    // m_list is declared after m_tabs and so is destroyed before the general tab, which must not
    // hold it as a listener by then. The pages live until m_tabs goes, so their pointers are still
    // valid here.
    m_general->removeActionListener(&m_list);
    if (m_simpleFirmware) m_general->removeActionListener(m_simpleFirmware);
    if (m_firmware) m_general->removeActionListener(m_firmware);
    if (m_test) m_general->removeActionListener(m_test);
    m_list.removeActionListener(this);
}

void DeviceWindow::mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) {
    BusPanel::mount(bus);
    if (m_event_bus) m_list.show(m_event_bus);
}

void DeviceWindow::handleAsyncUpdate() {
    CPL_CHECK_MESSAGE_THREAD();
    BusPanel::handleAsyncUpdate();
    if (!shownBus()) return;
    if (m_list.getSelectedGuid() != 0) {
        updateShownDevice();
        return;
    }
    // The tabs are not updated on this pass; they follow when a kSelectedDeviceChanged message
    // leads back into this method.
    if (m_list.getNumRows() > 0) m_list.selectRow(0);
}

void DeviceWindow::updateShownDevice() {
    const uint64_t guid = m_list.getSelectedGuid();
    if (guid == 0) return;
    m_general->setShownDeviceGuid(guid, shownBus());
    // The setting is read again each time: a tab switched off since construction stays in the
    // panel but is no longer pointed at new selections, and one switched on since then has a null
    // pointer and is passed over.
    if (m_simpleFirmware && setting(kShowSimpleTab)) m_simpleFirmware->setShownDeviceGuid(guid, shownBus());
    if (m_firmware && setting(kShowAdvancedTab)) m_firmware->setShownDeviceGuid(guid, shownBus());
    if (m_test && setting(kShowTestTab)) m_test->setShownDeviceGuid(guid, shownBus());
}

void DeviceWindow::actionListenerCallback(const juce::String& message) {
    if (message == DeviceListComponent::kSelectedDeviceChanged) {
        handleAsyncUpdate();
        return;
    }
    // "mixer_name:NN...=NAME" renames the tabs whose page is "mixer NN".
    if (message.upToFirstOccurrenceOf(":", false, false) != "mixer_name") return;
    // Reads the two characters after the first colon: "03" gives 3, and the page looked for is
    // "mixer 3", without the leading zero.
    const int number = message.fromFirstOccurrenceOf(":", false, false).substring(0, 2).getIntValue();
    const juce::String name = message.fromLastOccurrenceOf("=", false, false);
    const juce::String page = juce::String::formatted("mixer %1d", number);
    for (int i = 0; i < m_tabs.getNumTabs(); ++i)
        if (m_tabs.getTabContentComponent(i)->getName() == page) m_tabs.setTabName(i, name);
}

void DeviceWindow::lookAndFeelChanged() {
    const juce::Colour area = findColour(YTARLookAndFeel::DeviceTabArea);
    // Each tab keeps the colour it was added with, so a new scheme has to be written to them one
    // by one.
    for (int i = 0; i < m_tabs.getNumTabs(); ++i) m_tabs.setTabBackgroundColour(i, area);
}

void DeviceWindow::resized() {
    // The tabs take all but 202 pixels of the width, which leaves the list a constant 194: in a
    // panel 1000 wide the tabs get 798 and the list 1000 - 798 - 8.
    m_tabs.setBounds(2, 61, getWidth() - 202, getHeight() - 94);
    m_list.setBounds(m_tabs.getRight() + 7, 100, getWidth() - m_tabs.getWidth() - 8, getHeight() - 130);
}
