// The simulated Vesk interface as the driver and the library meet it through
// the bus: owner protocol, text byte order, clock accept and lock, resets,
// access rules, layout, and the fault hooks.
#include <gtest/gtest.h>

#include <functional>

#include "SimTestSupport.h"

namespace platform::sim::test {
namespace {

using namespace vesk;

constexpr uint64_t kForeign = 0xFFC5000100000040ull;  // another host's notification address

// What a host learns by walking the block the way the driver does.
struct Walk {
    // Pairs of offset and size, both in quadlets: 0 and 1 for the global section, 2 and 3 for the
    // transmitters, 4 and 5 for the receivers. It is sized in advance because the vector's length
    // sets how much is read.
    std::vector<uint32_t> table = std::vector<uint32_t>(10);
    // Left empty until the table has been read, since its length depends on what the device
    // reports.
    std::vector<uint32_t> global;
    struct Entry {
        std::vector<uint32_t> fields = std::vector<uint32_t>(kEntryFieldQuadlets);
        std::vector<std::string> names;
    };
    std::vector<Entry> tx, rx;
};

// Reads one stream section, starting at byte offset base. It serves receivers as well, although it
// uses the TX_ offsets, so it relies on both kinds of section having the same shape. On a failed
// read it returns that status and leaves the entries read so far in out.
FwStatus readEntries(Registers& r, uint32_t base, std::vector<Walk::Entry>& out) {
    // The step between entries is the size the device reports, in quadlets, and not the size of
    // the fields known here. That is what lets it walk entries with padding at the end.
    uint32_t count = r.quadlet(base + TX_COUNT), size = r.quadlet(base + TX_ENTRY_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        Walk::Entry e;
        // NAME_LIST_SIZE is in bytes and the buffer holds quadlets, hence the division by 4.
        std::vector<uint32_t> names(NAME_LIST_SIZE / 4);
        uint32_t at = base + entryOffset(i, size);
        FwStatus s = r.read(at, e.fields);
        // The names are fetched just when the fields arrived, so the status of a first failure is
        // not overwritten by a later success.
        if (s == FwStatus::Complete) s = r.read(at + TX_CHANNEL_NAMES, names);
        if (s != FwStatus::Complete) return s;
        e.names = readNameList(names.data(), NAME_LIST_SIZE, 64, 255);
        out.push_back(e);
    }
    return FwStatus::Complete;
}

// The order matters: the table comes first, as it gives the place and size of what follows. The
// checks are EXPECT because the function returns a value, and ASSERT works only in functions
// returning void. A failed read is therefore recorded and the walk goes on.
Walk walk(Registers& r) {
    Walk w;
    EXPECT_EQ(r.read(SECTION_OFFSETS, w.table), FwStatus::Complete);
    // Reads the smaller of what the device reports and what is known here. A short section is not
    // overrun, and a longer one is cut to GLOBAL_SECTION_QUADLETS.
    w.global.resize(std::min(w.table[1], GLOBAL_SECTION_QUADLETS));
    // Offsets in the table count quadlets while reads take bytes, so each is multiplied by 4.
    EXPECT_EQ(r.read(4 * w.table[0], w.global), FwStatus::Complete);
    EXPECT_EQ(readEntries(r, 4 * w.table[2], w.tx), FwStatus::Complete);
    EXPECT_EQ(readEntries(r, 4 * w.table[4], w.rx), FwStatus::Complete);
    return w;
}

// Adds two shortcuts to the bus fixture. Both go through regs, so a device must be attached before
// they are used.
class VeskTest : public DeviceOnBusTest {
protected:
    uint32_t globalBase() { return regs->globalBase(); }
    // Makes the sink the owner, which is what lets it receive notifications. The swap returns the
    // old value, so getting kOwnerNone back proves that it took effect. A failed ASSERT leaves
    // this helper but not the test that called it.
    void claim(const Sink& sink) {
        ASSERT_EQ(regs->swapOwner(globalBase(), kOwnerNone, sink.ownerValue()), kOwnerNone);
    }
};

// A compare-swap stores the new value just when the register holds the expected one, and returns
// what was there before. On a free device both swaps succeed. On one held by another host both
// fail and return the other host's value, which stays in place.
TEST_F(VeskTest, ClaimAndReleaseByCompareSwap) {
    struct Case {
        const char* name;
        std::optional<uint64_t> foreign;
    } cases[] = {{"free", std::nullopt}, {"owned by another host", kForeign}};
    // A new serial in each pass gives each device its own GUID.
    uint32_t serial = 1;
    for (const Case& c : cases) {
        VeskDeviceConfig config = defaultVeskConfig(serial++);
        config.faults.foreignOwner = c.foreign;
        auto device = attach(config);
        Sink sink(bus);
        // What the register must hold before the claim, and again after the release: the other
        // host's address if there is one, else kOwnerNone.
        uint64_t mine = sink.ownerValue(), before = c.foreign.value_or(kOwnerNone);

        EXPECT_EQ(regs->swapOwner(globalBase(), kOwnerNone, mine), before) << c.name;
        EXPECT_EQ(device->owner(), c.foreign ? before : mine) << c.name;
        std::vector<uint32_t> octlet(2);
        ASSERT_EQ(regs->read(globalBase() + GLOBAL_OWNER, octlet), FwStatus::Complete);
        // Ownership is a 64-bit value in two quadlets, the high half first. Reading it back over
        // the bus checks that the register agrees with the device's own state.
        EXPECT_EQ(uint64_t(octlet[0]) << 32 | octlet[1], device->owner()) << c.name;

        // Returns mine when the claim had worked. In the foreign case the expected value does not
        // match, so a host cannot release an ownership it does not have.
        EXPECT_EQ(regs->swapOwner(globalBase(), mine, kOwnerNone), c.foreign ? before : mine) << c.name;
        EXPECT_EQ(device->owner(), before) << c.name;
        bus.removeDevice(device->guid());
    }
}

// Characters fill a quadlet from its low byte up, so "AB" is the quadlet 0x00004241. The bus
// carries the high byte first, which puts the bytes in the order 0, 0, B, A.
TEST_F(VeskTest, NicknameTravelsInTheRegisterTextOrder) {
    auto device = attach();
    std::vector<uint32_t> text(GLOBAL_NICKNAME_SIZE / 4);
    for (size_t i = 0; i < 2; ++i) setTextChar(text.data(), i, "AB"[i]);
    ASSERT_EQ(regs->write(globalBase() + GLOBAL_NICKNAME, text), FwStatus::Complete);

    uint8_t raw[8];
    // Reads plain bytes from the bus and not quadlets through regs. A conversion made the same way
    // in both directions would otherwise cancel out and hide a wrong order.
    ASSERT_EQ(bus.read(regs->target(), reg(globalBase() + GLOBAL_NICKNAME), raw, 8), FwStatus::Complete);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 8), (std::vector<uint8_t>{0, 0, 'B', 'A', 0, 0, 0, 0}));
    EXPECT_EQ(device->nickname(), "AB");
}

