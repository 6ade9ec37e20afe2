// The control panel's application object: one running instance, the two
// settings stores, the main window and the event log.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "ApplicationInfo.h"

class MainCplWindow;

class VeskCplApplication : public juce::JUCEApplication, public juce::ActionListener {
public:
    VeskCplApplication();
    ~VeskCplApplication() override;

    const juce::String getApplicationName() override { return cpl::kApplicationName; }
    const juce::String getApplicationVersion() override { return cpl::kApplicationVersion; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void actionListenerCallback(const juce::String& message) override;

    MainCplWindow* getMainWindow() const { return m_mainWindow.get(); }
    juce::ApplicationProperties& getProperties() { return m_properties; }

    // Where the per-user store lives, under the machine root.
    static juce::PropertiesFile::Options userSettingsOptions();
    // The text saved under "mainWindowPos" for a window state text: the
    // position, then the fixed size.
    static juce::String savedWindowState(const juce::String& windowState);

private:
    void resizeMainWindow(int width, int height);
    // Every window of the panel off the screen, as the server sees it.
    void hideWindows();
    // One line in the event log for each settings file that could not be read.
    void logIgnoredSettingsFiles();

    juce::ApplicationProperties m_properties;
    std::unique_ptr<MainCplWindow> m_mainWindow;
};
