/*
 * Draws one device of the list and reports its status changes, with the work split between two
 * threads. Library callbacks run under the global lock, where record() copies the device's values
 * into m_recorded, queues status lines in m_pending and asks for an update. handleAsyncUpdate()
 * then takes both on the message thread, and setStatus() logs each line, adds it to the tooltip
 * and may start a blink that the timer counts down. paint() uses only what the message thread
 * holds, so it needs neither the lock nor the device.
 */
#include "DeviceRowComponent.h"

#include "BinaryData.h"
#include "ConsistencyCheck.h"
#include "DeviceListComponent.h"
#include "DeviceValues.h"
#include "EventLogWindow.h"
#include "EventLogger.h"
#include "VeskRegisters.h"
#include "juce_YTARLookAndFeel.h"

using ytar::vesk::DEVICE_STATE_ACTIVE;
using ytar::vesk::DEVICE_STATE_DISABLED;
using ytar::vesk::DEVICE_STATE_NO_BUS_RESOURCES;
using ytar::vesk::DEVICE_STATE_NOT_OWNED;
using ytar::vesk::DEVICE_STATE_OWNED_ELSEWHERE;
using ytar::vesk::DEVICE_STATE_REMOVED;
using ytar::vesk::event_device;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

namespace {

// One blink lasts 40 ticks of 200 ms, about 8 seconds, unless another status change restarts it.
constexpr int kBlinkTicks = 40;
constexpr int kBlinkPeriodMs = 200;

std::unique_ptr<juce::Drawable> picture(const char* data, int size) {
    return juce::Drawable::createFromImageData(data, size_t(size));
}

juce::String stateLine(uint32_t state) {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return "Device state normal.";
        case DEVICE_STATE_NO_BUS_RESOURCES: return "Device state changed: could not allocate bus resources";
        case DEVICE_STATE_NOT_OWNED:
        case DEVICE_STATE_OWNED_ELSEWHERE: return "Device state changed: locked by another host computer";
        case DEVICE_STATE_DISABLED: return "Device state changed: disabled";
        case DEVICE_STATE_REMOVED: return "Device state changed: removed";
        default: return "Device state changed: Unknown error.";
    }
}

}  // namespace

DeviceRowComponent::DeviceRowComponent(DeviceListComponent& list, int row) : m_list(list), m_row(row) {
    loadIcons();
}

DeviceRowComponent::~DeviceRowComponent() {
    // Off the device first, under the global lock: the library's thread may
    // be about to call this row.
    leaveDevice();
    stopTimer();
}

void DeviceRowComponent::loadIcons() {
    using namespace BinaryData;
    m_picture = picture(dev_1394_svg, dev_1394_svgSize);
    m_lockedMark = picture(locked_svg, locked_svgSize);
    m_unlockedMark = picture(not_locked_svg, not_locked_svgSize);
    m_masterMark = picture(clock_mstr_svg, clock_mstr_svgSize);
    m_warningMark = picture(warning_png, warning_pngSize);
    m_infoMark = picture(info_png, info_pngSize);
}

// The values are read here, under the lock the caller holds, so the message thread need not touch
// the device for them. Lines are appended, not replaced: several callbacks may run before one
// update, and their lines keep their order.
void DeviceRowComponent::record(std::initializer_list<Status> lines) {
    if (m_event_device) {
        const cpl::DeviceValues v = cpl::DeviceValues::of(*m_event_device);
        m_recorded = {true, v.nickname, v.guid, v.locked, int(v.state)};
    } else {
        // Only the flag falls; name and GUID stay, so a status line still waiting is logged under
        // the name of the device that left.
        m_recorded.device = false;
    }
    m_pending.insert(m_pending.end(), lines.begin(), lines.end());
    triggerAsyncUpdate();
}

void DeviceRowComponent::mount(reference<event_device> device) {
    device_listener::mount(device);
    record();
}