// The two delays run one after the other: acceptance comes 2 ms after the write, and the lock 50
// ms after acceptance. Each edge is tested by stopping one nanosecond early and then taking the
// last step.
TEST_F(VeskTest, ClockWriteIsAcceptedThenLocksAfterTheDelay) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.clock.acceptDelayNs = 2 * kMs;
    config.clock.lockDelayNs = 50 * kMs;
    auto device = attach(config);
    Sink sink(bus);
    claim(sink);
    const uint32_t word = clockWord(1, 4);  // 44.1 kHz, AES Any

    ASSERT_EQ(regs->write(globalBase() + GLOBAL_CLOCK_SOURCE_AND_RATE, {word}), FwStatus::Complete);
    // The register shows the new word at once, before the device has accepted it.
    EXPECT_EQ(device->clockWord(), word);
    SimClock::advance(2 * kMs - 1);
    // Moving the clock is not enough; settle lets the work that has come due run and its
    // notifications arrive. Each check of the sink follows one.
    bus.settle();
    EXPECT_TRUE(sink.quadlets().empty());
    SimClock::advance(1);
    bus.settle();
    // It was locked to 48 kHz; taking the new selection drops that lock.
    EXPECT_EQ(sink.quadlets(), std::vector<uint32_t>{NOTIFY_CLOCK_SELECT_ACCEPTED | NOTIFY_LOCK_CHANGED});
    EXPECT_EQ(regs->quadlet(globalBase() + GLOBAL_STATUS) & GLOBAL_STATUS_LOCKED, 0u);

    SimClock::advance(50 * kMs - 1);
    bus.settle();
    // Still the one notification from acceptance, so the lock has not come early.
    EXPECT_EQ(sink.quadlets().size(), 1u);
    SimClock::advance(1);
    bus.settle();
    EXPECT_EQ(sink.quadlets().back(), NOTIFY_LOCK_CHANGED);
    EXPECT_EQ(regs->quadlet(globalBase() + GLOBAL_STATUS) & GLOBAL_STATUS_LOCKED, GLOBAL_STATUS_LOCKED);
    // The measured rate follows the new selection once the lock is there.
    EXPECT_EQ(regs->quadlet(globalBase() + GLOBAL_SAMPLERATE), 44100u);

    // The same selection again is accepted without touching the lock.
    ASSERT_EQ(regs->write(globalBase() + GLOBAL_CLOCK_SOURCE_AND_RATE, {word}), FwStatus::Complete);
    SimClock::advance(100 * kMs);
    bus.settle();
    // Two notifications came from the first write and one from this one. A lost and regained lock
    // would have added more or set a further bit.
    EXPECT_EQ(sink.quadlets().size(), 3u);
    EXPECT_EQ(sink.quadlets().back(), NOTIFY_CLOCK_SELECT_ACCEPTED);
}

