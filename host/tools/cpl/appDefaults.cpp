/*
 * Serves settings from two layers: a file set, and a built-in set it falls back to for keys the
 * file lacks. Both are made on first use by openFiles, so setStorageParameters has to come before
 * any read. writeBuiltInDefaults fills the lower layer, which starts empty.
 */
#include "appDefaults.h"

#include "ConsistencyCheck.h"

JUCE_IMPLEMENT_SINGLETON(AppDefaults)

AppDefaults::~AppDefaults() {
    closeFiles();
    clearSingletonInstance();
}

void AppDefaults::setStorageParameters(const juce::String& name, const juce::String& suffix) {
    m_name = name;
    m_suffix = suffix;
}

juce::PropertySet* AppDefaults::getAppSettings() {
    // Also the way back after closeDefaultsFile: the missing file set is made again on the next
    // read.
    if (m_file == nullptr) openFiles();
    if (m_file != nullptr) return m_file.get();
    // No defaults file can be formed: readers still get an answer.
    if (m_defaults == nullptr) m_defaults = std::make_unique<juce::PropertySet>(true);
    return m_defaults.get();
}

juce::PropertySet* AppDefaults::getDefaultSettings() {
    if (m_defaults == nullptr) openFiles();
    // Still null only when the name is empty and openFiles returned early.
    if (m_defaults == nullptr) m_defaults = std::make_unique<juce::PropertySet>(true);
    return m_defaults.get();
}

juce::File AppDefaults::defaultsFile() const {
    return DefaultsFile::getDefaultAppSettingsFile(m_name, m_suffix);
}

void AppDefaults::openFiles() {
    CPL_CHECK(m_name.isNotEmpty());
    if (m_name.isEmpty()) return;
    if (m_file == nullptr) m_file = DefaultsFile::createDefaultAppSettingsFile(m_name, m_suffix);
    if (m_defaults == nullptr) m_defaults = std::make_unique<juce::PropertySet>(true);
    // The file set keeps a plain pointer to the built-in set and does not own it, so m_defaults
    // must outlive m_file.
    if (m_file != nullptr) m_file->setFallbackPropertySet(m_defaults.get());
}

void AppDefaults::closeDefaultsFile() {
    // The built-in set stays, and openFiles links the next file set to it. Pointers got earlier
    // from getAppSettings to the file set dangle from here on.
    m_file.reset();
}

void AppDefaults::closeFiles() {
    // The file set goes first because it points at the built-in set. A later read starts with an
    // empty built-in set until writeBuiltInDefaults runs again.
    m_file.reset();
    m_defaults.reset();
}

void AppDefaults::writeBuiltInDefaults() {
    // Booleans as "1" or "0"; every other kind as its text.
    static const char* const table[][2] = {
        {"showSimpleTab", "0"},
        {"showAdvancedTab", "0"},
        {"showTestTab", "0"},
        {"showDPC", "0"},
        {"showSystem", "0"},
        {"showDPCInducer", "0"},
        {"hideSyncsIfSingle", "1"},
        {"showMeasuredSampleRate", "1"},
        {"allowLoadAfterWarning", "0"},
        {"defaultFrmwSector", "vesk"},
        {"vendorInfo1", ""},
        {"vendorInfo2", ""},
        {"vendorInfo3", ""},
        {"F5RefreshesColours", "0"},
        {"UseGeneratedColourShades", "1"},
        {"BaseColourHue", "50"},
        {"BaseColourValue", "75"},
        {"BaseColourSaturation", "30"},
        {"UseBlendedColours", "0"},
        {"BlendColour1", "FFFF99"},
        {"BlendColour2", "000033"},
        {"TitleBarButton", "191919"},
        {"ToolTipText", "191919"},
        {"WindowBackground", "3F3F3F"},
        {"ToolTipOutline", "3F3F3F"},
        {"ComboOutline", "3F3F3F"},
        {"TextboxOutline", "3F3F3F"},
        {"TitleBar", "0C0C0C"},
        {"GlobalAreaBackground", "0C0C0C"},
        {"DeviceAreaBackground", "0C0C0C"},
        {"GlobalHeading", "262626"},
        {"DeviceHeading", "262626"},
        {"GlobalTabArea", "262626"},
        {"DeviceTabArea", "262626"},
        {"DevicesHeading", "404040"},
        {"GlobalTabButton", "404040"},
        {"DeviceTabButton", "404040"},
        {"PopupTitleBar", "404040"},
        {"PopupWindowBackground", "404040"},
        {"PopupMenuBackground", "5A5A5A"},
        {"TextButton", "5A5A5A"},
        {"TextboxBackground", "5A5A5A"},
        {"ComboBackground", "5A5A5A"},
        {"ListboxOutline", "5A5A5A"},
        {"DeviceOutline", "747474"},
        {"ToggleButton", "747474"},
        {"GroupOutline", "8E8E8E"},
        {"ProgressBarBackground", "8E8E8E"},
        {"ProgressBarForeground", "8E8E8E"},
        {"ListboxBackground", "8E8E8E"},
        {"ToolTipBackground", "CECECE"},
        {"DeviceBackground", "CECECE"},
    };
    // As the built-in set does not exist yet at start-up, this call runs openFiles and so asks for
    // the file set too.
    juce::PropertySet* defaults = getDefaultSettings();
    // setValue replaces a key's value, so a second run restores the table. A key present in the
    // file still wins: with showDPC set to 1 there, getAppSettings gives 1 despite the 0 here.
    for (const auto& entry : table) defaults->setValue(entry[0], entry[1]);
}
