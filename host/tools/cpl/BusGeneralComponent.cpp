/*
 * Shows one bus's master, rate, sync source and operation mode in four combo boxes and sends the
 * user's choices back to the bus. The bus's callbacks copy values into members and set bits in
 * m_pending; handleAsyncUpdate later takes those bits on the message thread and applies the copies
 * to the boxes. Both sides hold the global lock while they touch the copies. Choices travel the
 * other way through comboBoxChanged, which reads the copies under the lock but calls the bus
 * without it. Item ids are a value or list index plus one, because JUCE keeps id 0 for no
 * selection.
 */
#include "BusGeneralComponent.h"

#include "BinaryData.h"
#include "BusDevices.h"
#include "ConsistencyCheck.h"
#include "EventLogger.h"
#include "appDefaults.h"
#include "juce_YTARLookAndFeel.h"

using ytar::vesk::bus_impl;
using ytar::vesk::event_bus;
using ytar::vesk::global_guard;
using ytar::vesk::reference;
using ytar::vesk::CLOCK;
using ytar::vesk::OP_MODE;
using ytar::vesk::SYNC;

namespace {

constexpr int kRates = int(ytar::vesk::kNumRates);
constexpr int kSources = int(ytar::vesk::kNumClockSources);

bool setting(const char* key) {
    return AppDefaults::getInstance()->getAppSettings()->getBoolValue(key, false);
}

// Each name of a set caps bit, with its index; a name met again keeps its
// place and takes the later index.
template <class Name>
void buildNames(juce::StringPairArray& names, uint32_t caps, int count, Name name) {
    names.clear();
    // The bit is shifted within 32 bits, so count must not exceed 32. Caps of 5 with two different
    // names give the indexes 0 and 2, which fillBox turns into the ids 1 and 3.
    for (int i = 0; i < count; ++i) {
        if ((caps & (1u << i)) == 0) continue;
        const std::string text = name(i);
        if (!text.empty()) names.set(juce::String(text), juce::String(i));
    }
}

}  // namespace

BusGeneralComponent::BusGeneralComponent()
    : m_clockIcon(juce::Drawable::createFromImageData(BinaryData::clock_mstr_svg, BinaryData::clock_mstr_svgSize)),
      m_hideRates(setting("hideRatesIfSingle")),
      m_hideSyncs(setting("hideSyncsIfSingle")) {
    setName("Bus General");
    // The ids must stay the mode's value plus one: comboBoxChanged casts id - 1 to OP_MODE, and
    // handleAsyncUpdate selects m_opModeValue + 1.
    m_opMode.addItem("Normal", 1);
    m_opMode.addItem("Safe Mode Level 1", 2);
    m_opMode.addItem("Safe Mode Level 2", 3);
    m_opMode.addItem("Safe Mode Level 3", 4);
    const std::pair<juce::ComboBox*, juce::Label*> boxes[] = {
        {&m_rate, &m_rateLabel}, {&m_sync, &m_syncLabel}, {&m_master, &m_masterLabel}, {&m_opMode, &m_opModeLabel}};
    for (const auto& [box, label] : boxes) {
        box->setEditableText(false);
        box->setJustificationType(juce::Justification::centred);
        box->addListener(this);
        addAndMakeVisible(*box);
        // An attached label follows its box to the left of it, which is why resized() places the
        // boxes alone.
        label->attachToComponent(box, true);
    }
    addAndMakeVisible(m_lock);
    lookAndFeelChanged();
}

BusGeneralComponent::~BusGeneralComponent() {
    // Done in this body, while the members that the bus's callbacks write to still exist; they are
    // destroyed before any base destructor runs.
    leaveBus();
}

juce::Label& BusGeneralComponent::labelOf(juce::ComboBox& box) {
    if (&box == &m_rate) return m_rateLabel;
    if (&box == &m_sync) return m_syncLabel;
    if (&box == &m_master) return m_masterLabel;
    return m_opModeLabel;
}