// A selection the device refuses still stays in the register, but causes no notification and
// leaves the lock at 48 kHz. Clearing caps bit 6, for example, makes a word with rate code 6
// refused. In the last case two writes come before the clock moves, and one acceptance and one
// lock follow, for the second word. That device starts unlocked, so its acceptance carries no lock
// change.
TEST_F(VeskTest, ClockSelectionsTheDeviceDoesNotFollow) {
    auto none = [](VeskDeviceConfig&) {};
    struct Case {
        const char* name;
        std::function<void(VeskDeviceConfig&)> tweak;
        std::vector<uint32_t> words;  // written in turn; the register keeps the last
        std::vector<uint32_t> notifications;
        bool locked;
        uint32_t rate;
    } cases[] = {
        {"rate not in caps", [](VeskDeviceConfig& c) { c.clock.caps &= ~(1u << 6); }, {clockWord(6, 12)}, {}, true, 48000},
        {"source not in caps", none, {clockWord(2, 6)}, {}, true, 48000},
        {"bits outside the fields", none, {0x10000 | clockWord(1, 12)}, {}, true, 48000},
        {"never accepts", [](VeskDeviceConfig& c) { c.faults.neverAccept = true; }, {clockWord(1, 12)}, {}, true, 48000},
        {"never locks", [](VeskDeviceConfig& c) { c.faults.neverLock = true; }, {clockWord(1, 12)},
         {NOTIFY_CLOCK_SELECT_ACCEPTED | NOTIFY_LOCK_CHANGED}, false, 0},
        {"a second write overtakes the first", [](VeskDeviceConfig& c) { c.clock.locked = false; },
         {clockWord(3, 12), clockWord(4, 12)}, {NOTIFY_CLOCK_SELECT_ACCEPTED, NOTIFY_LOCK_CHANGED}, true, 96000},
    };
    uint32_t serial = 1;
    for (const Case& c : cases) {
        VeskDeviceConfig config = defaultVeskConfig(serial++);
        c.tweak(config);
        auto device = attach(config);
        Sink sink(bus);
        claim(sink);
        // No time passes between the writes, so a second word finds the first still pending.
        for (uint32_t word : c.words) {
            ASSERT_EQ(regs->write(globalBase() + GLOBAL_CLOCK_SOURCE_AND_RATE, {word}), FwStatus::Complete);
        }
        // Two steps, because the lock delay starts counting at acceptance and not at the write.
        for (int i = 0; i < 2; ++i) {  // time to accept, then to lock
            SimClock::advance(1000 * kMs);
            bus.settle();
        }
        EXPECT_EQ(device->clockWord(), c.words.back()) << c.name;
        // Compares the whole sequence, so an extra notification fails the case as surely as a
        // missing one or a changed order.
        EXPECT_EQ(sink.quadlets(), c.notifications) << c.name;
        EXPECT_EQ(device->locked(), c.locked) << c.name;
        // A device that has lost its lock measures 0, as the case that never locks expects.
        EXPECT_EQ(device->measuredRate(), c.rate) << c.name;
        bus.removeDevice(device->guid());
    }
}

