// The "Info" tab of the bus panel: the library's version, the installed
// driver's version with its build flags, the vendor lines and the logo.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "BusPanel.h"

class BusInfoComponent : public juce::Component, public BusPanel {
public:
    BusInfoComponent();
    ~BusInfoComponent() override;

    // Library thread, or the attaching thread, under the global lock: copy
    // the driver's version, or drop it, and ask for the update.
    void mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) override;
    void unmount() override;
    void handleAsyncUpdate() override;
    void lookAndFeelChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    // The labels follow the bus mounted. Message thread.
    void updateInfo();

    // The driver's version word as major.minor.sub.build and its flags.
    static juce::String versionText(uint32_t word);
    // The logo in the application bundle's resources, if there is one.
    static std::unique_ptr<juce::Drawable> loadLogo();

    const juce::Label& driverLabel() const { return m_driver; }
    const juce::Label& libraryLabel() const { return m_library; }
    const juce::Label& vendorLabel(int i) const { return m_vendor[i]; }
    bool hasLogo() const { return m_logo != nullptr; }

    static constexpr const char* kNoDriver = "- unknown -  no devices found.";

private:
    std::optional<uint32_t> m_driverVersion;  // under the global lock; none while unmounted
    juce::Label m_driver;
    juce::Label m_library;
    juce::Label m_vendor[3];
    std::unique_ptr<juce::Drawable> m_logo;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BusInfoComponent)
};
