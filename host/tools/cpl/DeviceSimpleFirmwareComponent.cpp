/*
 * Runs the one-button firmware update from what the tab has gathered beforehand. readDevice()
 * picks the target sector from the settings and lists the device's sectors, while
 * filenameComponentChanged() has the chosen file identified. upload() checks the file, the device,
 * the sector and the firmware fit in that order, and a failed check ends it before the worker is
 * called. The worker then does the flash work, and the device is reset on success. The details
 * labels are kept up to date even while hidden.
 */
#include "DeviceSimpleFirmwareComponent.h"

#include "ConsistencyCheck.h"
#include "FittedLabel.h"
#include "FWProgressBackgroundThread.h"
#include "appDefaults.h"
#include "juce_YTARLookAndFeel.h"

using ytar::vesk::event_device;
using ytar::vesk::reference;
using Worker = FWProgressBackgroundThread;
using cpl::showWarning;

namespace {

constexpr const char* kCannotUpdate = "\n\nThe utility cannot update your firmware application.";
constexpr const char* kReplacing = "Replacing firmware application: ";

juce::PropertySet& settings() { return *AppDefaults::getInstance()->getAppSettings(); }

}  // namespace

// The warning setting is read once, so a later change does not reach this tab. The sector read
// here is provisional: readDevice() chooses again for each device.
DeviceSimpleFirmwareComponent::DeviceSimpleFirmwareComponent()
    : m_allowLoadAfterWarning(settings().getBoolValue("allowLoadAfterWarning", false)),
      m_targetSector(settings().getValue("defaultFrmwSector", {})) {
    setName("Device Simple Firmware");
    const juce::Font font(kTextHeight, juce::Font::plain);
    for (juce::Label* l : labels()) {
        l->setFont(font);
        l->setJustificationType(juce::Justification::centredLeft);
        addAndMakeVisible(l);
    }
    m_info.setJustificationType(juce::Justification::centred);
    m_runningInfo.setJustificationType(juce::Justification::topLeft);
    m_fileInfo.setJustificationType(juce::Justification::topLeft);
    m_sectorNameLabel.setText(kReplacing + m_targetSector, juce::dontSendNotification);
    m_uploadChooser.setBrowseButtonText("browse");
    m_uploadChooser.addListener(this);
    addAndMakeVisible(m_uploadChooser);
    m_upload.setName("uploadButton");
    m_showDetails.setName("Show details button");
    for (juce::Button* b : {static_cast<juce::Button*>(&m_upload), static_cast<juce::Button*>(&m_showDetails)}) {
        b->addListener(this);
        addAndMakeVisible(b);
    }
    addChildComponent(m_details);
    // The group is added after the labels it frames and would cover them; at the back it is drawn
    // behind them.
    m_details.toBack();
    // Needed because the loop above made the detail labels visible.
    showDetails(false);
    lookAndFeelChanged();
}

DeviceSimpleFirmwareComponent::~DeviceSimpleFirmwareComponent() {
    leaveDevice();
    m_uploadChooser.removeListener(this);
    m_upload.removeListener(this);
    m_showDetails.removeListener(this);
}

// ---------------------------------------------------------------------------
// The device

void DeviceSimpleFirmwareComponent::readDevice() {
    CPL_CHECK_MESSAGE_THREAD();
    // Emptied before the early return, so no sectors of the previous device remain when none is
    // shown.
    m_sectors.clear();
    const reference<event_device> device = mountedDevice();
    // setShownDeviceGuid() refreshes m_shown before it calls this, so the GUID tested is that of
    // the newly chosen device.
    if (m_shown.guid == 0 || !device) return;
    const Identity running = Identity::running(*device);
    // The product's own sector over the default one.
    m_targetSector = settings().getValue(juce::String::formatted("frmwSector%04d", int(running.product)), {});
    // The key pads the product number to four digits, so product 7 is looked up as frmwSector0007;
    // an absent or empty entry falls back to the default.
    if (m_targetSector.isEmpty()) m_targetSector = settings().getValue("defaultFrmwSector", {});
    // An upload refuses an empty name; the settings should not leave one.
    CPL_CHECK(m_targetSector.isNotEmpty());
    m_sectorNameLabel.setText(kReplacing + m_targetSector, juce::dontSendNotification);
    cpl::setFittedText(m_runningInfo, "Running info: " + running.text("\n "), kTextHeight);
    m_sectors = sector_rec::of(*device);
}

// Leaves the running info of a shown device as readDevice() wrote it; without a device
// showRecorded() resets that label too.
void DeviceSimpleFirmwareComponent::updateContent() { showRecorded(*this, m_info, m_runningInfo, "\n"); }

// ---------------------------------------------------------------------------
// The file