void BusGeneralComponent::lookAndFeelChanged() {
    repaint();
    const juce::Colour area = findColour(YTARLookAndFeel::GlobalTabArea);
    for (juce::Label* label : {&m_rateLabel, &m_syncLabel, &m_masterLabel, &m_opModeLabel}) {
        label->setColour(juce::Label::backgroundColourId, area);
        // Derived from the background, so the text stays legible whichever colour the look and
        // feel supplies.
        label->setColour(juce::Label::textColourId, area.contrasting(1.0f));
    }
}

void BusGeneralComponent::paint(juce::Graphics& g) {
    if (m_clockIcon) m_clockIcon->drawWithin(g, {14.0f, 8.0f, 25.0f, 25.0f}, juce::RectanglePlacement::centred, 1.0f);
}

void BusGeneralComponent::resized() {
    m_master.setBounds(100, 8, 280, 24);
    m_rate.setBounds(100, 36, 120, 24);
    m_sync.setBounds(100, 64, 120, 24);
    m_opMode.setBounds(515, 36, 145, 24);
    m_lock.setBounds(230, 45, 150, 40);
}

// ---------------------------------------------------------------------------
// The library's thread, under the global lock

void BusGeneralComponent::note(uint32_t bits) {
    // Bits are added, not assigned, because JUCE folds several triggers into one update, which
    // then has to find the bits of every call before it. The caller holds the global lock, as
    // take() clears bits under it.
    m_pending |= bits;
    triggerAsyncUpdate();
}

void BusGeneralComponent::mount(reference<event_bus> bus) {
    BusPanel::mount(bus);
    if (!m_event_bus) return;
    // All the tab shows is copied now; the update only applies it. A bus
    // without devices has its rates and sources filled in all the same.
    m_pending |= kMounted;
    // The calls from here on end in note(), whose trigger also delivers the kMounted bit set
    // above.
    copySettings();
    copyDevices();
    copyFlags();
}

void BusGeneralComponent::unmount() {
    BusPanel::unmount();
    // What the bus left before it went is void; a mount that follows (the
    // panel moved to another bus) adds its own bits after this one.
    m_pending = 0;
    note(kUnmounted);
}

void BusGeneralComponent::copyFlag(bool& copy, bool (bus_impl::*read)() const, uint32_t bit) {
    if (!m_event_bus) return;
    // The getter comes in as a member pointer, so the callbacks below differ just in their copy,
    // their getter and their bit.
    copy = (m_event_bus.get()->*read)();
    note(bit);
}

void BusGeneralComponent::update_rate_readonly() {
    copyFlag(m_readonly.rate, &bus_impl::rate_readonly, kRateReadonly);
}
void BusGeneralComponent::update_sync_readonly() {
    copyFlag(m_readonly.sync, &bus_impl::sync_readonly, kSyncReadonly);
}
void BusGeneralComponent::update_master_readonly() {
    copyFlag(m_readonly.master, &bus_impl::master_readonly, kMasterReadonly);
}
void BusGeneralComponent::update_io_size_readonly() {
    if (m_event_bus) note(kIoSizeReadonly);
}
void BusGeneralComponent::update_op_mode_readonly() {
    copyFlag(m_readonly.opMode, &bus_impl::op_mode_readonly, kOpModeReadonly);
}
void BusGeneralComponent::update_nickname_readonly() {
    copyFlag(m_readonly.nickname, &bus_impl::nickname_readonly, kNicknameReadonly);
}

void BusGeneralComponent::update_clock() {
    if (!m_event_bus) return;
    m_rateValue = m_event_bus->clock();
    note(kClock);
}

void BusGeneralComponent::update_clock_caps() {
    if (!m_event_bus) return;
    // The value is copied along with the names because fillBox clears the box and must select the
    // current rate again.
    m_rateValue = m_event_bus->clock();
    m_rateCaps = m_event_bus->clock_caps();
    const event_bus& bus = *m_event_bus;
    buildNames(m_rateNames, m_rateCaps, kRates, [&bus](int i) { return bus.clock_name(CLOCK(i)); });
    note(kClockCaps);
}

void BusGeneralComponent::update_sync() {
    if (!m_event_bus) return;
    m_syncValue = m_event_bus->sync();
    note(kSync);
}

