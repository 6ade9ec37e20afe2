#include "DeviceGeneralComponent.h"

#include <cmath>

#include "ConsistencyCheck.h"
#include "VeskGuid.h"
#include "DeviceListComponent.h"
#include "DeviceValues.h"
#include "EventLogger.h"
#include "FittedLabel.h"
#include "appDefaults.h"
#include "juce_YTARLookAndFeel.h"

using ytar::vesk::event_bus;
using ytar::vesk::event_device;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

namespace {

// Read once, by the constructor: a changed setting shows only in a component built afterwards.
bool showMeasuredSetting() {
    return AppDefaults::getInstance()->getAppSettings()->getBoolValue("showMeasuredSampleRate", false);
}

constexpr const char* kLowResources =
    "Warning: The device is reporting low resources.\n\n"
    "This can occur when video devices, hard disks, "
    "etc. have already allocated the bus resources.\n\n";

}  // namespace

DeviceGeneralComponent::DeviceGeneralComponent() : m_showMeasured(showMeasuredSetting()) {
    setName("Device General");
    m_descriptionCaption.setJustificationType(juce::Justification::centred);
    m_description.setMultiLine(true, true);
    m_description.setReadOnly(true);
    m_nickname.setJustificationType(juce::Justification::centred);
    // Single and double clicks both open the editor. The third flag discards the edit when focus
    // is lost, so clicking elsewhere never renames the device.
    m_nickname.setEditable(true, true, true);
    m_nickname.addListener(this);
    m_nicknameCaption.setJustificationType(juce::Justification::centredRight);
    m_status.setJustificationType(juce::Justification::centred);
    m_statusCaption.setJustificationType(juce::Justification::centredRight);
    m_warning.setVisible(false);
    m_rate.setJustificationType(juce::Justification::centred);
    m_rateCaption.setText(m_showMeasured ? "Measured Sampling Rate:" : "Device clock:", juce::dontSendNotification);
    m_rateCaption.setJustificationType(juce::Justification::centredRight);
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &m_descriptionCaption, &m_description, &m_nickname, &m_nicknameCaption, &m_status, &m_statusCaption,
             &m_rate, &m_rateCaption})
        addAndMakeVisible(c);
    // Added without being made visible, because updateContent() shows the warning only in state 2.
    addChildComponent(m_warning);
    lookAndFeelChanged();
}

DeviceGeneralComponent::~DeviceGeneralComponent() {
    // Must come first, and in this class: callbacks from the library's thread may still write
    // m_recorded, and once this destructor is done the overrides no longer exist.
    leaveDevice();
    m_nickname.removeListener(this);
}

void DeviceGeneralComponent::setShownDeviceGuid(uint64_t guid, const reference<event_bus>& bus) {
    CPL_CHECK_MESSAGE_THREAD();
    m_shownGuid = guid;
    // Stays empty when there is no bus, and follow() then gets no device. The lookup needs the
    // global lock because the library's thread can change the bus.
    reference<event_device> device;
    {
        global_guard lock;
        if (bus) device = bus->find(guid);
    }
    follow(device);
}

// Expects the caller to hold the global lock. Without a device only the flag is cleared: the other
// values go stale, which is harmless because updateContent() returns before reading them.
void DeviceGeneralComponent::record() {
    if (m_event_device) {
        const cpl::DeviceValues v = cpl::DeviceValues::of(*m_event_device);
        m_recorded.device = true;
        m_recorded.nickname = v.nickname;
        m_recorded.state = int(v.state);
        m_recorded.rate = int(v.rate);
        m_recorded.locked = v.locked;
    } else {
        m_recorded.device = false;
    }
    triggerAsyncUpdate();
}

void DeviceGeneralComponent::mount(reference<event_device> device) {
    device_listener::mount(device);
    if (!m_event_device) return;
    m_recorded.description = ytar::vesk::device::type(m_event_device->product_id());
    update_nickname();
}

