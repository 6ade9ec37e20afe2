// The application's defaults: the bundle's defaults file over a table of
// built-in defaults. Never written.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "DefaultsFile.h"

class AppDefaults : public juce::DeletedAtShutdown {
public:
    AppDefaults() = default;
    ~AppDefaults() override;

    JUCE_DECLARE_SINGLETON(AppDefaults, false)

    void setStorageParameters(const juce::String& name, const juce::String& suffix);
    // The file set, falling back to the built-in set; the built-in set alone
    // when no file set can be made. Every reader of a setting asks here.
    juce::PropertySet* getAppSettings();
    // The built-in set, which start-up fills.
    juce::PropertySet* getDefaultSettings();

    // The defaults file the file set is read from.
    juce::File defaultsFile() const;

    void openFiles();
    // Drops the file set; the next read loads the file again.
    void closeDefaultsFile();
    void closeFiles();

    // Writes every built-in default into the built-in set, in the order of
    // the settings table.
    void writeBuiltInDefaults();

private:
    std::unique_ptr<DefaultsFile> m_file;
    std::unique_ptr<juce::PropertySet> m_defaults;
    juce::String m_name;
    juce::String m_suffix;
};