void BusGeneralComponent::update_sync_names() {
    if (!m_event_bus) return;
    m_syncValue = m_event_bus->sync();
    const event_bus& bus = *m_event_bus;
    buildNames(m_syncNames, bus.sync_caps(), kSources, [&bus](int i) { return bus.sync_name(SYNC(i)); });
    note(kSyncNames | kSync);
}

void BusGeneralComponent::update_sync_caps() {
    if (!m_event_bus) return;
    m_syncValue = m_event_bus->sync();
    note(kSyncCaps);
}

void BusGeneralComponent::update_devicelist() {
    if (m_event_bus) copyDeviceList();
}

// Shared by the bus's callback and actionListenerCallback. The caller must hold the global lock
// and have checked m_event_bus, which copyDevices uses unchecked.
void BusGeneralComponent::copyDeviceList() {
    copyDevices();
    // The boxes that a bus without devices blanked show its values again.
    if (!m_busEmpty) copySettings();
}

void BusGeneralComponent::copyDevices() {
    // The two lists run in parallel: index i in both is the same device, and i + 1 is its id in
    // the master box.
    m_masterGuids.clear();
    m_masterNames.clear();
    for (const cpl::BusDevice& device : cpl::busDevices(*m_event_bus)) {
        m_masterGuids.push_back(device.guid);
        m_masterNames.push_back(device.nickname);
    }
    m_masterGuid = m_event_bus->master();
    m_busEmpty = m_event_bus->empty();
    // kMaster goes with the list, since showDevices clears the master box and showMaster has to
    // select in it again.
    note(kDeviceList | kMaster);
}

void BusGeneralComponent::copySettings() {
    update_clock();
    update_clock_caps();
    update_sync_names();
    update_sync_caps();
    update_sync();
    update_master();
    update_op_mode();
}

void BusGeneralComponent::copyFlags() {
    update_rate_readonly();
    update_sync_readonly();
    update_master_readonly();
    update_io_size_readonly();
    update_op_mode_readonly();
    update_nickname_readonly();
}

void BusGeneralComponent::update_devices() {
    if (!m_event_bus) return;
    const std::vector<cpl::BusDevice> devices = cpl::busDevices(*m_event_bus);
    // An unchanged list is not copied again, which spares the boxes a refill. The sizes are
    // compared first, so the loop never indexes past the copies: with two devices copied and three
    // present, it does not run at all.
    bool same = devices.size() == m_masterGuids.size();
    for (size_t i = 0; same && i < devices.size(); ++i)
        same = devices[i].guid == m_masterGuids[i] && devices[i].nickname == m_masterNames[i];
    if (!same) update_devicelist();
}

void BusGeneralComponent::update_master() {
    if (!m_event_bus) return;
    m_lock.attachToMaster(m_event_bus);
    m_masterGuid = m_event_bus->master();
    note(kMaster);
}

void BusGeneralComponent::update_op_mode() {
    if (!m_event_bus) return;
    m_opModeValue = m_event_bus->op_mode();
    note(kOpMode);
}

// ---------------------------------------------------------------------------
// The message thread

bool BusGeneralComponent::take(uint32_t bit) {
    // Tests and clears in one step, so each bit is acted on once; the caller must hold the global
    // lock for that.
    if ((m_pending & bit) == 0) return false;
    m_pending &= ~bit;
    return true;
}

