// The "Firmware Loader" tab of the device panel: the one-button firmware
// update. The user chooses a file; the tab checks that the device holds the
// sector the settings name, warns when the file does not fit the running
// firmware, then uploads it, replaces the sector and resets the device, each
// flash step run by the firmware worker behind its modal progress window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <vector>

#include "DeviceTabFollower.h"
#include "FirmwareChecks.h"

class DeviceSimpleFirmwareComponent : public juce::Component,
                                      public juce::Button::Listener,
                                      public juce::FilenameComponentListener,
                                      public DeviceTabFollower {
public:
    using sector_rec = cpl::FirmwareSector;
    using Identity = cpl::FirmwareIdentity;

    DeviceSimpleFirmwareComponent();
    ~DeviceSimpleFirmwareComponent() override;

    // Message thread.
    void readDevice() override;
    void updateContent() override;
    void buttonClicked(juce::Button* button) override;
    void filenameComponentChanged(juce::FilenameComponent* chooser) override;
    void lookAndFeelChanged() override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    const juce::String& targetSector() const { return m_targetSector; }
    const std::vector<sector_rec>& sectors() const { return m_sectors; }
    const Identity& fileIdentity() const { return m_file; }
    juce::FilenameComponent& uploadChooser() { return m_uploadChooser; }
    juce::Button& uploadButton() { return m_upload; }
    juce::Button& detailsToggle() { return m_showDetails; }
    juce::Label& infoLabel() { return m_info; }
    juce::Label& sectorLabel() { return m_sectorNameLabel; }
    juce::Label& runningLabel() { return m_runningInfo; }
    juce::Label& fileLabel() { return m_fileInfo; }

    static constexpr const char* kTitle = "File Upload";

private:
    void upload();
    // False, with the box that says why, when the device holds no sector of
    // the target's name.
    bool targetPresent(const juce::String& target) const;
    void showDetails(bool shown);
    std::array<juce::Component*, 4> details() {
        return {&m_details, &m_sectorNameLabel, &m_runningInfo, &m_fileInfo};
    }
    std::array<juce::Label*, 6> labels() {
        return {&m_instructions, &m_info, &m_uploadFileLabel, &m_sectorNameLabel, &m_runningInfo, &m_fileInfo};
    }

    juce::Label m_instructions{"instrLabel", "Choose a local firmware application file, then click Upload."};
    juce::Label m_info{"infoLabel", {}};
    juce::Label m_uploadFileLabel{"uploadFileLabel", "Local upload file:"};
    juce::FilenameComponent m_uploadChooser{"uploadfile", {}, true, false, false, "*.bin", {},
                                            "(choose a file for upload to flash)"};
    juce::TextButton m_upload{"upload"};
    juce::ToggleButton m_showDetails{"Show details"};
    juce::GroupComponent m_details{"detailsGroup", "Details"};
    juce::Label m_sectorNameLabel{"sectorNameLabel", {}};
    juce::Label m_runningInfo{"runningVersionInfoLabel", "Current running firmware version: n/a"};
    juce::Label m_fileInfo{"fileVersionInfoLabel", "File info: file not selected."};

    Identity m_file;
    const bool m_allowLoadAfterWarning;
    juce::File m_uploadFile;
    juce::String m_targetSector;
    std::vector<sector_rec> m_sectors;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceSimpleFirmwareComponent)
};
