/*
 * Opens the library's system object, builds the bus and device windows around it and paints the
 * areas behind them. Start-up goes from the system to the windows, the links between their general
 * tabs, the listener and at last the bus list; the destructor takes these apart so that no
 * callback meets a missing window. Later bus changes arrive as action messages and point both
 * windows at the first bus of the list.
 */
#include "ContentComp.h"

#include "ApplicationInfo.h"
#include "BusGeneralComponent.h"
#include "BusWindow.h"
#include "DeviceGeneralComponent.h"
#include "DeviceWindow.h"
#include "SettingsFileCheck.h"
#include "appDefaults.h"

using ytar::vesk::event_bus;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

namespace {

using Scheme = YTARLookAndFeel;

void drawHeading(juce::Graphics& g, const juce::Colour& behind, const juce::String& text,
                 juce::Rectangle<int> area, float minimumScale) {
    g.setColour(behind.contrasting(1.0f));
    g.setFont(juce::Font(15.0f, juce::Font::bold));
    g.drawFittedText(text, area, juce::Justification::centred, 1, minimumScale);
}

}  // namespace

ContentComp::ContentComp() : m_system(), m_lookAndFeel(), m_tooltip(nullptr, 700) {
    // Must come before startSystem, whose message boxes and windows take their colours from the
    // default look-and-feel.
    juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
    setWantsKeyboardFocus(true);
    startSystem();
}

void ContentComp::startSystem() {
    // A box opened after the quit request would return unseen, so every box
    // is shown first and the quit asked for last.
    try {
        m_system = TheSystem::static_create<TheSystem>();
    } catch (const ytar::vesk::xptn_driver_version& e) {
        showBox(driverVersionText(e.m_message));
    } catch (const ytar::exception::base& e) {
        showBox(driverErrorText(e.m_message));
    }
    // Either exception skips the assignment and leaves m_system empty, so its own box is followed
    // by this one. Returning here leaves both window pointers null, which is why resized and the
    // destructor test them.
    if (!m_system) {
        showBox(kDriverNotFound);
        juce::JUCEApplication::quit();
        return;
    }

    m_busWindow = std::make_unique<BusWindow>();
    addAndMakeVisible(*m_busWindow);
    m_deviceWindow = std::make_unique<DeviceWindow>();
    addAndMakeVisible(*m_deviceWindow);
    linkGeneralTabs(true);
    // Registered after both windows exist, because actionListenerCallback uses them without a
    // test, and before update_buslist, so that a change reported by that call is heard.
    m_system->addActionListener(this);

    size_t buses = 0;
    size_t withoutDevices = 0;
    {
        // The lock is held for counting alone. The boxes below run modal loops and would block the
        // library's thread for as long as they stay open.
        global_guard lock;
        buses = m_system->size();
        for (const reference<event_bus>& bus : *m_system)
            if (bus->empty()) ++withoutDevices;
    }
    if (buses == 0) {
        showBox(kNoDevices);
        return;
    }
    // One box for each bus without devices: with three buses of which two are empty, the text
    // appears twice. Having no bus at all gives one box and skips update_buslist.
    for (size_t i = 0; i < withoutDevices; ++i) showBox(kNoDevices);
    try {
        m_system->update_buslist();
    } catch (const ytar::exception::base& e) {
        showBox(driverErrorText(e.m_message));
    }
}

// Needs both windows. The broadcasters keep plain pointers to their listeners, so the links made
// here must be undone before either tab is destroyed.
void ContentComp::linkGeneralTabs(bool linked) {
    // Renames reach the bus tab's master box, and the bus tab's clients lock
    // and free the device tab's nickname.
    BusGeneralComponent& bus = m_busWindow->general();
    DeviceGeneralComponent& device = m_deviceWindow->general();
    if (linked) {
        device.addActionListener(&bus);
        bus.addActionListener(&device);
    } else {
        device.removeActionListener(&bus);
        bus.removeActionListener(&device);
    }
}

juce::String ContentComp::driverVersionText(const juce::String& message) {
    const juce::StringArray version = juce::StringArray::fromTokens(cpl::kApplicationVersion, ".", "");
    return "Error: " + message + "\n\nThis application requires driver version " + version[0] + "." + version[1] +
           "." + version[2] + "\n\nPlease check the driver configuration.";
}

juce::String ContentComp::driverErrorText(const juce::String& message) {
    return "Driver error: " + message + "\n\nCheck the driver configuration or device connections.";
}

void ContentComp::showBox(const juce::String& text) {
    juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::NoIcon, cpl::kApplicationName, text);
}