void DeviceRowComponent::unmount() {
    device_listener::unmount();
    record();
}

void DeviceRowComponent::update_nickname() {
    if (m_event_device) record();
}

void DeviceRowComponent::update_state() {
    if (!m_event_device) return;
    const uint32_t state = m_event_device->state();
    record({{stateLine(state), state != DEVICE_STATE_ACTIVE}});
}

void DeviceRowComponent::update_locked() {
    if (!m_event_device) return;
    const bool locked = m_event_device->locked();
    record({locked ? Status{"Device locked.", false} : Status{"Device unlocked.", true}});
}

void DeviceRowComponent::update_rx_locked() {
    if (!m_event_device) return;
    const uint32_t inputs = m_event_device->input_locks();
    // The three lines are logged in order, and the last one alone starts the blink.
    record({{"device rx lock changed:", false},
            {"arx4 arx3 arx2 arx1 tdif adat aes4 aes3 aes2 aes1", false},
            {lockTableLine(inputs), true}});
}

void DeviceRowComponent::update_rx() {
    // JUCE delivers action messages asynchronously on the message thread, so listeners do not run
    // inside this callback or under its lock.
    if (m_event_device) sendActionMessage(DeviceListComponent::kUpdateRx);
}

void DeviceRowComponent::update_tx() {
    if (m_event_device) sendActionMessage(DeviceListComponent::kUpdateTx);
}

juce::String DeviceRowComponent::lockTableLine(uint32_t inputLocks) {
    juce::String line;
    // 0x201 has bits 9 and 0 set, so the line is an L, eight U's and an L, each under its name in
    // the heading.
    for (int n = 9; n >= 0; --n) line << ((inputLocks >> n) & 1 ? "  L  " : "  U  ");
    return line;
}

void DeviceRowComponent::handleAsyncUpdate() {
    CPL_CHECK_MESSAGE_THREAD();
    std::vector<Status> lines;
    {
        // The lock covers just the copy and the swap; logging and tooltips follow outside it, so
        // the library's thread is not held up by them. m_shown is set before the loop because
        // setStatus() puts its name in front of each line.
        global_guard lock;
        m_shown = m_recorded;
        lines.swap(m_pending);
    }
    for (const Status& line : lines) setStatus(line.first, line.second);
    repaint();
}

void DeviceRowComponent::setSelected(bool selected) {
    CPL_CHECK_MESSAGE_THREAD();
    if (selected != m_selected) repaint();
    m_selected = selected;
    setTooltip(selected ? kSelectedTip : "");
}

void DeviceRowComponent::setMaster(bool master) {
    CPL_CHECK_MESSAGE_THREAD();
    if (master != m_master) repaint();
    m_master = master;
}

void DeviceRowComponent::setStatus(const juce::String& text, bool blink) {
    CPL_CHECK_MESSAGE_THREAD();
    EventLogger::logMessage(m_shown.name + " : " + text);
    setTooltip(getTooltip() + "\n" + EventLogger::formatTimeOfDay(juce::Time::getCurrentTime()) + " : " + text);
    if (!blink) return;
    // A change during a blink starts the count afresh.
    m_blink = kBlinkTicks;
    startTimer(kBlinkPeriodMs);
}

void DeviceRowComponent::timerCallback() {
    // The test sees the count before the decrement: from 40, forty ticks bring it to 0, and the
    // next one clears the status lines and stops, leaving -1, which paint() treats as no blink.
    if (m_blink-- <= 0) {
        setTooltip(m_selected ? kSelectedTip : "");
        stopTimer();
    }
    repaint();
}

void DeviceRowComponent::mouseDown(const juce::MouseEvent& event) {
    // The row component receives the click in place of the list box, so it passes the selection
    // on; m_row must therefore match the row's current position.
    m_list.selectRowsBasedOnModifierKeys(m_row, event.mods, false);
}