void DeviceGeneralComponent::unmount() {
    // Detaches before record(), which looks at m_event_device to decide whether the tab goes
    // blank.
    device_listener::unmount();
    record();
}

void DeviceGeneralComponent::update_nickname() {
    record();
    sendActionMessage(DeviceListComponent::kNicknameChanged);
}

void DeviceGeneralComponent::update_state() { record(); }
void DeviceGeneralComponent::update_clock() { record(); }
void DeviceGeneralComponent::update_locked() { record(); }

void DeviceGeneralComponent::handleAsyncUpdate() {
    CPL_CHECK_MESSAGE_THREAD();
    {
        global_guard lock;
        // One copy under the lock gives a consistent set of values, and the slower widget work can
        // then run without holding up the library's thread.
        m_shown = m_recorded;
    }
    updateContent();
}

juce::String DeviceGeneralComponent::stateText(int state) {
    using namespace ytar::vesk;
    switch (state) {
        case DEVICE_STATE_ACTIVE: return "normal";
        case DEVICE_STATE_NO_BUS_RESOURCES: return "could not allocate bus resources";
        case DEVICE_STATE_NOT_OWNED:
        case DEVICE_STATE_OWNED_ELSEWHERE: return "locked by another host computer";
        case DEVICE_STATE_DISABLED: return "disabled";
        case DEVICE_STATE_REMOVED: return "removed";
        default: return "Unknown error.";
    }
}

void DeviceGeneralComponent::updateContent() {
    CPL_CHECK_MESSAGE_THREAD();
    const auto quiet = juce::dontSendNotification;
    if (!m_shown.device) {
        for (juce::Label* l : {&m_nickname, &m_rate, &m_status, &m_warning}) l->setText({}, quiet);
        m_description.setText({}, false);
        m_warning.setColour(juce::Label::outlineColourId, findColour(YTARLookAndFeel::DeviceTabArea));
        setEnabled(false);
        return;
    }
    setEnabled(true);
    m_description.setText(m_shown.description, false);
    cpl::setFittedText(m_nickname, m_shown.nickname, kTextHeight);
    if (m_showMeasured)
        m_rate.setText(m_shown.rate != 0 ? juce::String::formatted("%i Hz", m_shown.rate) : juce::String(), quiet);
    else
        m_rate.setText(m_shown.locked ? "Locked" : "Not locked", quiet);
    cpl::setFittedText(m_status, stateText(m_shown.state), kTextHeight);
    if (m_shown.state == ytar::vesk::DEVICE_STATE_NO_BUS_RESOURCES) {
        m_warning.setFont(juce::Font(12.0f, juce::Font::plain));
        m_warning.setText(kLowResources, quiet);
        m_warning.setVisible(true);
        EventLogger::logMessage(m_shown.nickname + "  Device reported low resources.");
    } else {
        m_warning.setText({}, quiet);
        m_warning.setVisible(false);
    }
}

int DeviceGeneralComponent::statusWidth() {
    // As wide as the longest status, so that none is cut or squeezed; never
    // narrower than the box of the rate above it.
    const juce::Font font = getLookAndFeel().getLabelFont(m_status).withHeight(kTextHeight);
    float widest = 0.0f;
    for (int state : {0, 1, 2, 3, 5, 7}) widest = juce::jmax(widest, font.getStringWidthFloat(stateText(state)));
    const juce::BorderSize<int> border = getLookAndFeel().getLabelBorderSize(m_status);
    return juce::jmax(80, int(std::ceil(widest)) + border.getLeftAndRight() + 2);
}

juce::String DeviceGeneralComponent::cutNickname(const juce::String& text) {
    // Cuts by characters first, then drops whole characters until the bytes fit. Forty two-byte
    // characters pass the first cut with 80 bytes and lose nine, leaving 31 characters in 62
    // bytes.
    juce::String cut = text.substring(0, kMaxNickname);
    while (cut.getNumBytesAsUTF8() > size_t(kMaxNickname)) cut = cut.dropLastCharacters(1);
    return cut;
}