void DeviceSimpleFirmwareComponent::filenameComponentChanged(juce::FilenameComponent*) {
    m_uploadFile = m_uploadChooser.getCurrentFile();
    const bool withDevice = bool(mountedDevice());
    // When no line comes back the label keeps its text. m_file is what upload() later compares
    // with the running firmware.
    if (const auto line = Identity::chosen(m_uploadFile, withDevice, m_file, "File info: file not selected", "\n "))
        m_fileInfo.setText(*line, juce::dontSendNotification);
}

// ---------------------------------------------------------------------------
// The buttons

void DeviceSimpleFirmwareComponent::buttonClicked(juce::Button* button) {
    CPL_CHECK_MESSAGE_THREAD();
    if (button == &m_upload) upload();
    else if (button == &m_showDetails) showDetails(m_showDetails.getToggleState());
}

void DeviceSimpleFirmwareComponent::showDetails(bool shown) {
    for (juce::Component* c : details()) c->setVisible(shown);
}

bool DeviceSimpleFirmwareComponent::targetPresent(const juce::String& target) const {
    // Nothing is sent for a name the settings left empty, whatever the
    // device holds.
    if (target.isEmpty()) {
        showWarning(kTitle, juce::String("No firmware application sector is set for this device.") + kCannotUpdate);
        return false;
    }
    // m_sectors is the list from the last readDevice(), and the match is exact, including case.
    for (const sector_rec& s : m_sectors)
        if (juce::String::fromUTF8(s.name.c_str()) == target) return true;
    showWarning(kTitle, "Sector not found: " + target + kCannotUpdate);
    return false;
}

void DeviceSimpleFirmwareComponent::upload() {
    // Covers both no choice yet and a file removed since it was chosen.
    if (!m_uploadFile.existsAsFile()) {
        showWarning(kTitle, "File not found.\n\nPlease choose a file to upload to flash.\n\n");
        return;
    }
    // The file, the sector and the device are the ones of this click: the
    // questions run modal loops in which the panel may show another device.
    const juce::File file = m_uploadFile;
    const juce::String target = m_targetSector;
    const reference<event_device> device = mountedDevice();
    // Without a device the upload ends silently; a missing sector has already shown its box.
    if (!device || !targetPresent(target)) return;
    const cpl::FirmwareFit fit = cpl::askFirmwareFit(m_file, Identity::running(*device), kTitle);
    if (fit == cpl::FirmwareFit::Refused) return;
    // A user who accepted the warnings still needs the setting; a fit that is neither refused nor
    // accepted goes on without it.
    if (fit == cpl::FirmwareFit::Accepted && !m_allowLoadAfterWarning) {
        showWarning(kTitle, "This utility does not allow upload after the previous warnings.\n\nUpload cancelled.");
        return;
    }
    // A loader without the replace capability refuses to create a name it
    // holds: the old sector goes first. The chain stops at its first
    // failure, and only a whole update restarts the device it ran on.
    const Worker::Result update =
        Worker::performUpdate(device, file.getFullPathName(), target, device->loader_capabilities() == 0);
    if (update.ok && update.device) cpl::resetFirmware(*update.device, kTitle);
}

// ---------------------------------------------------------------------------
// Look

void DeviceSimpleFirmwareComponent::lookAndFeelChanged() {
    // Colours set on a component do not follow a theme change, so they are set again here; the
    // constructor and broughtToFront() call this too. contrasting(1.0f) gives text that stands out
    // from the background.
    const juce::Colour area = findColour(YTARLookAndFeel::DeviceTabArea);
    for (juce::Label* l : labels()) {
        l->setColour(juce::Label::backgroundColourId, area);
        l->setColour(juce::Label::textColourId, area.contrasting(1.0f));
    }
    m_info.setColour(juce::Label::outlineColourId, findColour(juce::TextEditor::backgroundColourId));
    m_showDetails.setColour(juce::ToggleButton::textColourId, area.contrasting(1.0f));
    m_details.setColour(juce::GroupComponent::textColourId, area.contrasting(1.0f));
    repaint();
}

void DeviceSimpleFirmwareComponent::resized() {
    const int w = getWidth();
    m_instructions.setBounds(40, 10, w - 20, 24);
    m_info.setBounds(30, 40, w - 60, 40);
    m_uploadFileLabel.setBounds(10, 83, 112, 24);
    m_uploadChooser.setBounds(10, 110, w - 20, 24);
    m_upload.setBounds(280, 146, 90, 24);
    m_showDetails.setBounds(80, 146, 100, 24);
    // The group box spans y 173 to 301 and frames the three labels below, the last of which ends
    // at 296.
    m_details.setBounds(3, 173, w - 6, 128);
    m_sectorNameLabel.setBounds(20, 192, w - 40, 22);
    m_runningInfo.setBounds(20, 217, w - 40, 44);
    m_fileInfo.setBounds(20, 252, w - 40, 44);
}