// A reset clears the owner whether it was this host or another. The exception is a foreign owner
// with foreignOwnerKeptAtReset set, which is still there afterwards.
TEST_F(VeskTest, BusResetFreesTheOwnerUnlessAnotherHostHoldsIt) {
    struct Case {
        const char* name;
        std::optional<uint64_t> foreign;
        bool kept;
        uint64_t after;
    } cases[] = {
        {"ours", std::nullopt, false, kOwnerNone},
        {"foreign, leaves", kForeign, false, kOwnerNone},
        {"foreign, holds it", kForeign, true, kForeign},
    };
    uint32_t serial = 1;
    for (const Case& c : cases) {
        VeskDeviceConfig config = defaultVeskConfig(serial++);
        config.faults.foreignOwner = c.foreign;
        config.faults.foreignOwnerKeptAtReset = c.kept;
        auto device = attach(config);
        Sink sink(bus);
        // Claimed just on the free device; claim insists on finding no owner.
        if (!c.foreign) claim(sink);
        uint32_t generation = bus.generation();
        bus.reset();
        EXPECT_EQ(bus.generation(), generation + 1) << c.name;
        EXPECT_EQ(device->owner(), c.after) << c.name;
        // Sent after the reset to show where it goes. The sink stays empty in each case, as the
        // owner is by then either nobody or the other host.
        device->notify(NOTIFY_LOCK_CHANGED);
        bus.settle();
        EXPECT_TRUE(sink.quadlets().empty()) << c.name;
        bus.removeDevice(device->guid());
    }
}

