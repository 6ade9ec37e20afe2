/*
 * Device callbacks leave their result in two atomic flags and post an async update;
 * handleAsyncUpdate then sets the tooltip and repaints on the message thread. Painting reads the
 * flags alone and never touches the device, so it needs no global lock.
 */
#include "LockStatusComponent.h"

#include "BinaryData.h"
#include "ConsistencyCheck.h"
#include "VeskRegisters.h"
#include "juce_YTARLookAndFeel.h"

LockStatusComponent::LockStatusComponent()
    : m_warning(juce::Drawable::createFromImageData(BinaryData::warning_png, BinaryData::warning_pngSize)),
      m_unlocked(juce::Drawable::createFromImageData(BinaryData::not_locked_svg, BinaryData::not_locked_svgSize)) {}

LockStatusComponent::~LockStatusComponent() {
    // Out of the device's list before any member goes: the library's thread
    // may be about to report to it.
    leaveDevice();
}

void LockStatusComponent::attachToMaster(const ytar::vesk::reference<ytar::vesk::event_bus>& bus) {
    ytar::vesk::global_guard lock;
    // An empty bus gives an empty device reference to follow. The lock spans the search for the
    // master, the switch to it and the first reading of its state.
    follow(bus ? bus->find(bus->master()) : ytar::vesk::reference<ytar::vesk::event_device>());
    if (m_event_device) update_locked();
}

void LockStatusComponent::mount(ytar::vesk::reference<ytar::vesk::event_device> device) {
    device_listener::mount(device);
    m_device = bool(m_event_device);
    if (m_event_device) update_locked();
}

void LockStatusComponent::unmount() {
    device_listener::unmount();
    // m_locked keeps its last value here; paint and the tooltip both test m_device as well, so the
    // old value does not show.
    m_device = false;
    triggerAsyncUpdate();  // the picture goes with the device
}

void LockStatusComponent::update_locked() {
    if (!m_event_device) return;
    m_locked = m_event_device->locked();
    triggerAsyncUpdate();
}

void LockStatusComponent::handleAsyncUpdate() {
    CPL_CHECK_MESSAGE_THREAD();
    setTooltip(m_locked || !m_device ? juce::String() : juce::String(kNotLockedTip));
    repaint();
}

void LockStatusComponent::paint(juce::Graphics& g) {
    if (!m_device) return;
    g.setColour(findColour(YTARLookAndFeel::GlobalTabArea).contrasting(1.0f));
    // One line, squeezed to no less than 70% width: the 130-pixel box takes text up to about 185
    // pixels wide before it is shortened.
    const auto text = [&g](const char* words, juce::Rectangle<int> box) {
        g.drawFittedText(words, box, juce::Justification::centredLeft, 1, 0.7f);
    };
    if (m_locked) {
        text("System clock is Locked", {10, 7, 130, 24});
        return;
    }
    const juce::Rectangle<float> frame(2.0f, 6.0f, 80.0f, 26.0f);
    const juce::Colour textColour = findColour(YTARLookAndFeel::GlobalTabArea).contrasting(1.0f);
    g.setColour(findColour(YTARLookAndFeel::DeviceBackground));
    g.fillRoundedRectangle(frame, 3.0f);
    g.setColour(findColour(YTARLookAndFeel::DeviceOutline));
    g.drawRoundedRectangle(frame, 3.0f, 2.0f);
    // The drawable is null when its image data could not be parsed; the frame and the word still
    // appear.
    if (m_warning) m_warning->drawWithin(g, {13.0f, 9.0f, 20.0f, 20.0f}, juce::RectanglePlacement::centred, 1.0f);
    if (m_unlocked) m_unlocked->drawWithin(g, {50.0f, 11.0f, 16.0f, 16.0f}, juce::RectanglePlacement::centred, 0.8f);
    // The lambda draws in the context's current colour, which the frame has changed since the
    // first setColour.
    g.setColour(textColour);
    text("Unlocked", {90, 7, 75, 24});
}