void BusGeneralComponent::handleAsyncUpdate() {
    CPL_CHECK_MESSAGE_THREAD();
    BusPanel::handleAsyncUpdate();
    // Held to the end, so that no callback changes the copies between two steps. The steps change
    // the boxes with dontSendNotification, or the bus's own values would come back through
    // comboBoxChanged as the user's choices.
    global_guard lock;
    // When the panel moved to another bus, kUnmounted and the new bus's bits are pending together.
    // Clearing has to come first, or it would wipe what the new bus filled in.
    if (take(kUnmounted)) {
        clearContent();
        setEnabled(false);
    }
    if (!m_event_bus) return;
    if (take(kMounted)) setEnabled(true);
    // A list is filled before its plain selection is applied, as filling clears the box.
    if (take(kSyncNames)) fillBox(m_sync, m_syncNames, m_syncValue + 1, m_hideSyncs);
    if (take(kSync)) m_sync.setSelectedId(m_syncValue + 1, juce::dontSendNotification);
    if (take(kSyncCaps)) showChoices(m_sync, m_hideSyncs);
    if (take(kClockCaps)) fillBox(m_rate, m_rateNames, m_rateValue + 1, m_hideRates);
    if (take(kClock)) m_rate.setSelectedId(m_rateValue + 1, juce::dontSendNotification);
    // Comes after the rate and sync boxes are filled, because for a bus without devices it blanks
    // their text again.
    if (take(kDeviceList)) showDevices();
    if (take(kMaster)) showMaster();
    // The bit is taken even when the bus is empty, and the box stays blank. Once devices appear,
    // copyDeviceList runs copySettings, which sets the bit anew.
    if (take(kOpMode) && !m_busEmpty) m_opMode.setSelectedId(m_opModeValue + 1, juce::dontSendNotification);
    if (take(kRateReadonly)) showReadonly(m_rate, m_readonly.rate, "sample rate changes are ");
    if (take(kSyncReadonly)) showReadonly(m_sync, m_readonly.sync, "sync source changes are ");
    if (take(kMasterReadonly)) showReadonly(m_master, m_readonly.master, "master device changes are ");
    if (take(kOpModeReadonly)) showReadonly(m_opMode, m_readonly.opMode, "operation mode changes are ");
    if (take(kNicknameReadonly)) {
        const bool readonly = m_readonly.nickname;
        EventLogger::logMessage(juce::String("nickname changes are ") + (readonly ? "not " : "") + "allowed.");
        // No box here edits nicknames, so the flag is passed on to this panel's action listeners.
        sendActionMessage(readonly ? kClientsOpen : kClientsClosed);
    }
    m_pending &= ~kIoSizeReadonly;  // the panel has no control for it
}

void BusGeneralComponent::showDevices() {
    m_master.clear(juce::dontSendNotification);
    if (m_busEmpty) {
        m_rate.setText({}, juce::dontSendNotification);
        m_sync.setText({}, juce::dontSendNotification);
        m_opMode.setText({}, juce::dontSendNotification);
        return;
    }
    // Devices without a nickname get no item, but the ids keep counting them: the names "A", ""
    // and "C" give the ids 1 and 3, so an id still leads to the right GUID.
    for (size_t i = 0; i < m_masterNames.size(); ++i)
        if (!m_masterNames[i].empty()) m_master.addItem(juce::String(m_masterNames[i]), int(i) + 1);
}

void BusGeneralComponent::clearContent() {
    for (juce::ComboBox* box : {&m_rate, &m_sync, &m_master}) {
        box->clear(juce::dontSendNotification);
        box->setText({}, juce::dontSendNotification);
    }
    // Loses its text alone; its four items are fixed in the constructor and would not be added
    // again.
    m_opMode.setText({}, juce::dontSendNotification);
    m_master.setTooltip(kNoMasterTip);
}

void BusGeneralComponent::fillBox(juce::ComboBox& box, const juce::StringPairArray& names, int selected, bool hide) {
    box.clear(juce::dontSendNotification);
    // The array holds each index as text, so a name stored with "2" becomes the item with id 3.
    for (int i = 0; i < names.size(); ++i)
        box.addItem(names.getAllKeys()[i], names.getAllValues()[i].getIntValue() + 1);
    box.setSelectedId(selected, juce::dontSendNotification);
    showChoices(box, hide);
}

void BusGeneralComponent::showChoices(juce::ComboBox& box, bool hide) {
    // With hide set, a box with one item or none disappears together with its label; two items
    // always show.
    const bool visible = box.getNumItems() > 1 || !hide;
    box.setVisible(visible);
    labelOf(box).setVisible(visible);
}