// The cases sort into two errors: addresses outside the block give AddressError, while a wrong
// alignment, size or kind of access gives TypeError. The requests are wrapped in lambdas so that
// they run in the loop, in order, next to the name of their case.
TEST_F(VeskTest, AccessRules) {
    auto device = attach();
    const uint32_t g = globalBase();
    // The first offset past the block, so end - 4 is the last readable quadlet. Reading 8 bytes
    // from there crosses the end and fails as a whole.
    const uint32_t end = VeskLayout::of(device->config()).totalBytes;
    uint8_t bytes[12] = {};
    struct Case {
        const char* name;
        std::function<FwStatus()> run;
        FwStatus expected;
    } cases[] = {
        {"read to the end", [&] { return bus.read(regs->target(), reg(end - 4), bytes, 4); }, FwStatus::Complete},
        {"read past the block", [&] { return bus.read(regs->target(), reg(end - 4), bytes, 8); }, FwStatus::AddressError},
        {"read below the base", [&] { return bus.read(regs->target(), FwAddress{0xFFFF, 0}, bytes, 4); }, FwStatus::AddressError},
        {"unaligned read", [&] { return bus.read(regs->target(), reg(2), bytes, 4); }, FwStatus::TypeError},
        {"partial quadlet", [&] { return bus.read(regs->target(), reg(0), bytes, 3); }, FwStatus::TypeError},
        {"write a read-only register", [&] { return regs->write(g + GLOBAL_STATUS, {0}); }, FwStatus::TypeError},
        {"write spills into read-only", [&] { return regs->write(g + GLOBAL_ENABLE, {1, 1}); }, FwStatus::TypeError},
        {"write the section table", [&] { return regs->write(0, {0}); }, FwStatus::TypeError},
        {"write the owner", [&] { return regs->write(g + GLOBAL_OWNER, {0, 0}); }, FwStatus::TypeError},
        {"lock the nickname", [&] { return bus.compareSwap(regs->target(), reg(g + GLOBAL_NICKNAME), bytes, bytes, bytes, 8); }, FwStatus::TypeError},
        {"quadlet lock on the owner", [&] { return bus.compareSwap(regs->target(), reg(g + GLOBAL_OWNER), bytes, bytes, bytes, 4); }, FwStatus::TypeError},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
    // The spilling write carried a 1 for the enable register, which is writable, followed by a
    // read-only one. Enable is still 0, so a refused request changes nothing, not even its
    // permitted part.
    EXPECT_EQ(device->enable(), 0u);
    EXPECT_EQ(device->owner(), kOwnerNone);
    // Eleven requests, of which the first succeeds.
    EXPECT_EQ(device->counters().failedRequests, 10u);
}

// Each register gets its own value, such as 10 and 11 for the two transmit channels and 20 and 21
// for the receive channels. A write landing in the wrong entry or section would show.
TEST_F(VeskTest, HostWrittenFieldsAreKept) {
    auto device = attach();
    const uint32_t g = globalBase();
    const VeskLayout layout = VeskLayout::of(device->config());
    // The clock word and the enable register are neighbours, so one write of two quadlets sets
    // both.
    ASSERT_EQ(regs->write(g + GLOBAL_CLOCK_SOURCE_AND_RATE, {clockWord(4, 12), 1}), FwStatus::Complete);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(regs->write(layout.txEntry(i) + TX_ISOCH_CHANNEL, {10 + i}), FwStatus::Complete);
        ASSERT_EQ(regs->write(layout.txEntry(i) + TX_SPEED, {i}), FwStatus::Complete);
        ASSERT_EQ(regs->write(layout.rxEntry(i) + RX_ISOCH_CHANNEL, {20 + i}), FwStatus::Complete);
        ASSERT_EQ(regs->write(layout.rxEntry(i) + RX_SEQUENCE_START, {0}), FwStatus::Complete);
    }
    EXPECT_EQ(regs->write(layout.txEntry(0) + TX_AUDIO_CHANNELS, {4}), FwStatus::TypeError);
    EXPECT_EQ(device->clockWord(), clockWord(4, 12));
    EXPECT_EQ(device->enable(), 1u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(device->txChannel(i), 10 + i);
        EXPECT_EQ(device->txSpeed(i), i);
        EXPECT_EQ(device->rxChannel(i), 20 + i);
        EXPECT_EQ(device->rxSequenceStart(i), 0u);
    }
    // There are two transmitters, so index 2 is the first one past the end.
    EXPECT_THROW(device->txChannel(2), std::out_of_range);
    // One joint write, eight in the loop and the refused one to TX_AUDIO_CHANNELS make 10. The
    // counter includes refused writes.
    EXPECT_EQ(device->counters().writes, 10u);
}

// Walks the default device over the bus as a host would, and checks the values that the layout and
// the default config should produce together.
TEST_F(VeskTest, DefaultDeviceReadsAsAMuvX16) {
    auto device = attach();
    Walk w = walk(*regs);
    EXPECT_EQ(w.table[0], SECTION_OFFSETS_SIZE / 4);
    EXPECT_EQ(w.table[1], GLOBAL_SECTION_QUADLETS);
    // The sections lie end to end: each starts where the one before it stops, offset plus size.
    // The next line checks the same for the receivers.
    EXPECT_EQ(w.table[2], w.table[0] + w.table[1]);
    EXPECT_EQ(w.table[4], w.table[2] + w.table[3]);
    EXPECT_EQ(w.global[GLOBAL_CLOCK_SOURCE_AND_RATE / 4], clockWord(2, 12));
    EXPECT_EQ(w.global[GLOBAL_STATUS / 4], GLOBAL_STATUS_LOCKED);
    EXPECT_EQ(w.global[GLOBAL_SAMPLERATE / 4], 48000u);
    std::vector<std::string> sync = readNameList(&w.global[GLOBAL_SYNC_NAMES / 4], NAME_LIST_SIZE, 13, 255);
    ASSERT_EQ(sync.size(), 13u);
    // The position of a name is the source number used in the clock word. The default word is
    // clockWord(2, 12), so its source is entry 12, "Internal".
    EXPECT_EQ(sync[7], "Word Clock");
    EXPECT_EQ(sync[12], "Internal");
    EXPECT_EQ(std::string(1, textChar(&w.global[GLOBAL_NICKNAME / 4], 0)), "M");
    ASSERT_EQ(w.tx.size(), 2u);
    ASSERT_EQ(w.rx.size(), 2u);
    EXPECT_EQ(w.tx[0].fields[TX_AUDIO_CHANNELS / 4], 8u);
    EXPECT_EQ(w.tx[0].fields[TX_MIDI_PORTS / 4], 1u);
    EXPECT_EQ(w.tx[1].names.back(), "ADAT In 8");
    EXPECT_EQ(w.rx[1].fields[RX_AUDIO_CHANNELS / 4], 8u);
    EXPECT_EQ(w.rx[0].names.front(), "Analog Out 1");
    EXPECT_EQ(w.rx[0].names.size(), 8u);
}

