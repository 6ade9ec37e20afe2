// The read-only defaults file "cpl.defs" of the application bundle, as a
// property set whose keys ignore case. It is read once and never written.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

class DefaultsFile : public juce::PropertySet {
public:
    // Loads the "VALUE" elements of a "PROPERTIES" document; anything else
    // leaves the set empty.
    explicit DefaultsFile(const juce::File& file);

    const juce::File& getFile() const { return m_file; }

    // name.suffix in the Contents/Resources folder of the application bundle.
    static juce::File getDefaultAppSettingsFile(const juce::String& name, const juce::String& suffix);
    // None when that place cannot be formed.
    static std::unique_ptr<DefaultsFile> createDefaultAppSettingsFile(const juce::String& name,
                                                                      const juce::String& suffix);

    // The application bundle on the machine's disk.
    static juce::File getApplicationBundle();

private:
    void load();

    juce::File m_file;
};
