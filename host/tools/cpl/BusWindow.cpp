/*
 * Holds the two pages of the bus panel in tabs and hands them the bus. The window listens to the
 * bus itself; when that is mounted, it attaches both pages, which from then on receive their
 * callbacks directly.
 */
#include "BusWindow.h"

#include "BusGeneralComponent.h"
#include "BusInfoComponent.h"
#include "juce_YTARLookAndFeel.h"

BusWindow::BusWindow() : m_general(new BusGeneralComponent()), m_info(new BusInfoComponent()) {
    setName("Bus Window");
    // Clicks beside the tabs fall through to what lies behind, while the children still get
    // theirs.
    setInterceptsMouseClicks(false, true);
    const juce::Colour area = findColour(YTARLookAndFeel::GlobalTabArea);
    m_tabs.setTabBarDepth(35);
    m_tabs.setOutline(0);
    m_tabs.setColour(juce::TabbedComponent::outlineColourId, area);
    // The last argument gives the page to the tabs, which delete it; m_general and m_info only
    // point to it.
    m_tabs.addTab("Bus", area, m_general, true);
    m_tabs.addTab("Info", area, m_info, true);
    m_tabs.getTabbedButtonBar().addChangeListener(this);
    addAndMakeVisible(m_tabs);
    m_tabs.setBounds(getLocalBounds());
}

BusWindow::~BusWindow() {
    // The pages leave their bus as the tabs delete them.
    leaveBus();
    m_tabs.getTabbedButtonBar().removeChangeListener(this);
}

void BusWindow::mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) {
    BusPanel::mount(bus);
    if (!m_event_bus) return;
    m_general->show(m_event_bus);
    m_info->show(m_event_bus);
}

void BusWindow::lookAndFeelChanged() {
    const juce::Colour area = findColour(YTARLookAndFeel::GlobalTabArea);
    m_tabs.setColour(juce::TabbedComponent::outlineColourId, area);
    for (int i = 0; i < m_tabs.getNumTabs(); ++i) m_tabs.setTabBackgroundColour(i, area);
}

void BusWindow::resized() {
    m_tabs.setBounds(2, 31, getWidth() - 4, 129);
}