// Devices that stretch or break the layout the driver expects.
TEST_F(VeskTest, LayoutFaults) {
    // Makes n different names of exactly the given length. The last two characters count, with a
    // letter for the tens and a digit for the ones, so name 13 ends in "b3". The length must be at
    // least 2.
    auto longNames = [](int n, size_t length) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back(std::string(length - 2, 'x') + char('a' + i / 10) + char('0' + i % 10));
        return names;
    };
    VeskDeviceConfig shortGlobal = defaultVeskConfig(1);
    // The global section ends with the clock caps quadlet, the shortest form tested here.
    shortGlobal.globalQuadlets = GLOBAL_CAPS_MIN_QUADLETS;
    VeskDeviceConfig padded = defaultVeskConfig(2);
    // The two sections get different padding, 2 and 5 quadlets, so a reader using one section's
    // entry size for the other would land in the wrong place.
    padded.transmitters.entryQuadlets = kEntryMinQuadlets + 2;
    padded.receivers.entryQuadlets = kEntryMinQuadlets + 5;
    VeskDeviceConfig many = defaultVeskConfig(3);
    // Each list comes to 200 characters before separators, once as 20 short names and once as 5
    // long ones. The number of entries, 3 and 5, differs as well.
    many.transmitters.entries.assign(3, VeskEntry{20, 0, longNames(20, 10)});
    many.receivers.entries.assign(5, VeskEntry{5, 1, longNames(5, 40)});

    {
        auto device = attach(shortGlobal);
        Walk w = walk(*regs);
        ASSERT_EQ(w.global.size(), GLOBAL_CAPS_MIN_QUADLETS);
        EXPECT_EQ(w.global.back(), device->config().clock.caps);  // GLOBAL_CLOCK_CAPS is the last quadlet
        // The transmitters move up to follow the shortened section directly, with no gap left
        // behind.
        EXPECT_EQ(w.table[2], w.table[0] + GLOBAL_CAPS_MIN_QUADLETS);
        EXPECT_EQ(w.tx.size(), 2u);
        bus.removeDevice(device->guid());
    }
    {
        auto device = attach(padded);
        Walk w = walk(*regs);
        // A section starts with two quadlets, the count and the entry size, followed by the two
        // entries with their padding.
        EXPECT_EQ(w.table[3], 2 + 2 * (kEntryMinQuadlets + 2));
        EXPECT_EQ(w.tx[1].names.front(), "ADAT In 1");
        EXPECT_EQ(w.rx[1].fields[RX_AUDIO_CHANNELS / 4], 8u);
        // The byte offset of the first padding quadlet in transmitter 0: start of the section,
        // plus start of the entry, plus the quadlets that hold real data.
        uint32_t padding = 4 * w.table[2] + entryOffset(0, kEntryMinQuadlets + 2) + 4 * kEntryMinQuadlets;
        EXPECT_EQ(regs->quadlet(padding), VeskRegisterImage::kPadding);
        bus.removeDevice(device->guid());
    }
    {
        auto device = attach(many);
        Walk w = walk(*regs);
        ASSERT_EQ(w.tx.size(), 3u);
        ASSERT_EQ(w.rx.size(), 5u);
        EXPECT_EQ(w.tx[2].names.size(), 20u);
        EXPECT_EQ(w.tx[2].fields[TX_AUDIO_CHANNELS / 4], 20u);
        EXPECT_EQ(w.rx[4].names[4].size(), 40u);
        bus.removeDevice(device->guid());
    }
}

