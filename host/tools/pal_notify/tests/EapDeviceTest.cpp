// The extended application protocol device over a simulated interface in
// the test's own process. Creation runs on a clock that keeps pace with the
// library; after it, time passes only with the library's transactions, so a
// command's time-out has the same verdict on an idle and on a busy machine.
#include "vesk_eap_device.h"

#include "SimDeviceInterface.h"
#include "VeskDevice.h"
#include "VeskDeviceFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

using namespace ytar::vesk;
using namespace ::vesk;
using platform::SimClock;
using platform::sim::FwBus;
using platform::sim::VeskDevice;
using platform::sim::VeskDeviceConfig;
using platform::sim::VeskEapBlock;
using platform::sim::VeskEapConfig;
using platform::sim::VeskEapLayout;
using ytar_vesk_test::BusDeviceInterface;
using ytar_vesk_test::kMs;
using ytar_vesk_test::Ticker;
using Copy = VeskEapBlock::Copy;

namespace {

// Takes the interface from the caller, so the device talks to the simulated bus of this process
// instead of finding an interface by its GUID.
class test_eap_device : public eap_device {
public:
    void open(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface) {
        eap_device::create(bus, info, interface);
    }
};

// The shipped example: 16 routes, 4 x 2 mixer, 2 + 4 streams, 8 quadlets
// of application space.
VeskEapConfig desk() {
    // Returns a fresh copy on each call, so a test can change its configuration without touching
    // another's.
    return *platform::sim::loadDeviceFile(MUVX_SIM_DEVICES_DIR "/eap-mixer.json").eap;
}

// A lie at the table word of a section's offset (0) or size (1).
platform::sim::VeskEapLie tableLie(EAP_SECTION s, uint32_t word, uint32_t value) { return {8 * s + 4 * word, value}; }

// The entries after the given routes stay zero. The list has to fit the routes array, as nothing
// here checks its length.
EAP_NEW_ROUTER router(std::vector<uint32_t> routes) {
    EAP_NEW_ROUTER r{};
    r.numRoutes = uint32_t(routes.size());
    std::copy(routes.begin(), routes.end(), r.routes);
    return r;
}

class EapDeviceTest : public ::testing::Test {
protected:
    // The clock is shared by the whole process, so TearDown hands it back to real time for the
    // tests that follow.
    void SetUp() override { SimClock::useManual(1000 * kMs); }
    void TearDown() override { SimClock::useMonotonic(); }

    // Builds simulated device, interface and eap_device in that order, and may be called
    // repeatedly within a test. If creation is refused, the exception leaves from open() and
    // m_device stays set but unusable until the next call replaces it.
    void plug(std::optional<VeskEapConfig> eap = desk(), std::vector<platform::sim::VeskFailure> failures = {}) {
        if (m_sim) {
            m_device = nullptr;  // it releases the interface it was made with
            m_fwbus.removeDevice(m_sim->guid());
        }
        VeskDeviceConfig config = platform::sim::defaultVeskConfig();
        config.eap = std::move(eap);
        config.faults.failures = std::move(failures);
        m_sim = VeskDevice::create(std::move(config));
        m_fwbus.addDevice(m_sim);
        m_fwbus.settle();
        m_interface = std::make_unique<BusDeviceInterface>(m_fwbus, m_sim->guid());
        m_bus = new event_bus;
        m_device = new test_eap_device;
        DEVICE_INFO info{};
        info.guid64 = m_sim->guid();
        {
            // The ticker lives only for this block, also when open() throws. It is gone before
            // stepPerTransaction is set, so the clock is never driven in both ways at once.
            Ticker ticker(m_fwbus, *m_interface);
            m_device->open(m_bus.get(), info, m_interface->ref());
        }
        // From here one transaction costs one millisecond, which turns a time-out into a count of
        // transactions.
        m_interface->stepPerTransaction = kMs;
    }
    VeskEapBlock block() const { return m_sim->eap(); }
    uint64_t writes() const { return m_sim->counters().writes; }
    uint64_t commands() const { return m_sim->counters().eapCommands; }