void DeviceRowComponent::mouseUp(const juce::MouseEvent& event) {
    if (event.mouseWasClicked() && event.mods.isShiftDown()) EventLogWindow::getInstance()->showWindow(true);
}

void DeviceRowComponent::drawPicture(juce::Graphics& g, juce::Drawable* drawable, juce::Rectangle<float> area,
                                     float opacity) {
    if (drawable) drawable->drawWithin(g, area, juce::RectanglePlacement::centred, opacity);
}

void DeviceRowComponent::paint(juce::Graphics& g) {
    using Scheme = YTARLookAndFeel;
    const float w = float(getWidth());
    const float h = float(getHeight());
    const float faint = m_selected ? 1.0f : 0.4f;
    const float half = m_selected ? 1.0f : 0.5f;

    g.setColour(findColour(Scheme::DeviceAreaBackground));
    g.fillRoundedRectangle(3.0f, 4.0f, w - 7.0f, h - 9.0f, 3.0f);
    g.setColour(findColour(Scheme::DeviceBackground).withMultipliedAlpha(faint));
    g.fillRoundedRectangle(3.0f, 4.0f, w - 7.0f, h - 9.0f, 3.0f);
    g.setColour(findColour(Scheme::DeviceOutline).withMultipliedAlpha(faint));
    g.drawRoundedRectangle(2.0f, 3.0f, w - 5.0f, h - 7.0f, 3.0f, 4.0f);
    g.setColour(juce::Colours::black);

    const int wi = getWidth();
    const int hi = getHeight();
    // Without a device only the frame and this text are drawn; the marks below would show values
    // of a device that has gone.
    if (!m_shown.device) {
        g.drawFittedText("Unable to retrieve device info.", 50, 10, wi - 100, hi - 20, juce::Justification::centred,
                         3, 0.7f);
        return;
    }

    const juce::Rectangle<float> square(10.0f, 10.0f, 40.0f, 40.0f);
    const bool disabled = m_shown.state == DEVICE_STATE_DISABLED;
    drawPicture(g, m_picture.get(), square, disabled ? 0.1f : half);
    if (disabled) {
        g.setColour(juce::Colours::red);
        g.drawFittedText("disabled", square.toNearestInt(), juce::Justification::centred, 1, 0.7f);
        g.setOpacity(1.0f);
        g.setColour(juce::Colours::black);
    }

    const juce::Rectangle<float> blinkArea(15.0f, 25.0f, 20.0f, 20.0f);
    // Counts 40 to 31 show the warning mark; from 30 down the info mark fades, from 30/60 = 0.5 to
    // 1/60.
    if (m_blink > 30) drawPicture(g, m_warningMark.get(), blinkArea, half);
    else if (m_blink > 0) drawPicture(g, m_infoMark.get(), blinkArea, float(m_blink) / 60.0f);

    // The name field ends 40 pixels short of the right edge, leaving a column for the marks: at
    // width 300 it spans 56 to 260, and the master mark 267 to 290.
    g.setColour(juce::Colours::ivory.withMultipliedAlpha(half));
    g.fillRoundedRectangle(56.0f, 9.0f, w - 96.0f, h - 18.0f, 3.0f);
    g.setColour(juce::Colours::lightgrey);
    g.drawRoundedRectangle(56.0f, 9.0f, w - 96.0f, h - 18.0f, 3.0f, 1.0f);
    g.setColour(m_selected ? juce::Colours::black : juce::Colours::grey);
    g.drawFittedText(m_shown.name, 59, 10, wi - 102, hi - 20, juce::Justification::centred, 3, 0.7f);

    if (m_master)
        drawPicture(g, m_masterMark.get(), {w - 33.0f, 8.0f, 23.0f, 23.0f}, m_selected ? 1.0f : 0.75f);
    drawPicture(g, m_shown.locked ? m_lockedMark.get() : m_unlockedMark.get(), {w - 31.0f, 33.0f, 18.0f, 18.0f},
                half);
}
