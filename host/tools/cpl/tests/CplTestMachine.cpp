#include <filesystem>
#include <stdlib.h>

#include "CplTest.h"
#include "EventLogger.h"
#include "MachineRoot.h"
#include "appDefaults.h"

namespace cpl::testing {

TestMachine::TestMachine() {
    char pattern[] = "/tmp/muvx-cpl-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    m_root = pattern;
    platform::setMachineRoot(m_root);
    const std::filesystem::path to = m_root + "/Applications/MUV X.app/Contents/Resources";
    std::filesystem::create_directories(to);
    std::filesystem::create_directories(m_root + "/Library/Preferences");  // as on every Mac
    std::filesystem::copy(MUVX_CPL_RESOURCES, to, std::filesystem::copy_options::recursive);
}

TestMachine::~TestMachine() {
    if (!m_root.empty()) std::filesystem::remove_all(m_root);
}

juce::File TestMachine::resources() const {
    return juce::File(juce::String(m_root)).getChildFile("Applications/MUV X.app/Contents/Resources");
}

void TestMachine::writeDefaults(const juce::String& text) const {
    resources().getChildFile("cpl.defs").replaceWithText(text);
}

void TestMachine::resetSettings() const {
    AppDefaults::deleteInstance();
    AppDefaults::getInstance()->setStorageParameters("cpl", "defs");
    AppDefaults::getInstance()->writeBuiltInDefaults();
}

LogRecorder::LogRecorder() {
    EventLogger::getInstance()->addActionListener(this);
}

LogRecorder::~LogRecorder() {
    if (EventLogger* logger = EventLogger::getInstanceWithoutCreating()) logger->removeActionListener(this);
}

juce::StringArray LogRecorder::messages() const {
    juce::StringArray out;
    for (const juce::String& e : entries) out.add(e.fromFirstOccurrenceOf(" : ", false, false));
    return out;
}

}  // namespace cpl::testing