void DeviceGeneralComponent::labelTextChanged(juce::Label* label) {
    if (label == &m_nickname) setNewNickname();
}

void DeviceGeneralComponent::setNewNickname() {
    CPL_CHECK_MESSAGE_THREAD();
    const reference<event_device> device = followedDevice();
    bool mounted = false;
    {
        global_guard lock;
        mounted = m_event_device.get() != nullptr;
    }
    if (!device || !mounted) return;
    const juce::String text = m_nickname.getText().trim();
    const juce::String name = cutNickname(text);
    if (name != text) cpl::setFittedText(m_nickname, name, kTextHeight);
    if (name.isEmpty() || name == m_shown.nickname) {
        cpl::setFittedText(m_nickname, m_shown.nickname, kTextHeight);
        return;
    }
    // The name is the device's only once the driver and the device took it.
    try {
        device->nickname(name.toStdString());
    } catch (const ytar::exception::base& e) {
        cpl::setFittedText(m_nickname, m_shown.nickname, kTextHeight);
        const juce::String why = "The device could not be renamed: " + juce::String(e.m_message);
        EventLogger::logMessage(m_shown.nickname + " : " + why);
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, "Nickname", why);
        return;
    }
    m_shown.nickname = name;
    {
        global_guard lock;
        m_recorded.nickname = name;
    }
    sendActionMessage(DeviceListComponent::kNicknameChanged);
}

void DeviceGeneralComponent::actionListenerCallback(const juce::String& message) {
    if (message == "clients open") {
        m_nickname.setEnabled(false);
        m_nickname.setTooltip(kClientsOpenTip);
    } else if (message == "clients closed") {
        m_nickname.setEnabled(true);
        m_nickname.setTooltip({});
    }
}

void DeviceGeneralComponent::resized() {
    m_description.setBounds(120, 25, 300, 48);
    m_descriptionCaption.setBounds(20, 25, 100, 48);
    m_nickname.setBounds(120, 90, 300, 24);
    m_nicknameCaption.setBounds(10, 90, 100, 24);
    m_rate.setBounds(225, 130, 80, 24);
    m_rateCaption.setBounds(20, 130, 195, 24);
    m_status.setBounds(225, 160, statusWidth(), 24);
    m_statusCaption.setBounds(20, 160, 195, 24);
    m_warning.setBounds(10, 190, getWidth() - 20, getHeight() - 200);
}

void DeviceGeneralComponent::lookAndFeelChanged() {
    const juce::Colour area = findColour(YTARLookAndFeel::DeviceTabArea);
    const juce::Colour text = area.contrasting(1.0f);
    const juce::Colour box = findColour(YTARLookAndFeel::TextboxBackground);
    const juce::Colour editor = getLookAndFeel().findColour(juce::TextEditor::backgroundColourId);
    m_description.setColour(juce::TextEditor::backgroundColourId, area);
    m_description.setColour(juce::TextEditor::textColourId, text);
    m_description.setColour(juce::TextEditor::outlineColourId, editor);
    // The text colour set above applies to text inserted later; text already in the editor has to
    // be recoloured explicitly.
    m_description.applyColourToAllText(text);
    for (juce::Label* caption : {&m_descriptionCaption, &m_nicknameCaption, &m_rateCaption, &m_statusCaption,
                                 &m_warning}) {
        caption->setColour(juce::Label::backgroundColourId, area);
        caption->setColour(juce::Label::textColourId, text);
    }
    for (juce::Label* value : {&m_rate, &m_status}) {
        value->setColour(juce::Label::backgroundColourId, area);
        value->setColour(juce::Label::textColourId, text);
        value->setColour(juce::Label::outlineColourId, editor);
    }
    m_nickname.setColour(juce::Label::backgroundColourId, box);
    m_nickname.setColour(juce::Label::textColourId, box.contrasting(1.0f));
    m_nickname.setColour(juce::Label::outlineColourId, editor);
}
