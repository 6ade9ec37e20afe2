/*
 * Tests a settings file step by step, from its presence to its root tag, and returns the first
 * obstacle as a phrase that completes the log line.
 */
#include "SettingsFileCheck.h"

#include <memory>

#include <juce_data_structures/juce_data_structures.h>

#include "EventLogger.h"

namespace cpl {

juce::String settingsFileProblem(const juce::File& file) {
    if (file == juce::File() || !file.exists()) return {};
    if (file.isDirectory()) return "it is a folder";
    // Tried before parsing, because an unopenable file would also yield no root and be reported as
    // not XML.
    if (juce::FileInputStream(file).failedToOpen()) return "it cannot be read";
    juce::XmlDocument document(file);
    const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement();
    if (root == nullptr) {
        const juce::String error = document.getLastParseError();
        // The parser's own message, if any, follows in brackets.
        return "it is not XML" + (error.isEmpty() ? juce::String() : " (" + error + ")");
    }
    if (!root->hasTagName("PROPERTIES")) return "its root is <" + root->getTagName() + ">, not <PROPERTIES>";
    return {};
}

void logIgnoredSettingsFile(const juce::File& file) {
    const juce::String problem = settingsFileProblem(file);
    if (problem.isNotEmpty()) EventLogger::logMessage("Settings file " + file.getFileName() + " ignored: " + problem);
}

}  // namespace cpl
