/*
 * Locates a settings file inside the application bundle and loads its name and value pairs into
 * the property set. The factory method forms the path and gives up on an empty one; otherwise the
 * constructor reads the file at once. A file that cannot be used leaves an empty set, not an error
 * for the caller.
 */
#include "DefaultsFile.h"

#include "ConsistencyCheck.h"

#include <platform/user/MachineDisk.h>

namespace {
constexpr char kBundlePath[] = "/Applications/MUV X.app";
}

DefaultsFile::DefaultsFile(const juce::File& file) : juce::PropertySet(true), m_file(file) {
    load();
}

juce::File DefaultsFile::getApplicationBundle() {
    const std::string path = platform::disk::hostPath(kBundlePath);
    return path.empty() ? juce::File() : juce::File(juce::String(path));
}

juce::File DefaultsFile::getDefaultAppSettingsFile(const juce::String& name, const juce::String& suffix) {
    const juce::String fileName = name + "." + suffix;
    CPL_CHECK(fileName == juce::File::createLegalFileName(fileName));
    const juce::File bundle = getApplicationBundle();
    if (bundle == juce::File()) return {};
    return bundle.getChildFile("Contents").getChildFile("Resources").getChildFile(fileName);
}

std::unique_ptr<DefaultsFile> DefaultsFile::createDefaultAppSettingsFile(const juce::String& name,
                                                                         const juce::String& suffix) {
    const juce::File file = getDefaultAppSettingsFile(name, suffix);
    CPL_CHECK(file != juce::File());
    if (file == juce::File()) return nullptr;
    return std::make_unique<DefaultsFile>(file);
}

void DefaultsFile::load() {
    juce::XmlDocument document(m_file);
    // The first pass reads just the outer tag, so a missing or foreign file is dropped silently. A
    // file with the right tag whose body does not parse is reported by the check below.
    const std::unique_ptr<juce::XmlElement> outer = document.getDocumentElement(true);
    if (outer == nullptr || !outer->hasTagName("PROPERTIES")) return;
    const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement();
    CPL_CHECK(root != nullptr);
    if (root == nullptr) return;
    for (const juce::XmlElement* value : root->getChildWithTagNameIterator("VALUE")) {
        const juce::String name = value->getStringAttribute("name");
        // Later entries win, and since keys ignore case, "Size" followed by "size" leaves one
        // value.
        if (name.isNotEmpty()) setValue(name, value->getStringAttribute("val"));
    }
}
