// The "Firmware Utils" tab of the device panel: the shown device's flash
// images, the identity of its running firmware and of a chosen file, and the
// service operations on its flash (upload into a sector, delete a sector,
// download the whole flash, reset), each run by the firmware worker behind
// its modal progress window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <vector>

#include "DeviceTabFollower.h"
#include "FirmwareChecks.h"

class DeviceFirmwareComponent : public juce::Component,
                                public juce::TableListBoxModel,
                                public juce::TextEditor::Listener,
                                public juce::Button::Listener,
                                public juce::FilenameComponentListener,
                                public DeviceTabFollower {
public:
    using sector_rec = cpl::FirmwareSector;
    using Identity = cpl::FirmwareIdentity;

    DeviceFirmwareComponent();
    ~DeviceFirmwareComponent() override;

    // Message thread.
    void readDevice() override;
    void updateContent() override;
    void buttonClicked(juce::Button* button) override;
    void filenameComponentChanged(juce::FilenameComponent* chooser) override;
    void lookAndFeelChanged() override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    int getNumRows() override { return m_rowCount; }
    void paintRowBackground(juce::Graphics& g, int row, int width, int height, bool selected) override;
    void paintCell(juce::Graphics& g, int row, int column, int width, int height, bool selected) override;
    // Picking a row is how the user names the sector to upload into or to
    // delete: the name editor follows the selection, and only it.
    void selectedRowsChanged(int lastRowSelected) override;

    const std::vector<sector_rec>& sectors() const { return m_sectors; }
    const Identity& fileIdentity() const { return m_file; }
    juce::TextEditor& sectorNameEditor() { return m_sectorName; }
    juce::TableListBox& table() { return m_table; }
    juce::FilenameComponent& uploadChooser() { return m_uploadChooser; }
    juce::Label& runningLabel() { return m_runningInfo; }
    juce::Label& fileLabel() { return m_fileInfo; }
    juce::Label& infoLabel() { return m_info; }
    juce::Button& uploadButton() { return m_upload; }
    juce::Button& deleteButton() { return m_delete; }
    juce::Button& resetButton() { return m_reset; }
    juce::Button& readButton() { return m_read; }

    static constexpr int64_t kCheckedFileSize = 0x20000;  // larger files have their identity checked
    static constexpr const char* kUploadTitle = "File Upload";
    static constexpr const char* kDeleteTitle = "Delete Sector";

private:
    void upload();
    void deleteSector();
    void download();
    void reset();
    // False when the user turned down a large file's identity; true for a
    // file of kCheckedFileSize bytes or less.
    bool confirmCompatibility(const juce::File& file, const Identity& running) const;
    static bool protectedName(const juce::String& name);
    std::array<juce::Button*, 5> buttons() { return {&m_upload, &m_read, &m_reset, &m_delete, &m_download}; }
    std::array<juce::Label*, 5> labels() {
        return {&m_runningInfo, &m_uploadFileLabel, &m_fileInfo, &m_sectorNameLabel, &m_info};
    }

    juce::Label m_runningInfo{"runningVersionInfoLabel", "Current running firmware version: n/a"};
    juce::Label m_uploadFileLabel{"uploadFileLabel", "Local upload file:"};
    juce::FilenameComponent m_uploadChooser{"uploadfile", {}, true, false, false, "*.bin", {},
                                            "(choose a file for upload to flash)"};
    juce::Label m_fileInfo{"fileVersionInfoLabel", "File info: n/a"};
    juce::Label m_sectorNameLabel{"sectorNameLabel", "Create/Replace Sector name:"};
    juce::TextEditor m_sectorName{"sectorName"};
    juce::TextButton m_upload{"upload"};
    juce::TextButton m_read{"read device"};
    juce::TextButton m_reset{"reset device"};
    juce::TextButton m_delete{"delete selected sector"};
    juce::TextButton m_download{"download all"};
    juce::Label m_info{"infoLabel", {}};
    juce::TableListBox m_table{"firmware files", this};

    int m_rowCount = 0;
    Identity m_file;
    Identity m_running;
    bool m_sectorFound = false;
    juce::String m_downloadFile;
    juce::File m_uploadFile;
    std::vector<sector_rec> m_sectors;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceFirmwareComponent)
};
