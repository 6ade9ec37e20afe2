/*
 * Gives the tests a disposable machine to run on and the helpers that observe the panel.
 * TestMachine points the platform layer at its root and copies the built resources there, so it
 * must exist before code that reads them. ModalBoxes and LogRecorder gather box texts and log
 * entries while the message loop runs, and showsWhole measures a label on demand.
 */
#include <filesystem>
#include <stdlib.h>

#include "CplTest.h"
#include "EventLogger.h"
#include "FWProgressBackgroundThread.h"
#include "MachineRoot.h"
#include "PanelWatch.h"
#include "appDefaults.h"

namespace cpl::testing {

TestMachine::TestMachine(const std::string& root) : m_root(root) {
    if (m_root.empty()) {
        char pattern[] = "/tmp/muvx-cpl-XXXXXX";
        // mkdtemp fills in the pattern in place. On failure the root stays empty and unowned, so
        // the destructor removes nothing.
        if (mkdtemp(pattern) == nullptr) return;
        m_root = pattern;
        m_owned = true;
    }
    platform::setMachineRoot(m_root);
    const std::filesystem::path to = m_root + "/Applications/MUV X.app/Contents/Resources";
    std::filesystem::create_directories(to);
    std::filesystem::create_directories(m_root + "/Library/Preferences");  // as on every Mac
    // Without an overwrite option an existing file makes this copy throw, so a root passed in must
    // not hold these resources yet.
    std::filesystem::copy(MUVX_CPL_RESOURCES, to, std::filesystem::copy_options::recursive);
}

TestMachine::~TestMachine() {
    if (m_owned) std::filesystem::remove_all(m_root);
}

juce::File TestMachine::resources() const {
    return juce::File(juce::String(m_root)).getChildFile("Applications/MUV X.app/Contents/Resources");
}

void TestMachine::writeDefaults(const juce::String& text) const {
    resources().getChildFile("cpl.defs").replaceWithText(text);
}

void TestMachine::resetSettings() const {
    // Settings held in the old instance go with it; pointers to it taken earlier are stale from
    // here on.
    AppDefaults::deleteInstance();
    AppDefaults::getInstance()->setStorageParameters("cpl", "defs");
    AppDefaults::getInstance()->writeBuiltInDefaults();
}

LogRecorder::LogRecorder() {
    EventLogger::getInstance()->addActionListener(this);
}

LogRecorder::~LogRecorder() {
    // The logger may be gone before the recorder; it is not created again just to unregister.
    if (EventLogger* logger = EventLogger::getInstanceWithoutCreating()) logger->removeActionListener(this);
}

void ModalBoxes::timerCallback() {
    juce::ModalComponentManager* modal = juce::ModalComponentManager::getInstance();
    // A firmware worker's window closes when its operation ends.
    if (modal->getNumModalComponents() > 0 &&
        modal->getModalComponent(0)->getName() == FWProgressBackgroundThread::kWindowTitle)
        return;
    // Index 0 is the front box. One is handled per tick, so stacked boxes are answered from the
    // top down.
    if (onBox && modal->getNumModalComponents() > 0) onBox(*modal->getModalComponent(0));
    juce::String text;
    if (answerModalBox(&text)) texts.push_back(text.toStdString());
}

::testing::AssertionResult showsWhole(juce::Label& label) {
    if (label.getText().trim().isEmpty()) return ::testing::AssertionSuccess();
    juce::LookAndFeel& look = label.getLookAndFeel();
    const juce::Font font = look.getLabelFont(label);
    const juce::Rectangle<int> area = look.getLabelBorderSize(label).subtractedFrom(label.getLocalBounds());
    // A height of 40 with a font of 15 gives 2 lines; a box lower than the font still gets 1.
    const int lines = juce::jmax(1, int(float(area.getHeight()) / font.getHeight()));
    juce::GlyphArrangement drawn;
    drawn.addFittedText(font, label.getText(), float(area.getX()), float(area.getY()), float(area.getWidth()),
                        float(area.getHeight()), label.getJustificationType(), lines,
                        label.getMinimumHorizontalScale());
    juce::String shown;
    for (int i = 0; i < drawn.getNumGlyphs(); ++i)
        if (!drawn.getGlyph(i).isWhitespace()) shown += drawn.getGlyph(i).getCharacter();
    // Line wrapping may drop spaces, so both sides are compared without whitespace. An ellipsis
    // still shows up as a difference.
    const juce::String whole = label.getText().removeCharacters(" \t\r\n");
    const juce::Rectangle<float> box = drawn.getBoundingBox(0, -1, true);
    if (shown == whole && area.toFloat().expanded(1.0f).contains(box)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << label.getName() << " '" << label.getText() << "' shows '" << shown
                                         << "' in " << box.toString() << " of " << area.toString();
}

juce::StringArray LogRecorder::messages() const {
    juce::StringArray out;
    // Only the first separator is cut at: "T : Name : Device state normal." gives "Name : Device
    // state normal." An entry without one gives an empty string.
    for (const juce::String& e : entries) out.add(e.fromFirstOccurrenceOf(" : ", false, false));
    return out;
}

}  // namespace cpl::testing