ContentComp::~ContentComp() {
    // Nothing reaches this object or its panels from here on: the panels
    // leave their bus, under the global lock, as they go.
    if (m_system) m_system->removeActionListener(this);
    // Neither tab may hear the other once that one has gone.
    if (m_busWindow) linkGeneralTabs(false);
    m_busWindow.reset();
    m_deviceWindow.reset();
    // Both windows left the child list when they were destroyed above, so they are not deleted
    // twice. The tooltip window was made without a parent and is not a child either.
    deleteAllChildren();
    if (m_system) {
        try {
            // A failure is logged and goes no further, because an exception leaving a destructor
            // would end the program.
            m_system->close();
        } catch (const ytar::exception::base& e) {
            juce::Logger::outputDebugString("Driver error: " + juce::String(e.m_message));
        }
    }
    // The last root: waits for the library's thread, so never under the lock.
    m_system = nullptr;
    // The framework keeps a pointer to its default look-and-feel.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void ContentComp::resized() {
    if (m_busWindow) m_busWindow->setBounds(10, 10, getWidth() - 20, 200);
    if (m_deviceWindow) m_deviceWindow->setBounds(10, 160, getWidth() - 20, getHeight() - 140);
}

void ContentComp::paint(juce::Graphics& g) {
    const float w = (float)getWidth();
    const float h = (float)getHeight();
    auto colour = [this](int id) { return findColour(id); };

    g.fillAll(colour(Scheme::WindowBackground));

    // Each path fills the sliver between a square top corner and an arc, so the content looks
    // rounded there. addArc takes a bounding box, so 10 by 10 means a radius of 5, and its angles
    // run clockwise from the top: 1.5 pi to 2 pi is the upper left quarter.
    g.setColour(colour(Scheme::TitleBar));
    juce::Path left;
    left.startNewSubPath(0.0f, 0.0f);
    left.lineTo(0.0f, 10.0f);
    left.addArc(0.0f, 0.0f, 10.0f, 10.0f, 1.5f * juce::MathConstants<float>::pi,
                2.0f * juce::MathConstants<float>::pi);
    left.closeSubPath();
    g.fillPath(left);
    juce::Path right;
    right.startNewSubPath(w, 0.0f);
    right.lineTo(w - 10.0f, 0.0f);
    right.addArc(w - 10.0f, 0.0f, 10.0f, 10.0f, 0.0f, 0.5f * juce::MathConstants<float>::pi);
    right.closeSubPath();
    g.fillPath(right);

    auto rounded = [&](int id, float x, float y, float width, float height, float r) {
        g.setColour(colour(id));
        g.fillRoundedRectangle(x, y, width, height, r);
    };
    const int wi = getWidth();
    rounded(Scheme::GlobalAreaBackground, 5, 5, w - 10, 172, 4);
    rounded(Scheme::GlobalHeading, 10, 10, w - 20, 24, 4);
    rounded(Scheme::GlobalTabArea, 10, 39, w - 20, 133, 4);
    drawHeading(g, colour(Scheme::GlobalHeading), "Global Settings", {10, 10, wi - 20, 24}, 1.0f);
    // Starts 8 pixels below the global area, which ends at 177, and keeps a margin of 5 at the
    // bottom: with h = 600 it covers 185 to 595.
    rounded(Scheme::DeviceAreaBackground, 5, 185, w - 10, h - 190, 4);
    rounded(Scheme::DeviceHeading, 10, 190, w - 20, 24, 4);
    rounded(Scheme::DeviceTabArea, 10, 219, w - 218, h - 229, 4);
    drawHeading(g, colour(Scheme::DeviceHeading), "Device Settings", {10, 190, wi - 20, 24}, 1.0f);
    rounded(Scheme::DevicesHeading, w - 197, 228, 182, 24, 3);
    drawHeading(g, colour(Scheme::DevicesHeading), "Devices", {wi - 198, 228, 182, 24}, 1.0f);
    // Painted whatever the bus lists; a child component lying over this spot is what hides it.
    drawHeading(g, colour(Scheme::DeviceAreaBackground), "no devices found", {wi - 198, 265, 182, 34}, 0.7f);
}

bool ContentComp::keyPressed(const juce::KeyPress& key) {
    if (key.getKeyCode() != juce::KeyPress::F5Key) return false;
    // F5 counts as handled even with the setting off, so it does not travel on to the parent
    // components.
    if (!AppDefaults::getInstance()->getAppSettings()->getBoolValue("F5RefreshesColours", false)) return true;
    AppDefaults::getInstance()->closeDefaultsFile();
    cpl::logIgnoredSettingsFile(AppDefaults::getInstance()->defaultsFile());
    m_lookAndFeel.initColours();
    m_lookAndFeel.dumpColours();
    // The object is the same as before, but setting it again makes the framework send
    // lookAndFeelChanged through the open windows, and that is how the components pick up the new
    // colours.
    juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
    return true;
}

void ContentComp::actionListenerCallback(const juce::String& message) {
    if (message != TheSystem::kBusChanged || !m_system) return;
    reference<event_bus> first;
    {
        global_guard lock;
        // An empty list leaves both windows on the bus they already show.
        if (m_system->empty()) return;
        // The counted copy keeps the bus alive after the lock is released. show has to run outside
        // the lock, since dropping the old bus may destroy it.
        first = m_system->front();
    }
    // Each panel leaves the bus it showed before it takes the new one.
    try {
        m_busWindow->show(first);
        m_deviceWindow->show(first);
    } catch (const ytar::exception::base& e) {
        juce::Logger::outputDebugString("Driver error: " + juce::String(e.m_message));
    }
}