// The report changes what the registers say and leaves the real layout alone. Offsets below are
// therefore worked out with kEntryMinQuadlets and not with the reported size of 3.
TEST_F(VeskTest, LyingDeviceReportsWhatItIsTold) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.faults.report.txCount = 1000;
    config.faults.report.rxEntryQuadlets = 3;
    config.faults.report.globalQuadlets = 500;
    // This is the real config and not the report: the count may differ from the number of names,
    // as long as a stream can carry it.
    config.transmitters.entries[0].audioChannels = 64;  // with 8 names
    // The empty first element leaves receiver 0 with its true values, 8 channels and 1 MIDI port.
    // Just receiver 1 is overridden.
    config.faults.report.rxEntries = {{}, {0xFFFFFFFF, 0xFFFFFFFF}};
    auto device = attach(config);
    std::vector<uint32_t> table(10);
    ASSERT_EQ(regs->read(0, table), FwStatus::Complete);
    EXPECT_EQ(table[1], 500u);
    uint32_t tx = 4 * table[2], rx = 4 * table[4];
    EXPECT_EQ(regs->quadlet(tx + TX_COUNT), 1000u);
    EXPECT_EQ(regs->quadlet(tx + entryOffset(0, kEntryMinQuadlets) + TX_AUDIO_CHANNELS), 64u);
    EXPECT_EQ(regs->quadlet(rx + RX_ENTRY_SIZE), 3u);
    for (uint32_t field : {RX_AUDIO_CHANNELS, RX_MIDI_PORTS}) {
        EXPECT_EQ(regs->quadlet(rx + entryOffset(0, kEntryMinQuadlets) + field), field == RX_MIDI_PORTS ? 1u : 8u);
        EXPECT_EQ(regs->quadlet(rx + entryOffset(1, kEntryMinQuadlets) + field), 0xFFFFFFFFu);
    }
    std::vector<uint32_t> q(1);
    // The reported count of 1000 adds no registers behind it. A host that believes it and asks for
    // entry 999 runs past the block.
    EXPECT_EQ(regs->read(tx + entryOffset(999, kEntryMinQuadlets), q), FwStatus::AddressError);
    std::vector<uint32_t> global(GLOBAL_SECTION_QUADLETS);
    EXPECT_EQ(regs->read(4 * table[0], global), FwStatus::Complete);  // the true block is long enough

    VeskDeviceConfig tableLie = defaultVeskConfig(2);
    // A given table replaces the ten quadlets as they are, with no check against the sections that
    // exist.
    tableLie.faults.report.sectionTable = std::array<uint32_t, 10>{0xFFFFFF, 90, 1, 1, 2, 2, 7, 7, 7, 7};
    // Attached with its own serial while the first device is still on the bus. From here on regs
    // reaches the new one, as the table read below shows.
    attach(tableLie);
    ASSERT_EQ(regs->read(0, table), FwStatus::Complete);
    EXPECT_EQ(table, (std::vector<uint32_t>{0xFFFFFF, 90, 1, 1, 2, 2, 7, 7, 7, 7}));
}

TEST_F(VeskTest, InjectedFailures) {
    // Worked out from the default layout, in which the transmitters follow the table and the full
    // global section. Another globalQuadlets value would move it.
    const uint32_t txCount = SECTION_OFFSETS_SIZE + 4 * GLOBAL_SECTION_QUADLETS + TX_COUNT;
    struct Case {
        const char* name;
        // Operation, byte offset, length, response and count, where a count of 0 means without end
        // and 1 means a single time. A failure applies when its range covers the request: txCount
        // - 8 with length 12 ends right after this quadlet, while a range starting at txCount + 4
        // misses it.
        VeskFailure failure;
        std::vector<FwStatus> reads;  // successive reads of TX_COUNT
    } cases[] = {
        {"always", {FaultOp::Read, txCount, 4, FwResponse::DataError, 0},
         {FwStatus::DataError, FwStatus::DataError}},
        {"once", {FaultOp::Read, txCount, 4, FwResponse::AddressError, 1},
         {FwStatus::AddressError, FwStatus::Complete}},
        {"range covering it", {FaultOp::Any, txCount - 8, 12, FwResponse::ConflictError, 0},
         {FwStatus::ConflictError}},
        {"swallowed", {FaultOp::Read, txCount, 4, FwResponse::NoResponse, 1},
         {FwStatus::Timeout, FwStatus::Complete}},
        {"writes only", {FaultOp::Write, txCount, 4, FwResponse::DataError, 0}, {FwStatus::Complete}},
        {"elsewhere", {FaultOp::Read, txCount + 4, 4, FwResponse::DataError, 0}, {FwStatus::Complete}},
    };
    auto device = attach();
    for (const Case& c : cases) {
        // Takes away the rule of the last case, which may be one without an end, before adding the
        // next.
        device->clearFailures();
        device->addFailure(c.failure);
        // NoResponse reaches the host as Timeout, since no answer ever comes back; the other
        // responses arrive as the status of the same name.
        for (FwStatus expected : c.reads) {
            std::vector<uint32_t> q(1);
            EXPECT_EQ(regs->read(txCount, q, FwOptions{0, false}), expected) << c.name;
        }
    }
    device->clearFailures();
    // With the rules gone the true count is back, so the failures altered answers and not the
    // register.
    EXPECT_EQ(regs->quadlet(txCount), 2u);
}