void BusGeneralComponent::showMaster() {
    // Reset first, so that a master missing from the list leaves no selection and the "Unknown."
    // tip.
    m_master.setSelectedItemIndex(-1, juce::dontSendNotification);
    m_master.setTooltip("Unknown.");
    for (size_t i = 0; i < m_masterGuids.size(); ++i) {
        // A GUID of 0 counts as no master and matches no entry.
        if (m_masterGuids[i] != m_masterGuid || m_masterGuid == 0) continue;
        m_master.setSelectedId(int(i) + 1, juce::dontSendNotification);
        // Printed in two 32-bit halves, each padded to eight digits, so leading zeros survive:
        // 0x0000000100000002 reads 0000000100000002. A master without a nickname has no item to
        // select but still gets this tip.
        m_master.setTooltip(juce::String::formatted("Unique Id: %08X%08X", unsigned(m_masterGuid >> 32),
                                                    unsigned(m_masterGuid & 0xFFFFFFFFu)));
        return;
    }
}

void BusGeneralComponent::showReadonly(juce::ComboBox& box, bool readonly, const char* what) {
    box.setEnabled(!readonly);
    box.setTooltip(readonly ? kReadOnlyTip : "");
    EventLogger::logMessage(juce::String(what) + (readonly ? "not " : "") + "allowed.");
}

void BusGeneralComponent::comboBoxChanged(juce::ComboBox* box) {
    CPL_CHECK_MESSAGE_THREAD();
    const int id = box->getSelectedId();
    reference<event_bus> bus;
    int32_t rate = 0;
    int32_t sync = 0;
    uint64_t guid = 0;
    bool listed = false;
    {
        global_guard lock;
        // A reference of this call's own, so the code below does not depend on m_event_bus, which
        // an unmount may change once the lock is released.
        bus = m_event_bus;
        rate = m_rateValue;
        sync = m_syncValue;
        // The list may have shrunk since the box was filled: id 3 with two GUIDs left is not
        // listed, and the choice is dropped.
        listed = id > 0 && size_t(id - 1) < m_masterGuids.size();
        if (listed) guid = m_masterGuids[size_t(id - 1)];
    }
    if (!bus || id == 0) return;
    // The driver's call goes outside the lock, which the library's thread
    // needs meanwhile.
    if (box == &m_rate) {
        // Choosing the current value makes no call: with rate 3 the selected id is 4, which equals
        // rate + 1.
        if (id != rate + 1) change("sample rate", [&] { bus->clock(CLOCK(id - 1)); });
    } else if (box == &m_sync) {
        if (id != sync + 1) change("sync source", [&] { bus->sync(SYNC(id - 1)); });
    } else if (box == &m_opMode) {
        // The current mode is asked of the bus, not taken from the copy, and inside change(), so
        // that a library exception from the query is logged too.
        change("operation mode", [&] {
            if (id != int(bus->op_mode()) + 1) bus->op_mode(OP_MODE(id - 1));
        });
    } else if (box == &m_master && listed) {
        change("master device", [&] {
            if (guid == bus->master()) return;
            bool found = false;
            {
                // Covers the lookup alone and is released before the master is set. A device that
                // has left the bus since the list was copied is not found, and nothing is sent.
                global_guard lock;
                found = cpl::busHasDevice(*bus, guid);
            }
            if (found) bus->master(guid);
        });
    }
}

// Runs set on the calling thread and logs a library exception instead of letting it reach JUCE's
// message loop; other exception types pass through. Being a template defined here, it serves
// callers in this file.
template <class Set>
void BusGeneralComponent::change(const char* what, Set set) {
    try {
        set();
    } catch (const ytar::exception::base& e) {
        EventLogger::logMessage(juce::String(what) + " change failed: " + juce::String(e.m_message));
    }
}

void BusGeneralComponent::actionListenerCallback(const juce::String& message) {
    if (message != kNicknameChanged) return;
    // The General tab renamed a device on this thread: the list is copied
    // here, under the lock, as its callback would.
    global_guard lock;
    // Only the copies change here; the boxes follow in the update that note() triggers.
    if (m_event_bus) copyDeviceList();
}