    // Members are destroyed in reverse order: the device goes first, while the interface it has to
    // release and the bus beneath still exist.
    FwBus m_fwbus{platform::sim::FwBusConfig{0x0000AA0000000001ull}};
    std::shared_ptr<VeskDevice> m_sim;
    std::unique_ptr<BusDeviceInterface> m_interface;
    ytar::vesk::reference<event_bus> m_bus;
    ytar::vesk::reference<test_eap_device> m_device;
};

TEST_F(EapDeviceTest, CreationReadsTheBlock) {
    plug();
    const test_eap_device& d = *m_device;
    ASSERT_TRUE(d.m_valid);
    VeskEapLayout layout = VeskEapLayout::of(desk());
    for (uint32_t s = 0; s < EAP_SECTIONS; ++s) {
        // The simulator's layout counts offsets in quadlets and the device keeps them in bytes,
        // hence the factor 4. Sizes are in quadlets on both sides.
        EXPECT_EQ(d.m_eap_sections[s].offset, 4 * layout.sections[s].offset) << s;
        EXPECT_EQ(d.m_eap_sections[s].size, layout.sections[s].size) << s;
    }
    EXPECT_EQ(eapMaxRoutes(d.m_capabilities[EAP_CAP_ROUTER]), 16u);
    // The first word is the number of routes, here 3, and the routes follow it.
    EXPECT_EQ(std::vector<uint32_t>(d.m_curr_cfg[0].routing, d.m_curr_cfg[0].routing + 4),
              (std::vector<uint32_t>{3, 0x100, 0x101, 0x102}));
    EXPECT_EQ(d.m_curr_cfg[0].strm_cfg.numRx, 2u);
    // Transmit streams come first in the array. With one of them, index 0 is the transmit stream,
    // 1 the first receive stream and 2 the second.
    EXPECT_EQ(d.m_curr_cfg[0].strm_cfg.streams[2].quadlets[0], 8u);  // the second receive stream
    EXPECT_EQ(d.m_curr_cfg[2].routing[1], 0x100u);
    // Coefficients are stored output by output with 4 inputs each: output 1 * 4 + input 1 = 5.
    EXPECT_EQ(d.m_mixer[5], 0x10000u);  // input 1 into output 1
    EXPECT_EQ(d.m_sat_bits, 3u);
    // The words are clock source, AES, ADAT, word clock and internal, in the order the setters in
    // OperationsReachTheBlock change them.
    EXPECT_EQ(std::vector<uint32_t>(d.m_stand_alone, d.m_stand_alone + 5), (std::vector<uint32_t>{12, 0, 1, 0, 1}));
    ASSERT_TRUE(d.m_app_space);
    EXPECT_EQ(std::vector<uint32_t>(d.m_app_space.get(), d.m_app_space.get() + 8),
              (std::vector<uint32_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(EapDeviceTest, AnInterfaceWithoutTheBlockIsRefused) {
    EXPECT_THROW(plug(std::nullopt), xptn_device);
}

TEST_F(EapDeviceTest, WithoutAnApplicationSpaceTheItemsAreLeftAlone) {
    VeskEapConfig eap = desk();
    eap.appSpaceQuadlets = 0;
    eap.appSpace.clear();
    plug(eap);
    EXPECT_TRUE(m_device->m_valid);
    EXPECT_FALSE(m_device->m_app_space);
    EXPECT_EQ(m_device->m_eap_sections[EAP_APP_SPACE].offset, 0u);
    EXPECT_EQ(m_device->m_eap_sections[EAP_APP_SPACE].size, 0u);
    // With no space allocated the setter has to return before it touches cache or device. The
    // unchanged write count shows the second.
    const uint64_t before = writes();
    m_device->setAppSpaceItem(0, 5);
    EXPECT_EQ(writes(), before);
}

// Each operation against the block, from the state the one before left.
TEST_F(EapDeviceTest, OperationsReachTheBlock) {
    plug();
    test_eap_device& d = *m_device;
    const EAP_NEW_ROUTER loaded = router({0x300, 0x301});
    EAP_NEW_STRM_CFG streams{};
    streams.numTx = 1;
    streams.numRx = 1;
    streams.streams[0].quadlets[0] = 6;
    // With one transmit stream, entry 1 is the first receive stream. A word far into the entry
    // shows that it is sent at its full length and not just its start.
    streams.streams[1].quadlets[66] = 7;
    // Both the cached and the simulated state are taken before any case runs, so that a later case
    // can send the old configuration back and compare.
    const EAP_NEW_STRM_CFG original = d.m_curr_cfg[1].strm_cfg;
    const platform::sim::VeskEapStreams originalStreams = block().streams(1);
    // Four values fit only from input 0 on: from input 1 they would end at 5 of 4 inputs, so
    // nothing is sent. A count of 0xFFFFFFFF must be refused as well, although 1 + 0xFFFFFFFF
    // wraps to 0 in 32 bits and would pass a plain check of the sum.
    unsigned int row[4] = {9, 8, 7, 6};
    // 0xDEAD marks an entry that getPeak left alone. With 16 routes, 15 + 2 goes past the end, and
    // 0xFFFFFFFF + 2 wraps to 1; both calls must leave the array as it is.
    unsigned int peaks[2] = {0xDEAD, 0xDEAD};
    // A setter that needs a command costs two writes, one for the data and one for the command
    // word, however many ranges it names. Mixer writes need no command, and a plain store to flash
    // is the command word alone. Where holds is null only the counts are checked.
    struct Case {
        const char* name;
        std::function<void()> run;
        std::function<bool(const VeskEapBlock&)> holds;
        uint64_t writes;    // blocks written
        uint64_t commands;  // commands run
    } cases[] = {
        {"one coefficient", [&] { d.setMixerCoeff(2, 1, 0x8000); },
         [&](const VeskEapBlock& b) { return b.mixer()[6] == 0x8000 && d.m_mixer[6] == 0x8000; }, 1, 0},
        {"the coefficient it holds", [&] { d.setMixerCoeff(2, 1, 0x8000); }, nullptr, 0, 0},
        {"a row", [&] { d.setMixerCoeffs(0, 0, row, 4); },
         [&](const VeskEapBlock& b) {
             const std::vector<uint32_t> m = b.mixer();
             return std::vector<uint32_t>(m.begin(), m.begin() + 4) == std::vector<uint32_t>{9, 8, 7, 6};
         }, 1, 0},
        {"a row past the inputs", [&] { d.setMixerCoeffs(1, 0, row, 4); }, nullptr, 0, 0},
        {"a count that wraps", [&] { d.setMixerCoeffs(1, 0, row, 0xFFFFFFFF); }, nullptr, 0, 0},
        {"peaks", [&] { m_sim->setEapPeak(2, 0x123); d.getPeak(1, peaks, 2); },
         [&](const VeskEapBlock&) { return peaks[0] == 2048 && peaks[1] == 0x123; }, 0, 0},
        {"peaks past the routes", [&] { peaks[0] = 0xDEAD; d.getPeak(15, peaks, 2); d.getPeak(0xFFFFFFFF, peaks, 2); },
         [&](const VeskEapBlock&) { return peaks[0] == 0xDEAD; }, 0, 0},
        {"saturation", [&] { m_sim->setEapSaturation(0x80); },
         [&](const VeskEapBlock&) { return d.getSatBits() == 0x80 && d.m_sat_bits == 0x80; }, 0, 0},
        {"routing for two ranges", [&] { d.setRouting(&loaded, EAP_CMD_RANGE_LOW | EAP_CMD_RANGE_HIGH); },
         [&](const VeskEapBlock& b) {
             // Ranges are indexed low, middle, high, and routing[0] is the count, so routing[2] is
             // the second route. The cases after this one send the same routes again: ranges that
             // hold them already are dropped, and a request for all three leaves only the middle
             // bit in the command.
             return b.routes(0) == std::vector<uint32_t>{0x300, 0x301} && b.routes(2) == b.routes(0) &&
                    b.routes(1) == std::vector<uint32_t>{0x100, 0x101} && d.m_curr_cfg[2].routing[2] == 0x301;
         }, 2, 1},
        {"routing the ranges hold", [&] { d.setRouting(&loaded, EAP_CMD_RANGE_LOW | EAP_CMD_RANGE_HIGH); },
         nullptr, 0, 0},
        {"only the range that differs", [&] { d.setRouting(&loaded, EAP_CMD_RANGES); },
         [&](const VeskEapBlock&) { return (m_sim->eap().command() & EAP_CMD_RANGES) == EAP_CMD_RANGE_MID; }, 2, 1},
        {"a stream configuration", [&] { d.setStrmCfg(&streams, EAP_CMD_RANGE_MID); },
         [&](const VeskEapBlock& b) {
             // Only the bytes in use by one transmit and one receive stream are compared, as
             // entries beyond them are not part of the configuration.
             return b.streams(1).tx.at(0)[0] == 6 && b.streams(1).rx.at(0)[66] == 7 &&
                    std::memcmp(&d.m_curr_cfg[1].strm_cfg, &streams, eapStrmCfgBytes(1, 1)) == 0;
         }, 2, 1},
        // The cache took the configuration: sending it again sends nothing.
        {"the stream configuration it holds", [&] { d.setStrmCfg(&streams, EAP_CMD_RANGE_MID); }, nullptr, 0, 0},
        // ... and one that differs from it goes, that of before included.
        {"the stream configuration of before", [&] { d.setStrmCfg(&original, EAP_CMD_RANGE_MID); },
         [&](const VeskEapBlock& b) { return b.streams(1) == originalStreams; }, 2, 1},
        {"stand-alone word clock", [&] { d.setStdaExtWC(1); },
         [&](const VeskEapBlock& b) {
             // The word clock is the fourth word. The flash copy has it and one store is counted,
             // so the setter's single command also stored it.
             return b.standAlone(Copy::Flash) == std::vector<uint32_t>{12, 0, 1, 1, 1} && b.flashStores() == 1;
         }, 2, 1},
        {"the word clock it holds", [&] { d.setStdaExtWC(1); }, nullptr, 0, 0},
        {"clock source, AES, ADAT and internal",
         [&] { d.setStdaClkSrc(3); d.setStdaExtAes(4); d.setStdaExtADAT(5); d.setStdaExtInt(6); },
         [&](const VeskEapBlock& b) { return b.standAlone(Copy::Flash) == std::vector<uint32_t>{3, 4, 5, 1, 6}; }, 8, 4},
        {"an application-space item", [&] { d.setAppSpaceItem(7, 70); },
         [&](const VeskEapBlock& b) {
             return b.appSpace(Copy::Flash) == std::vector<uint32_t>{1, 2, 3, 4, 0, 0, 0, 70};
         }, 2, 1},
        {"an item past the space", [&] { d.setAppSpaceItem(8, 1); }, nullptr, 0, 0},
        {"store to flash", [&] { d.storeToFlash(true); },
         [&](const VeskEapBlock& b) { return b.mixer(Copy::Flash)[6] == 0x8000; }, 1, 1},
    };
    // The order of the table matters, since a case such as "the coefficient it holds" relies on
    // the one before it.
    for (const Case& c : cases) {
        const uint64_t w = writes(), n = commands();
        c.run();
        // Counted before holds runs, because some of those checks call the device themselves, as
        // the saturation one does with getSatBits().
        EXPECT_EQ(writes() - w, c.writes) << c.name;
        EXPECT_EQ(commands() - n, c.commands) << c.name;
        if (c.holds) {
            EXPECT_TRUE(c.holds(block())) << c.name;
        }
    }
}

TEST_F(EapDeviceTest, ACommandNotDoneInTimeThrows) {
    plug();
    // The two delays lie just on either side of the limit. They can be this close because only the
    // library's own transactions move the clock.
    m_sim->setEapCommandDelay(400 * kMs);
    EXPECT_NO_THROW(m_device->executeOpcode(EAP_OP_STORE_FLASH, true));
    m_sim->setEapCommandDelay(402 * kMs);
    try {
        m_device->executeOpcode(EAP_OP_STORE_FLASH, true);
        ADD_FAILURE() << "no time-out";
    } catch (const xptn_eap_timeout& e) {
        EXPECT_EQ(e.m_message, "EAP command timeout");
        EXPECT_NE(e.m_function.find("(nTime-nStartTime) > kEAP_CMD_TIMEOUT"), std::string::npos) << e.m_function;
    }
    // Only the first command has stored: the second was still under way when the wait for it
    // ended.
    EXPECT_EQ(block().flashStores(), 1u);

    // A command that never ends: the next one is not written.
    m_sim->setEapStuck(true);
    // With false the call does not wait for the end, so it returns although this command never
    // finishes. The storeToFlash that follows has to wait for the command word to be free, times
    // out there and writes nothing.
    m_device->executeOpcode(EAP_OP_STORE_FLASH | EAP_CMD_RANGE_LOW, false);
    const uint64_t before = writes();
    EXPECT_THROW(m_device->storeToFlash(true), xptn_eap_timeout);
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(m_sim->counters().eapInterleaved, 0u);
}

// A write the device refuses, or a command it does not end in time, leaves
// the cache as the device holds it: the same call again sends the value,
// and the device takes it then.
TEST_F(EapDeviceTest, ACacheTakesAValueOnlyOnceTheDeviceHasTakenIt) {
    const VeskEapLayout layout = VeskEapLayout::of(desk());
    // Makes a write anywhere in the section fail with a data error, once, so that the repeated
    // call gets through. The layout is in quadlets and the failure in bytes, hence the factors of
    // 4.
    auto refused = [&](EAP_SECTION s) {
        return std::vector<platform::sim::VeskFailure>{
            {platform::sim::FaultOp::Write, EAP_BLOCK + 4 * layout.at(s), 4 * layout.size(s),
             platform::sim::FwResponse::DataError, 1}};
    };
    struct Case {
        const char* name;
        std::vector<platform::sim::VeskFailure> failures;  // none: the command is late
        std::function<void(test_eap_device&)> run;
        std::function<bool(const VeskEapBlock&)> holds;
    } cases[] = {
        {"coefficient", refused(EAP_MIXER), [](test_eap_device& d) { d.setMixerCoeff(2, 1, 0x8000); },
         [](const VeskEapBlock& b) { return b.mixer()[6] == 0x8000; }},
        {"stand-alone clock source", refused(EAP_STAND_ALONE), [](test_eap_device& d) { d.setStdaClkSrc(3); },
         [](const VeskEapBlock& b) { return b.standAlone(Copy::Flash)[0] == 3; }},
        {"stand-alone word clock", {}, [](test_eap_device& d) { d.setStdaExtWC(1); },
         [](const VeskEapBlock& b) { return b.standAlone(Copy::Flash)[3] == 1; }},
        {"application-space item", {}, [](test_eap_device& d) { d.setAppSpaceItem(7, 70); },
         [](const VeskEapBlock& b) { return b.appSpace(Copy::Flash)[7] == 70; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plug(desk(), c.failures);
        // 500 ms is well past the limit, so the command times out. Where a write is refused
        // instead, no delay is needed.
        m_sim->setEapCommandDelay(c.failures.empty() ? 500 * kMs : 0);
        // The base class is expected because a refused write and a time-out throw different types.
        EXPECT_THROW(c.run(*m_device), ytar::exception::base);
        m_sim->setEapCommandDelay(0);
        const uint64_t before = writes();
        EXPECT_NO_THROW(c.run(*m_device));
        // This is the actual check: had the cache taken the value in the failed call, the setter
        // would find it unchanged and send nothing.
        EXPECT_GT(writes(), before);
        EXPECT_TRUE(c.holds(block()));
    }
}

// A block that lies about a size is refused at creation, or its operations
// stay inside what the caches hold.
TEST_F(EapDeviceTest, ABlockThatLiesIsRefusedOrBounded) {
    const VeskEapLayout layout = VeskEapLayout::of(desk());
    // Lies are placed by byte offset within the block, while the layout counts quadlets.
    const uint32_t caps = 4 * layout.at(EAP_CAPABILITIES);
    const uint32_t current = 4 * layout.at(EAP_CURRENT_CONFIG);
    // Refused means that creation throws; not valid, that the device exists but its operations
    // send nothing; valid, that it works within the bounds of its caches.
    enum Verdict { kRefused, kNotValid, kValid };
    struct Case {
        const char* name;
        platform::sim::VeskEapLie lie;
        Verdict verdict;
    } cases[] = {
        {"application space of 2^32 - 1 quadlets", tableLie(EAP_APP_SPACE, 1, 0xFFFFFFFF), kRefused},
        {"application space beyond one write", tableLie(EAP_APP_SPACE, 1, 0x1001), kRefused},
        {"stand-alone section of 17 quadlets", tableLie(EAP_STAND_ALONE, 1, 17), kRefused},
        {"a section past the register space", tableLie(EAP_MIXER, 0, 0xFFFFFFFF), kRefused},
        {"771 routes", {caps + 4 * EAP_CAP_ROUTER, eapRouterCaps(771)}, kRefused},
        {"capabilities of 3 quadlets", tableLie(EAP_CAPABILITIES, 1, 3), kNotValid},
        {"a mixer of 255 x 255", {caps + 4 * EAP_CAP_MIXER, eapMixerCaps(255, 255)}, kValid},
        {"15 + 15 streams", {caps + 4 * EAP_CAP_GENERAL, eapGeneralCaps(15, 15)}, kValid},
        {"3 transmit streams in the low range", {current + EAP_RANGE_STRM_CFG_OFFSET, 3}, kValid},
        {"2^32 - 1 current routes", {current, 0xFFFFFFFF}, kValid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VeskEapConfig eap = desk();
        eap.lies = {c.lie};
        // After a refusal there is no usable device, so the operations below are skipped and the
        // next plug() clears up.
        if (c.verdict == kRefused) {
            EXPECT_THROW(plug(eap), xptn_device);
            continue;
        }
        plug(eap);
        test_eap_device& d = *m_device;
        EXPECT_EQ(d.m_valid, c.verdict == kValid);
        // The starting value is not zero, so the check below shows that an invalid device
        // overwrites the peaks with zeros and does not just leave them.
        unsigned int peaks[2] = {7, 7};
        d.getPeak(0, peaks, 2);
        if (!d.m_valid) {
            EXPECT_EQ(peaks[0] + peaks[1], 0u);
        }
        // What the caches cannot hold is not sent; the rest goes as for any
        // device.
        const uint64_t before = writes();
        // Three transmit streams are one more than desk() has. Coefficient (254, 254) would be the
        // last of a 255 x 255 mixer, index 254 * 255 + 254 = 65024, and must not be sent even
        // where the lie claims that size.
        EAP_NEW_STRM_CFG wide{};
        wide.numTx = 3;
        d.setStrmCfg(&wide, EAP_CMD_RANGES);
        d.setMixerCoeff(254, 254, 1);
        EXPECT_EQ(writes(), before);
        const EAP_NEW_ROUTER r = router({0x400});
        d.setRouting(&r, EAP_CMD_RANGE_LOW);
        d.setStdaExtWC(9);
        d.setAppSpaceItem(0, 9);
        // Stopped early: neither the stand-alone configuration nor the
        // application space was read, so neither is written back.
        const bool early = c.lie.offset == current + EAP_RANGE_STRM_CFG_OFFSET;
        // Three setters at two writes each, data and command, make 6. After an early stop only the
        // routing goes out, which makes 2, and an invalid device sends nothing.
        const uint64_t sent = !d.m_valid ? 0 : early ? 2 : 6;
        EXPECT_EQ(writes() - before, sent);
        if (early) {
            EXPECT_FALSE(d.m_app_space);
        }
    }
}

}  // namespace
