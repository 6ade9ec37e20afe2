#include "DeviceListComponent.h"

#include "ConsistencyCheck.h"
#include "DeviceRowComponent.h"
#include "EventLogWindow.h"

using ytar::vesk::event_bus;
using ytar::vesk::event_device;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

DeviceListComponent::DeviceListComponent() : juce::ListBox("dev list", nullptr) {
    setModel(this);
    setMultipleSelectionEnabled(false);
    setOpaque(false);
    setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
}

DeviceListComponent::~DeviceListComponent() {
    leaveBus();
    // The rows go now, while the list they refer to is whole.
    setModel(nullptr);
}

void DeviceListComponent::mount(reference<event_bus> bus) {
    BusPanel::mount(bus);
    if (!m_event_bus) return;
    // A bus that has just been mounted sends no change for what it already holds, so both values
    // are fetched here.
    update_devicelist();
    update_master();
}

void DeviceListComponent::update_devicelist() {
    if (!m_event_bus) return;
    // Stored for getNumRows(), which the list box calls on the message thread without the global
    // lock.
    m_rowCount = int(m_event_bus->size());
    triggerAsyncUpdate();
}

void DeviceListComponent::update_master() {
    if (!m_event_bus) return;
    m_master = m_event_bus->master();
    triggerAsyncUpdate();
}

int DeviceListComponent::rowOf(uint64_t guid) const {
    if (!m_event_bus || guid == 0) return -1;
    int row = 0;
    for (const reference<event_device>& d : *m_event_bus) {
        if (d && d->guid() == guid) return row;
        ++row;
    }
    return -1;
}

void DeviceListComponent::handleAsyncUpdate() {
    CPL_CHECK_MESSAGE_THREAD();
    BusPanel::handleAsyncUpdate();
    sendActionMessage(kSelectedDeviceChanged);
    try {
        int chosenRow = -1;
        {
            global_guard lock;
            // If B is chosen in row 1 and a device with a lower GUID joins, B is found in row 2
            // and selected there. A chosen device that has left gives -1 and the selection is not
            // forced.
            chosenRow = rowOf(m_chosen);
        }
        updateContent();
        // The chosen device stays selected where the change moved it.
        if (chosenRow >= 0 && chosenRow != getSelectedRow()) selectRow(chosenRow);
        repaint();
    } catch (const ytar::exception::base&) {
        juce::Logger::outputDebugString("device list exception: updateContent");
    }
}

int DeviceListComponent::getNumRows() {
    return m_rowCount;
}

DeviceRowComponent* DeviceListComponent::getRow(int row) const {
    return dynamic_cast<DeviceRowComponent*>(getComponentForRowNumber(row));
}

juce::Component* DeviceListComponent::refreshComponentForRow(int row, bool isSelected, juce::Component* existing) {
    CPL_CHECK_MESSAGE_THREAD();
    auto* rowComponent = dynamic_cast<DeviceRowComponent*>(existing);
    reference<event_device> device;
    bool master = false;
    {
        global_guard lock;
        if (m_event_bus && row >= 0 && size_t(row) < m_event_bus->size()) device = (*m_event_bus)[size_t(row)];
        master = device && device->guid() == m_master;
    }
    // The framework refreshes rows on every scroll and selection, and the
    // update on every change of the bus: a row that still shows its device
    // is kept, with its listener and history.
    if (rowComponent && device && rowComponent->followedDevice().get() == device.get()) {
        rowComponent->setRow(row);
        rowComponent->setSelected(isSelected);
        rowComponent->setMaster(master);
        return rowComponent;
    }
    if (rowComponent) rowComponent->removeActionListener(this);
    delete existing;
    if (!device) return nullptr;
    rowComponent = new DeviceRowComponent(*this, row);
    rowComponent->setSelected(isSelected);
    rowComponent->setMaster(master);
    rowComponent->follow(device);
    rowComponent->addActionListener(this);
    return rowComponent;
}

void DeviceListComponent::selectedRowsChanged(int) {
    const uint64_t selected = getSelectedGuid();
    // Losing the selection does not clear the choice, so a device that leaves and returns is
    // selected again.
    if (selected != 0) m_chosen = selected;
    sendActionMessage(kSelectedDeviceChanged);
}

uint64_t DeviceListComponent::getSelectedGuid() const {
    const int row = getSelectedRow();
    global_guard lock;
    if (row < 0 || !m_event_bus || size_t(row) >= m_event_bus->size()) return 0;
    const reference<event_device>& device = (*m_event_bus)[size_t(row)];
    return device ? device->guid() : 0;
}

void DeviceListComponent::actionListenerCallback(const juce::String& message) {
    if (message == kNicknameChanged) updateContent();
    else if (message == kUpdateRx) sendActionMessage(kUpdateChannels);
}

void DeviceListComponent::mouseUp(const juce::MouseEvent& event) {
    if (event.mouseWasClicked() && event.mods.isShiftDown()) EventLogWindow::getInstance()->showWindow(true);
}
