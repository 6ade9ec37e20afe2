/*
 * Lists the flash sectors of the device shown and runs uploads, deletions, downloads and resets on
 * it. readDevice fills the table, a selected row puts its name into the text field, and upload and
 * deletion act on that field, not on the row. Choosing a file records its identity, which is held
 * against the running firmware before a large file is written. The transfers go through the
 * worker, and after an upload or a deletion the sectors are read again.
 */
#include "DeviceFirmwareComponent.h"

#include "ConsistencyCheck.h"
#include "FittedLabel.h"
#include "FWProgressBackgroundThread.h"
#include "juce_YTARLookAndFeel.h"

using ytar::vesk::event_device;
using ytar::vesk::reference;
using Worker = FWProgressBackgroundThread;
using cpl::askOkCancel;
using cpl::showWarning;

namespace {

constexpr const char* kRedboot = "redboot";
constexpr const char* kRedbootConfig = "redboot config";
constexpr const char* kFisDirectory = "fis directory";
constexpr const char* kNoName = "Please select a sector or enter a sector name.\n\n";
constexpr int kMinRows = 6;

juce::String hex(uint32_t value) { return juce::String::formatted("0x%08X", value); }

}  // namespace

DeviceFirmwareComponent::DeviceFirmwareComponent() {
    setName("Device Firmware Utils");
    const juce::Font font(kTextHeight, juce::Font::plain);
    for (juce::Label* l : labels()) {
        l->setFont(font);
        l->setJustificationType(juce::Justification::centredLeft);
        addAndMakeVisible(l);
    }
    m_runningInfo.setJustificationType(juce::Justification::topLeft);
    m_fileInfo.setJustificationType(juce::Justification::topLeft);
    m_uploadChooser.setBrowseButtonText("browse");
    m_uploadChooser.addListener(this);
    addAndMakeVisible(m_uploadChooser);
    m_sectorName.setMultiLine(false);
    m_sectorName.setReturnKeyStartsNewLine(false);
    m_sectorName.setScrollbarsShown(false);
    m_sectorName.setCaretVisible(true);
    m_sectorName.setPopupMenuEnabled(true);
    // Limits what the user can enter to 16 characters out of letters, digits and the space.
    m_sectorName.setInputRestrictions(16, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789");
    m_sectorName.addListener(this);
    addAndMakeVisible(m_sectorName);
    for (juce::Button* b : buttons()) {
        b->addListener(this);
        addAndMakeVisible(b);
    }
    m_upload.setName("uploadButton");
    m_read.setName("readDeviceButton");
    m_reset.setName("resetDeviceButton");
    m_delete.setName("deleteSectorButton");
    m_download.setName("downloadButton");

    m_table.setOutlineThickness(1);
    m_table.setHeaderHeight(20);
    m_table.setRowHeight(20);
    juce::TableHeaderComponent& header = m_table.getHeader();
    constexpr int kNameFlags = 15, kNumberFlags = 13;
    // The column ids 1 to 5 are the ones paintCell switches on, so the two must change together.
    header.addColumn("Name", 1, 138, 120, -1, kNameFlags);
    header.addColumn("Flash Addr", 2, 80, 60, -1, kNumberFlags);
    header.addColumn("Memory Addr", 3, 80, 60, -1, kNumberFlags);
    header.addColumn("Length", 4, 80, 60, -1, kNumberFlags);
    header.addColumn("Entry Point", 5, 80, 60, -1, kNumberFlags);
    addAndMakeVisible(m_table);
    lookAndFeelChanged();
}

DeviceFirmwareComponent::~DeviceFirmwareComponent() {
    leaveDevice();
    m_uploadChooser.removeListener(this);
    m_sectorName.removeListener(this);
    for (juce::Button* b : buttons())
        b->removeListener(this);
}

// ---------------------------------------------------------------------------
// The device

void DeviceFirmwareComponent::readDevice() {
    CPL_CHECK_MESSAGE_THREAD();
    // The old rows go first, so that no return below leaves the sectors of another device on
    // display.
    m_sectors.clear();
    m_rowCount = 0;
    m_table.updateContent();
    // With no device shown the table stays at zero rows. A device that is shown but not mounted
    // gets past this line and ends up with the blank minimum rows.
    if (m_shown.guid == 0) return;
    if (const reference<event_device> device = mountedDevice()) {
        m_running = Identity::running(*device);
        cpl::setFittedText(m_runningInfo, "Running info: " + m_running.text(", "), kTextHeight);
        m_sectors = sector_rec::of(*device);
        m_rowCount = int(m_sectors.size());
    }
    // m_rowCount may exceed the number of sectors: 4 sectors give 6 rows, the last two blank, so
    // every use of a row number has to check it against m_sectors. With 9 sectors there are 9
    // rows, and the name column shrinks from 138 to its minimum of 120.
    if (m_rowCount < kMinRows) m_rowCount = kMinRows;
    else if (m_rowCount > kMinRows) m_table.getHeader().setColumnWidth(1, 120);
    m_table.updateContent();
    m_table.deselectAllRows();
    // A name left over from the previous reading could belong to a sector that is gone, so the
    // next upload or deletion needs a fresh choice.
    m_sectorName.clear();
}

void DeviceFirmwareComponent::updateContent() {
    // Does not read the flash: when this returns true, the sector list stays as readDevice last
    // left it.
    if (!showRecorded(*this, m_info, m_runningInfo, ",  ")) {
        m_sectorName.clear();
        m_sectors.clear();
        m_rowCount = 0;
        m_table.updateContent();
    }
    m_sectorName.repaint();
}

// ---------------------------------------------------------------------------
// The table

void DeviceFirmwareComponent::paintRowBackground(juce::Graphics& g, int row, int, int, bool selected) {
    g.fillAll(row % 2 != 0 ? juce::Colours::gainsboro : juce::Colours::silver);
    if (selected) g.fillAll(juce::Colours::white);
}

void DeviceFirmwareComponent::paintCell(juce::Graphics& g, int row, int column, int width, int height, bool) {
    // Padding rows have no sector behind them. They skip the text but still get the separator line
    // below, so the column lines run through the blank rows too.
    if (row >= 0 && size_t(row) < m_sectors.size()) {
        const sector_rec& s = m_sectors[size_t(row)];
        juce::String text;
        switch (column) {
            case 1: text = juce::String::fromUTF8(s.name.c_str()); break;
            case 2: text = hex(s.flashAddress); break;
            case 3: text = hex(s.memoryAddress); break;
            case 4: text = hex(s.length); break;
            case 5: text = hex(s.entryPoint); break;
            default: break;
        }
        g.setColour(juce::Colours::black);
        g.drawFittedText(text, 2, 0, width - 4, height, juce::Justification::centredLeft, 1, 0.7f);
    }
    g.setColour(juce::Colours::black.withAlpha(0.2f));
    g.fillRect(width - 1, 0, 1, height);
}

// Ignores case. The boot sector is not among these names, because it may be selected and
// overwritten; deleteSector refuses it separately.
bool DeviceFirmwareComponent::protectedName(const juce::String& name) {
    return name.equalsIgnoreCase(kRedbootConfig) || name.equalsIgnoreCase(kFisDirectory);
}

void DeviceFirmwareComponent::selectedRowsChanged(int row) {
    // Also covers -1 for no selection and clicks on padding rows; in both cases the name field
    // keeps its text.
    if (row < 0 || size_t(row) >= m_sectors.size()) return;
    const juce::String name = juce::String::fromUTF8(m_sectors[size_t(row)].name.c_str());
    if (protectedName(name)) m_sectorName.clear();
    else m_sectorName.setText(name, false);
}

// ---------------------------------------------------------------------------
// The file

void DeviceFirmwareComponent::filenameComponentChanged(juce::FilenameComponent*) {
    m_uploadFile = m_uploadChooser.getCurrentFile();
    const bool withDevice = bool(mountedDevice());
    // m_file is the identity that confirmCompatibility later passes to the fit question. When no
    // line comes back, the label keeps its text.
    if (const auto line = Identity::chosen(m_uploadFile, withDevice, m_file, "File info: n/a", ", "))
        m_fileInfo.setText(*line, juce::dontSendNotification);
}

// ---------------------------------------------------------------------------
// The buttons

void DeviceFirmwareComponent::buttonClicked(juce::Button* button) {
    CPL_CHECK_MESSAGE_THREAD();
    if (button == &m_read) readDevice();
    else if (button == &m_reset) reset();
    else if (button == &m_upload) upload();
    else if (button == &m_download) download();
    else if (button == &m_delete) deleteSector();
}

void DeviceFirmwareComponent::reset() {
    if (const reference<event_device> device = mountedDevice()) cpl::resetFirmware(*device, "Reset Device");
}

bool DeviceFirmwareComponent::confirmCompatibility(const juce::File& file, const Identity& running) const {
    // A file of exactly kCheckedFileSize or less passes without a question. For a larger one the
    // user is asked, and any answer but Refused lets the upload go on.
    return file.getSize() <= kCheckedFileSize || cpl::askFirmwareFit(m_file, running, kUploadTitle) != cpl::FirmwareFit::Refused;
}

// Works through refusals first, then questions, then the write: file, name, reserved names,
// device, overwrite question, fit question. Nothing reaches the device before the last answer is
// given.
void DeviceFirmwareComponent::upload() {
    m_sectorFound = false;
    if (!m_uploadFile.existsAsFile()) {
        showWarning(kUploadTitle, "File not found.\n\nPlease choose a file to upload to flash.\n\n");
        return;
    }
    // The sector, the file and the device are the ones of this click: the
    // confirmations run modal loops in which the selection may move.
    const juce::String name = m_sectorName.getText();
    const juce::File file = m_uploadFile;
    const reference<event_device> device = mountedDevice();
    if (name.isEmpty()) {
        showWarning(kUploadTitle, kNoName);
        return;
    }
    if (name.equalsIgnoreCase(kRedbootConfig)) {
        showWarning(kUploadTitle, "Overwriting of Redboot config area not allowed.");
        return;
    }
    if (name.equalsIgnoreCase(kFisDirectory)) {
        showWarning(kUploadTitle, "Overwriting of FIS directory not allowed.");
        return;
    }
    const bool redboot = name.equalsIgnoreCase(kRedboot);
    // Without a device an ordinary name ends here silently. For the boot sector the warning is
    // still shown, and the second device test below stops the upload.
    if (!redboot && !device) return;
    for (const sector_rec& s : m_sectors)
        if (juce::String::fromUTF8(s.name.c_str()) == name) m_sectorFound = true;
    // The local copy keeps this click's answer for deleteFirst, even if the member is reset while
    // a box is open.
    const bool found = m_sectorFound;
    if (redboot) {
        if (!askOkCancel(kUploadTitle,
                     "Confirm overwriting the boot sector with a new (ROM-able) RedBoot image.\n\n"
                     "Using an incorrect file here will make your device inoperable."))
            return;
    } else if (found && !askOkCancel(kUploadTitle, "Confirm overwriting sector: " + name)) {
        return;
    }
    if (!device) return;
    // The running identity is taken afresh from the device, not from m_running, which dates from
    // the last readDevice.
    if (!confirmCompatibility(file, Identity::running(*device))) return;
    // A loader without the replace capability refuses to create a name it
    // holds: the old sector goes first.
    const bool deleteFirst = found && device->loader_capabilities() == 0;
    Worker::performUpdate(device, file.getFullPathName(), name, deleteFirst);
    // Read again whatever the outcome, since even a failed update may have changed the flash. This
    // also clears the name field, so a second click on upload asks for a name instead of repeating
    // the write.
    readDevice();
}

void DeviceFirmwareComponent::deleteSector() {
    const juce::String name = m_sectorName.getText();
    const reference<event_device> device = mountedDevice();
    if (name.isEmpty()) {
        showWarning(kUploadTitle, kNoName);
        return;
    }
    // Tested apart from the other reserved names because its message points to the upload, which
    // can replace this sector.
    if (name.equalsIgnoreCase(kRedboot)) {
        showWarning(kUploadTitle,
             "Deletion of this sector is prohibited.\n\nIf you want to replace the RedBoot flash sector file, use "
             "the\nupload feature and provide a (ROM-able) RedBoot image.");
        return;
    }
    if (protectedName(name)) {
        showWarning(kDeleteTitle, "Deletion of this sector is prohibited.");
        return;
    }
    // The question comes before the device test, so with no device mounted it is still asked, and
    // confirming it does nothing.
    if (!askOkCancel(kDeleteTitle, "Confirm deleting sector: " + name + "\n\n") || !device) return;
    Worker::perform({Worker::kDelete, {}, name, 0, device, false});
    readDevice();
}

void DeviceFirmwareComponent::download() {
    juce::FileChooser chooser("Save Entire flash to local file...", juce::File::getCurrentWorkingDirectory(), "*.bin");
    // A cancelled dialog downloads nothing: the file chosen last time was
    // not confirmed for this download.
    if (!chooser.browseForFileToSave(true)) return;
    const juce::File target = chooser.getResult();
    m_downloadFile = target.getFullPathName();
    // The dialog starts in the current directory, so the next download opens in the folder chosen
    // now. The setting holds for the whole process and is changed even if no device is there to
    // download from.
    target.getParentDirectory().setAsCurrentWorkingDirectory();
    const reference<event_device> device = mountedDevice();
    if (device) Worker::perform({Worker::kDownload, m_downloadFile, {}, 0, device, false});
}

// ---------------------------------------------------------------------------
// Look

void DeviceFirmwareComponent::lookAndFeelChanged() {
    const juce::Colour area = findColour(YTARLookAndFeel::DeviceTabArea);
    for (juce::Label* l : labels()) {
        l->setColour(juce::Label::backgroundColourId, area);
        l->setColour(juce::Label::textColourId, area.contrasting(1.0f));
    }
    m_sectorName.setTextToShowWhenEmpty("(enter a sector name)", area);
    repaint();
}

void DeviceFirmwareComponent::resized() {
    const int w = getWidth();
    m_runningInfo.setBounds(10, 10, w - 20, 24);
    m_uploadFileLabel.setBounds(10, 35, 112, 24);
    // Starts at 123 and ends 30 pixels before the right edge, as 123 + (w - 153) = w - 30.
    m_uploadChooser.setBounds(123, 35, w - 153, 24);
    m_fileInfo.setBounds(10, 63, w - 20, 24);
    m_sectorNameLabel.setBounds(10, 88, 190, 24);
    m_sectorName.setBounds(200, 88, 165, 24);
    m_upload.setBounds(376, 88, 90, 24);
    m_read.setBounds(10, 123, 90, 24);
    m_reset.setBounds(110, 123, 90, 24);
    m_delete.setBounds(212, 123, 152, 24);
    m_download.setBounds(376, 123, 90, 24);
    m_info.setBounds(10, 149, w - 20, 24);
    // The table takes all that is left below the info line: at 500 by 400 it sits at (8, 173) and
    // measures 484 by 219.
    m_table.setBounds(getLocalBounds().withTrimmedTop(173).reduced(8, 0).withTrimmedBottom(8));
    lookAndFeelChanged();
}
