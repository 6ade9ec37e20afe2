/*
 * Shows the running firmware of the shown device and sends the loader's test command for the mode
 * picked in a combo box. The label is refreshed through readDevice() and updateContent(), while a
 * click goes through buttonClicked() to sendTestMode(). That looks the device up afresh, waits for
 * a firmware worker to run the command, and lets the worker's result decide whether a warning
 * appears.
 */
#include "DeviceTestComponent.h"

#include "ConsistencyCheck.h"
#include "FittedLabel.h"
#include "FWProgressBackgroundThread.h"
#include "FirmwareChecks.h"
#include "juce_YTARLookAndFeel.h"

using ytar::vesk::event_device;
using ytar::vesk::reference;
using Worker = FWProgressBackgroundThread;

DeviceTestComponent::DeviceTestComponent() {
    setName("Device Test");
    const juce::Font font(kTextHeight, juce::Font::plain);
    for (juce::Label* l : {&m_info, &m_runningInfo}) {
        l->setFont(font);
        addAndMakeVisible(l);
    }
    m_info.setJustificationType(juce::Justification::centred);
    m_runningInfo.setJustificationType(juce::Justification::topLeft);
    m_mode.setEditableText(false);
    m_mode.setJustificationType(juce::Justification::centred);
    // Ids start at 1 because a combo box uses 0 for no selection: id 1 is "test0", id 16 is
    // "test15".
    for (int id = 1; id <= kModes; ++id) m_mode.addItem("test" + juce::String(id - 1), id);
    m_mode.setSelectedId(1, juce::dontSendNotification);
    m_mode.addListener(this);
    addAndMakeVisible(m_mode);
    m_send.setButtonText("Set Test Mode ");
    m_send.addListener(this);
    addAndMakeVisible(m_send);
    lookAndFeelChanged();
}

DeviceTestComponent::~DeviceTestComponent() {
    leaveDevice();
    m_mode.removeListener(this);
    m_send.removeListener(this);
}

void DeviceTestComponent::readDevice() {
    CPL_CHECK_MESSAGE_THREAD();
    if (m_shown.guid == 0) return;
    const reference<event_device> device = mountedDevice();
    if (!device) return;
    // The fit starts again from the full height each time, so a short text after a long one
    // regains its size.
    cpl::setFittedText(m_runningInfo, "Running info: " + cpl::FirmwareIdentity::running(*device).text(", "),
                       kTextHeight);
}

void DeviceTestComponent::updateContent() { showRecorded(*this, m_info, m_runningInfo, "\n"); }

void DeviceTestComponent::buttonClicked(juce::Button* button) {
    CPL_CHECK_MESSAGE_THREAD();
    if (button == &m_send) sendTestMode();
}

// The loader may take up to its time-out to answer: the command runs on the
// worker, on the device of the click, while the progress window keeps the
// message thread going.
void DeviceTestComponent::sendTestMode() {
    const reference<event_device> device = mountedDevice();
    if (!device) return;
    // Undoes the offset of the ids: "test5" has id 6 and sends mode 5.
    const uint32_t mode = uint32_t(m_mode.getSelectedId() - 1);
    // The worker shows no box for a failed test, so without this one the failure would pass
    // unnoticed.
    if (!Worker::perform({Worker::kTest, {}, {}, 0, device, false, mode}).ok)
        cpl::showWarning(kBoxTitle, kNotSupported);
}

void DeviceTestComponent::lookAndFeelChanged() {
    const juce::Colour area = findColour(YTARLookAndFeel::DeviceTabArea);
    for (juce::Label* l : {&m_info, &m_runningInfo}) {
        l->setColour(juce::Label::backgroundColourId, area);
        l->setColour(juce::Label::textColourId, area.contrasting(1.0f));
    }
    m_info.setColour(juce::Label::outlineColourId, findColour(juce::TextEditor::backgroundColourId));
    repaint();
}

void DeviceTestComponent::resized() {
    const int w = getWidth();
    m_info.setBounds(30, 40, w - 60, 40);
    m_runningInfo.setBounds(30, 100, w - 60, 40);
    // Box, gap and button take 100 + 20 + 110 = 230 pixels, so starting 115 left of the middle
    // centres the row.
    m_mode.setBounds(w / 2 - 115, 160, 100, 24);
    m_send.setBounds(m_mode.getRight() + 20, m_mode.getY(), 110, 24);
}
