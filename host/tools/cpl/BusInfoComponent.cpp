/*
 * Fills the tab's labels from a copied version word and a few settings, and paints the logo. The
 * library's side only stores or drops the driver version under the global lock; updateInfo later
 * turns that copy into text on the message thread. It runs from the constructor, after every
 * update and on every resize, so the labels need no bus to be filled.
 */
#include "BusInfoComponent.h"

#include "ApplicationInfo.h"
#include "ConsistencyCheck.h"
#include "DefaultsFile.h"
#include "appDefaults.h"
#include "juce_YTARLookAndFeel.h"

BusInfoComponent::BusInfoComponent() : m_logo(loadLogo()) {
    setName("Bus Info");
    for (juce::Label* label : {&m_driver, &m_library}) {
        label->setJustificationType(juce::Justification::centredLeft);
        addAndMakeVisible(*label);
    }
    for (juce::Label& label : m_vendor) {
        label.setJustificationType(juce::Justification::centred);
        addAndMakeVisible(label);
    }
    updateInfo();
    lookAndFeelChanged();
}

BusInfoComponent::~BusInfoComponent() {
    leaveBus();
}

std::unique_ptr<juce::Drawable> BusInfoComponent::loadLogo() {
    // The bundle of the machine the panel runs on, not the folder the
    // program happens to sit in.
    const juce::File bundle = DefaultsFile::getApplicationBundle();
    if (bundle == juce::File()) return nullptr;
    const juce::File logo =
        bundle.getChildFile("Contents").getChildFile("Resources").getChildFile("logo").withFileExtension("png");
    return logo.existsAsFile() ? juce::Drawable::createFromImageFile(logo) : nullptr;
}

juce::String BusInfoComponent::versionText(uint32_t v) {
    juce::String text = juce::String::formatted("%i.%i.%i.%i", int(::vesk::versionMajor(v)),
                                                int(::vesk::versionMinor(v)), int(::vesk::versionSub(v)),
                                                int(::vesk::versionBuild(v)));
    if ((v & ytar::vesk::kDriverVersionRelease) == 0) text << " local";
    if (v & ytar::vesk::kDriverVersionPreliminary) text << " preliminary";
    if (v & ytar::vesk::kDriverVersionInstrumented) text << " instrumented";
    return text;
}

void BusInfoComponent::mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) {
    BusPanel::mount(bus);
    // The version is read through m_event_bus after the base call, not from the parameter. When
    // that is empty, the previous copy stays.
    if (m_event_bus) m_driverVersion = m_event_bus->driver_version();
}

void BusInfoComponent::unmount() {
    BusPanel::unmount();
    m_driverVersion.reset();
}

void BusInfoComponent::handleAsyncUpdate() {
    BusPanel::handleAsyncUpdate();
    updateInfo();
}

void BusInfoComponent::updateInfo() {
    CPL_CHECK_MESSAGE_THREAD();
    juce::String driver = kNoDriver;
    {
        // The lock covers just the copied version; the labels are set after it is released, so
        // widget work does not hold up the library's thread.
        ytar::vesk::global_guard lock;
        if (m_driverVersion) driver = versionText(*m_driverVersion);
    }
    m_library.setText(juce::String("PAL version: \n") + cpl::kApplicationVersion, juce::dontSendNotification);
    m_driver.setText("Driver version: \n" + driver, juce::dontSendNotification);
    juce::PropertySet* settings = AppDefaults::getInstance()->getAppSettings();
    const char* const keys[] = {"vendorInfo1", "vendorInfo2", "vendorInfo3"};
    for (int i = 0; i < 3; ++i) m_vendor[i].setText(settings->getValue(keys[i], {}), juce::dontSendNotification);
}

void BusInfoComponent::paint(juce::Graphics& g) {
    if (!m_logo) return;
    const float side = 80.0f;
    // The gap on the right equals the height left below the logo. At 600 by 100, x is 600 - 80 -
    // 20 = 500, which leaves 20 pixels on the right.
    const float x = float(getWidth()) - side - (float(getHeight()) - side);
    m_logo->drawWithin(g, {x, 0.0f, side, side}, juce::RectanglePlacement::centred, 0.5f);
}

void BusInfoComponent::resized() {
    m_driver.setBounds(10, 0, 200, 48);
    m_library.setBounds(10, 45, 200, 48);
    // The vendor lines start at 210 and stop 110 short of the right edge. Below a width of 320
    // they get zero width, not a negative one.
    const int width = juce::jmax(0, getWidth() - 320);
    for (int i = 0; i < 3; ++i) m_vendor[i].setBounds(210, 10 + 25 * i, width, 24);
    updateInfo();
}

void BusInfoComponent::lookAndFeelChanged() {
    repaint();
    const juce::Colour area = findColour(YTARLookAndFeel::GlobalTabArea);
    for (juce::Label* label : {&m_driver, &m_library, &m_vendor[0], &m_vendor[1], &m_vendor[2]}) {
        label->setColour(juce::Label::backgroundColourId, area);
        label->setColour(juce::Label::textColourId, area.contrasting(1.0f));
    }
}
