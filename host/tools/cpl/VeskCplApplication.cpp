#include "VeskCplApplication.h"

#include "ContentComp.h"
#include "EventLogWindow.h"
#include "EventLogger.h"
#include "MainCplWindow.h"
#include "SettingsFileCheck.h"
#include "appDefaults.h"

#include <platform/user/MachineDisk.h>

VeskCplApplication::VeskCplApplication() = default;

// Defined here, where MainCplWindow is a complete type, because the unique_ptr member has to
// delete it.
VeskCplApplication::~VeskCplApplication() = default;

juce::PropertiesFile::Options VeskCplApplication::userSettingsOptions() {
    juce::PropertiesFile::Options options;
    options.applicationName = "MUVVESK";
    options.filenameSuffix = "settings";
    // The user's preferences folder on the machine's disk; the framework
    // takes an absolute folder name as it stands.
    options.folderName = juce::String(platform::disk::hostPath(
        "/Users/" + juce::SystemStats::getLogonName().toStdString() + "/Library/Preferences"));
    options.osxLibrarySubFolder = "Preferences";
    options.millisecondsBeforeSaving = 1000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

// Drops the last two words, width and height, and puts the fixed size in their place: "120 80 500
// 400" becomes "120 80 700 640". A restored window therefore keeps its place but never an earlier
// size.
juce::String VeskCplApplication::savedWindowState(const juce::String& windowState) {
    // The framework may append the frame of the window after the bounds.
    juce::String text = windowState.upToFirstOccurrenceOf(" frame", false, false).trimEnd();
    for (int i = 0; i < 2; ++i) {
        const int blank = text.lastIndexOfChar(' ');
        if (blank > 0) text = text.substring(0, blank);
    }
    return text + " 700 640";
}

void VeskCplApplication::initialise(const juce::String&) {
    m_properties.setStorageParameters(userSettingsOptions());
    AppDefaults::getInstance()->setStorageParameters("cpl", "defs");
    AppDefaults::getInstance()->writeBuiltInDefaults();

    m_mainWindow = std::make_unique<MainCplWindow>();
    m_mainWindow->setResizable(false, false);
    m_mainWindow->centreWithSize(MainCplWindow::kWidth, MainCplWindow::kHeight);
    const juce::String position = m_properties.getUserSettings()->getValue("mainWindowPos", "");
    if (position.isNotEmpty()) m_mainWindow->restoreWindowStateFromString(position);
    m_mainWindow->sendLookAndFeelChange();
    m_mainWindow->setVisible(true);
    if (ContentComp* content = m_mainWindow->getContent()) content->grabKeyboardFocus();

    EventLogWindow::getInstance();
    EventLogger::logMessage("Event log started.");
    logIgnoredSettingsFiles();
    juce::MessageManager::getInstance()->registerBroadcastListener(this);
}

void VeskCplApplication::logIgnoredSettingsFiles() {
    // Both were read before the log started; the built-in values stand in.
    if (juce::PropertiesFile* user = m_properties.getUserSettings(); user != nullptr && !user->isValidFile())
        cpl::logIgnoredSettingsFile(user->getFile());
    cpl::logIgnoredSettingsFile(AppDefaults::getInstance()->defaultsFile());
}

void VeskCplApplication::shutdown() {
    juce::MessageManager::getInstance()->deregisterBroadcastListener(this);
    const juce::String position =
        m_mainWindow != nullptr ? savedWindowState(m_mainWindow->getWindowStateAsString()) : juce::String();
    hideWindows();
    AppDefaults::getInstance()->closeFiles();
    if (position.isNotEmpty()) m_properties.getUserSettings()->setValue("mainWindowPos", position);
    m_mainWindow.reset();
    m_properties.saveIfNeeded();
}

void VeskCplApplication::hideWindows() {
    // Closing the library and writing the files may take long on a busy
    // machine; the user sees the panel go first.
    juce::Desktop& desktop = juce::Desktop::getInstance();
    for (int i = desktop.getNumComponents(); --i >= 0;) desktop.getComponent(i)->setVisible(false);
    // The framework waits for the server to destroy a window it takes off
    // the desktop, so every unmap asked before is done by then.
    if (m_mainWindow != nullptr) m_mainWindow->removeFromDesktop();
}

void VeskCplApplication::anotherInstanceStarted(const juce::String&) {
    if (m_mainWindow != nullptr) m_mainWindow->toFront(true);
}

// Expects "size:width:height": "size:800:600" gives 800 and 600. A missing or unreadable number
// becomes 0, which resizeMainWindow refuses.
void VeskCplApplication::actionListenerCallback(const juce::String& message) {
    if (!message.startsWith("size")) return;
    const juce::String afterFirst = message.fromFirstOccurrenceOf(":", false, false);
    const int width = afterFirst.upToFirstOccurrenceOf(":", false, false).getIntValue();
    const int height = afterFirst.fromFirstOccurrenceOf(":", false, false).getIntValue();
    resizeMainWindow(width, height);
}

void VeskCplApplication::resizeMainWindow(int width, int height) {
    // The message comes from outside: no empty or negative window, none
    // larger than the display it is on.
    if (m_mainWindow == nullptr || width <= 0 || height <= 0) return;
    // With no display found, the size is used as it was given.
    if (const juce::Displays::Display* display =
            juce::Desktop::getInstance().getDisplays().getDisplayForRect(m_mainWindow->getScreenBounds())) {
        width = juce::jmin(width, display->userArea.getWidth());
        height = juce::jmin(height, display->userArea.getHeight());
    }
    m_mainWindow->setSize(width, height);
}