// Without an owner a notification is counted as unowned and dropped, not kept for later. The first
// quadlet the sink gets after the claim is the one sent after it.
TEST_F(VeskTest, NotificationsOnDemandAndInBursts) {
    auto device = attach();
    Sink sink(bus);
    device->notify(0xABCD0003);
    bus.settle();
    EXPECT_TRUE(sink.quadlets().empty());  // no owner yet
    EXPECT_EQ(device->counters().notificationsUnowned, 1u);

    claim(sink);
    device->notify(0xABCD0003);
    // The second argument repeats the notification, here 150 times, which gives 151 with the one
    // before it.
    device->notify(NOTIFY_RX_CONFIG_CHANGED, 150);
    bus.settle();
    std::vector<uint32_t> expected(151, NOTIFY_RX_CONFIG_CHANGED);
    expected[0] = 0xABCD0003;
    EXPECT_EQ(sink.quadlets(), expected);
    // The value travels with its high byte first, as other quadlets on the bus do.
    EXPECT_EQ(sink.writes()[0].bytes, (std::vector<uint8_t>{0xAB, 0xCD, 0x00, 0x03}));
    EXPECT_EQ(device->counters().notificationsDelivered, 151u);
}

// The hooks set registers directly, with no clock write and no delay. The measured rate is stored
// as given, so 47999 is not rounded to 48000, and clearing the status also ends the locked state.
TEST_F(VeskTest, StatusHooksShowInTheRegisters) {
    auto device = attach();
    device->setStatus(0);
    device->setExtendedStatus(0x00010011);
    device->setMeasuredRate(47999);
    EXPECT_EQ(regs->quadlet(globalBase() + GLOBAL_STATUS), 0u);
    EXPECT_EQ(regs->quadlet(globalBase() + GLOBAL_EXTENDED_STATUS), 0x00010011u);
    EXPECT_EQ(regs->quadlet(globalBase() + GLOBAL_SAMPLERATE), 47999u);
    EXPECT_FALSE(device->locked());
}

// Timers a device set before it left the bus do nothing after.
TEST_F(VeskTest, PendingClockWorkEndsWithRemoval) {
    // Declared outside the block so that it can tell, once the last shared pointer here is gone,
    // whether something else still holds the device.
    std::weak_ptr<VeskDevice> weak;
    {
        auto device = attach();
        weak = device;
        Sink sink(bus);
        claim(sink);
        const uint32_t g = globalBase();
        ASSERT_EQ(regs->write(g + GLOBAL_CLOCK_SOURCE_AND_RATE, {clockWord(1, 12)}), FwStatus::Complete);
        // The write has been taken but its acceptance is still pending, so the device leaves the
        // bus with a timer outstanding.
        bus.removeDevice(device->guid());
        SimClock::advance(1000 * kMs);
        bus.settle();
        // Both counters are summed because a timer that still fired would raise one or the other,
        // depending on whether the owner survived the removal.
        EXPECT_EQ(device->counters().notificationsSent + device->counters().notificationsUnowned, 0u);
        EXPECT_EQ(regs->write(g + GLOBAL_ENABLE, {0}), FwStatus::NoNode);
    }
    // Neither the bus nor a pending timer may keep the device alive. A timer holding a shared
    // pointer would make this fail.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace platform::sim::test
