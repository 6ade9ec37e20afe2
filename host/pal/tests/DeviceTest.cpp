// The device object over a simulated interface in the test's own process:
// a FireWire device interface that carries the library's transactions onto
// a simulated bus, as the host does across its socket, on a manual clock
// that never runs far ahead of the library, so that every verdict on a
// time-out is the same on an idle and on a busy machine.
#include "ytar_vesk_pal.h"

#include "DeviceRecorder.h"
#include "KilledWriter.h"
#include "FwBus.h"
#include "SimClock.h"
#include "VeskDevice.h"
#include "VeskImageFile.h"
#include "VeskLoader.h"
#include "VeskRegisters.h"
#include "SimDeviceInterface.h"
#include "ytar_osx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

using namespace ytar::vesk;
using platform::SimClock;
using platform::sim::FaultOp;
using platform::sim::FwBus;
using platform::sim::FwBusConfig;
using platform::sim::FwResponse;
using platform::sim::FwStatus;
using platform::sim::VeskDevice;
using platform::sim::VeskDeviceConfig;
using platform::sim::VeskLoaderScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using ytar_vesk_test::BusDeviceInterface;
using ytar_vesk_test::kMs;
using ytar_vesk_test::Ticker;

class test_device : public event_device {
public:
    void open(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface) {
        device::create(bus, info, interface);
    }
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { SimClock::useManual(1000 * kMs); }
    void TearDown() override {
        m_ticker.reset();
        SimClock::useMonotonic();
    }

    // Plugs in the interface and, unless told not to, makes the device
    // object for it.
    void plug(VeskDeviceConfig config = platform::sim::defaultVeskConfig(), bool open = true) {
        m_sim = VeskDevice::create(std::move(config));
        m_fwbus.addDevice(m_sim);
        m_fwbus.settle();
        m_interface = std::make_unique<BusDeviceInterface>(m_fwbus, m_sim->guid());
        m_ticker = std::make_unique<Ticker>(m_fwbus, *m_interface);
        m_bus = new event_bus;
        m_device = new test_device;
        m_info = DEVICE_INFO{};
        m_info.guid64 = m_sim->guid();
        std::strcpy(m_info.nickname, "MUV X 16");
        m_info.state = DEVICE_STATE_ACTIVE;
        m_info.idx = 0;
        if (open) this->open();
    }
    // As the bus does, but for the clock, which the driver holds.
    void open() {
        m_device->open(m_bus.get(), m_info, m_interface->ref());
        m_device->fetch(m_info, ::vesk::NOTIFY_RX_CONFIG_CHANGED | ::vesk::NOTIFY_TX_CONFIG_CHANGED);
    }
    void unplug() {
        m_device = nullptr;
        m_ticker.reset();
        m_fwbus.removeDevice(m_sim->guid());
    }
    void script(FL_OP_ENUM op, VeskLoaderScript s) { m_sim->setLoaderScript(op, s); }
    // Lists the images through lister while a worker runs tests, creates
    // and deletes on m_device; true when one of the worker's calls failed.
    bool listWhileAWorkerRuns(device& lister) {
        std::atomic<bool> failed{false};
        auto worker = std::async(std::launch::async, [&] {
            for (uint32_t mode = 0; mode < 40; ++mode) {
                try {
                    m_device->firmware_test(mode % 16);
                    m_device->firmware_create("img" + std::to_string(mode % 4), 16, 0x30000, 0x30040);
                    m_device->firmware_delete("img" + std::to_string(mode % 4));
                } catch (const ytar::exception::base&) {
                    failed = true;
                }
            }
        });
        for (int i = 0; i < 40; ++i) lister.firmware_images();
        worker.get();
        return failed;
    }
    // The failure's recorded condition.
    template <class X, class F>
    std::string failure(F run) {
        try {
            run();
        } catch (const X& e) {
            return e.m_function;
        } catch (const ytar::exception::base& e) {
            return "other: " + e.m_type;
        }
        return "no failure";
    }
    uint64_t now() const { return SimClock::now(); }

    FwBus m_fwbus{FwBusConfig{0x0000AA0000000001ull}};
    std::shared_ptr<VeskDevice> m_sim;
    std::unique_ptr<BusDeviceInterface> m_interface;
    std::unique_ptr<Ticker> m_ticker;
    ytar::vesk::reference<event_bus> m_bus;
    ytar::vesk::reference<test_device> m_device;
    DEVICE_INFO m_info;
};

TEST_F(DeviceTest, CreationReadsTheLayoutTheNamesAndTheApplicationInfo) {
    VeskDeviceConfig config = platform::sim::defaultVeskConfig();
    config.loader.appVersion = 0x03520010;
    config.loader.vendorId = 0x0A11CE;
    config.loader.appText1 = std::string(64, 'x');  // fills its field: no NUL
    config.loader.capabilities = 1;
    plug(config);
    const test_device& d = *m_device;
    EXPECT_EQ(d.m_sections[1], config.globalQuadlets);
    EXPECT_EQ(d.m_clock_caps, config.clock.caps);
    ASSERT_EQ(d.m_clock_names.size(), 13u);
    EXPECT_EQ(d.m_clock_names, config.clock.syncNames);
    EXPECT_EQ(d.m_tx_count, 2u);
    EXPECT_EQ(d.m_rx_count, 2u);
    ASSERT_EQ(d.m_tx_channels.size(), 16u);
    EXPECT_EQ(d.m_tx_channels[9].name, config.transmitters.entries[1].names[1]);
    EXPECT_EQ(d.m_tx_channels[9].entry, 1u);
    EXPECT_EQ(d.m_rx_streams[0].audio, 8u);
    EXPECT_EQ(d.m_rx_midi, 1u);
    EXPECT_EQ(d.m_app_info.appVersion, 0x03520010u);
    EXPECT_EQ(d.m_app_info.vendorId, 0x0A11CEu);
    EXPECT_EQ(device::text(d.m_app_info.text1, sizeof d.m_app_info.text1), std::string(64, 'x'));
    EXPECT_EQ(d.m_fl_capabilities, 1u);
    EXPECT_EQ(device::type(0), "Orvel and Tamsk Ltd. MUV X 16");
    EXPECT_EQ(device::type(1), "n/a.");
}

// The running identity takes maker and product from the GUID, whatever the
// application info says of them, and the versions from the info.
TEST_F(DeviceTest, TheReadersGiveTheEntryTheGuidsFieldsAndTheLoadersWords) {
    VeskDeviceConfig config = platform::sim::defaultVeskConfig();
    config.unit.guid = 0xABCDEF0000000000ull | uint64_t{0x2A5} << 22 | 0x3FFFFF;
    config.loader.vendorId = 0x0A11CE;
    config.loader.productId = 7;
    config.loader.appVersion = 0x03520010;
    config.loader.sdkVersion = 0x01200000;
    config.loader.capabilities = 0;
    plug(config, false);
    m_info.state = DEVICE_STATE_DISABLED;
    open();
    ioctl::DEVICE_CLOCK clock{48000, ::vesk::GLOBAL_STATUS_LOCKED | 0x10, 0xABCD1234, 0, {0, 0}};
    m_device->m_cache[0].clock = clock;

    EXPECT_EQ(m_device->guid(), config.unit.guid);
    EXPECT_EQ(m_device->product_id(), 0x2A5u);
    EXPECT_EQ(m_device->state(), uint32_t(DEVICE_STATE_DISABLED));
    EXPECT_EQ(m_device->cached_nickname(), "MUV X 16");
    EXPECT_TRUE(m_device->locked());
    EXPECT_EQ(m_device->input_locks(), 0x1234u);
    EXPECT_EQ(m_device->sample_rate(), 48000u);
    EXPECT_EQ(m_device->loader_capabilities(), 0u);
    const device::running_identity running = m_device->running();
    EXPECT_EQ(running.vendor, 0xABCDEFu);
    EXPECT_EQ(running.product, 0x2A5u);
    EXPECT_EQ(running.app_version, 0x03520010u);
    EXPECT_EQ(running.sdk_version, 0x01200000u);

    m_device->m_cache[0].clock.status = 0x10;
    EXPECT_FALSE(m_device->locked());
}

// A device whose application-info operation is refused gets the record from
// the running version and the first image's descriptor.
TEST_F(DeviceTest, ARefusedApplicationInfoIsBuiltFromTheVersionAndTheFirstImage) {
    struct Case {
        std::string vendorText;
        uint32_t vendor;
    };
    for (const Case& c : {Case{"12345678", 0x12345678u}, Case{"zz", device::kDefaultVendorId}}) {
        SCOPED_TRACE(c.vendorText);
        VeskDeviceConfig config = platform::sim::defaultVeskConfig();
        config.loader.scripts.push_back({::vesk::FL_OP_APP_INFO, VeskLoaderScript{kMs, {}, 4, false}});
        config.loader.runningVendorHex = c.vendorText;
        config.loader.productId = 7;
        config.loader.appVersion = 0x03500000;
        config.loader.images[0].versionMajor = 1;
        config.loader.images[0].versionMinor = 2;
        config.loader.images[0].text1 = "boot text";
        config.loader.images[0].appInfoLastWord = 0x55;
        plug(config);
        const FL_GET_APP_INFO_RETURN& info = m_device->m_app_info;
        EXPECT_EQ(info.vendorId, c.vendor);
        EXPECT_EQ(info.productId, 7u);
        EXPECT_EQ(info.appVersion, 0x03500000u);
        EXPECT_EQ(info.sdkVersion, 1u << 24 | 2u << 20);
        EXPECT_EQ(device::text(info.text1, 64), "boot text");
        EXPECT_EQ(info.lastWord, 0x55u);
        unplug();
    }
}

// Counts, sizes and texts are the device's word: bounded, never trusted.
TEST_F(DeviceTest, ADeviceThatLiesAboutItsLayoutGivesBoundedListsOrTheLibrarysExceptions) {
    VeskDeviceConfig config = platform::sim::defaultVeskConfig();
    config.faults.report.txEntries = {{1000, std::nullopt}, {std::nullopt, 0xFFFFFFFF}};  // names for 8
    config.faults.report.rxCount = 0xFFFFFFFF;
    config.faults.report.rxEntryQuadlets = 3;  // shorter than its fields
    plug(config);
    const test_device& d = *m_device;
    EXPECT_EQ(d.m_tx_streams[0].audio, device::kChannelsPerEntry);
    EXPECT_EQ(d.m_tx_streams[1].midi, device::kMidiPortsPerEntry);
    EXPECT_EQ(d.m_tx_midi, config.transmitters.entries[0].midiPorts + device::kMidiPortsPerEntry);
    ASSERT_GE(d.m_tx_channels.size(), 9u);
    EXPECT_EQ(d.m_tx_channels[7].name, "Analog In 8");
    EXPECT_EQ(d.m_tx_channels[8].name, "");  // the list ran out
    EXPECT_EQ(d.m_rx_count, device::kRxEntriesRead);
    for (const device::channel& c : d.m_rx_channels) EXPECT_EQ(c.name.find('\xFF'), std::string::npos);

    // A section table that points outside the register block.
    m_sim->addFailure({FaultOp::Read, 0, 4096, FwResponse::AddressError, 0});
    EXPECT_THROW(m_device->fetch_rx(), xptn_device_timeout);
    EXPECT_EQ(d.m_rx_count, device::kRxEntriesRead);  // a failed reread leaves the lists as they were
}

// A section offset whose bytes a transfer cannot reach: multiplied by 4 it
// wraps at 32 bits, or ORed into the base it lands on other registers. The
// device is refused, never read at the wrong place.
TEST_F(DeviceTest, SectionOffsetsBeyondTheRegisterSpaceRefuseTheDevice) {
    struct Case {
        const char* what;
        uint32_t global, tx;
    };
    const Case cases[] = {
        {"transmitters wrap onto the global section", 10, 0x4000000A},
        {"transmitters alias the global section", 10, 0x0800000A},
        {"global section at 2^32-1", 0xFFFFFFFF, 100},
        {"global section's end past the space", 0x07FFFFFF, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VeskDeviceConfig config = platform::sim::defaultVeskConfig();
        config.faults.report.sectionTable = {c.global, 90, c.tx, 300, 400, 300, 0, 0, 0, 0};
        plug(config, false);
        EXPECT_THAT(failure<xptn_internal_interface>([&] { open(); }), HasSubstr("kRegisterSpace"));
        unplug();
    }
}

TEST_F(DeviceTest, UpdateReportsWhatChangedOnceAndTheNotificationBitsItWasGiven) {
    plug();
    device_recorder listener;
    m_device->attach(&listener);
    m_device->fetch(m_info, 0x10003);
    EXPECT_TRUE(m_device->update());
    // The clock record comes from the driver, and stays as built here.
    EXPECT_THAT(listener.take(),
                ElementsAre("nickname", "state", "idx", "rx", "tx", "user " + std::to_string(0xFFFF0000u)));
    EXPECT_FALSE(m_device->update());
    EXPECT_THAT(listener.take(), ElementsAre());

    m_device->fetch(m_info, 0x10000);
    m_device->update();
    EXPECT_THAT(listener.take(), ElementsAre("user 65536"));
    DEVICE_INFO other = m_info;
    other.guid64 ^= 1;
    EXPECT_THROW(m_device->fetch(other, 0), xptn_internal);
    other = m_info;
    other.idx = 5;
    EXPECT_THROW(m_device->fetch(other, ::vesk::NOTIFY_LOCK_CHANGED), xptn_internal);
}

TEST_F(DeviceTest, RegisterWritesAreBoundedAndABusyDeviceIsWaitedForBoundedly) {
    plug();
    std::vector<uint32_t> block(4097, 0);
    EXPECT_NO_THROW(m_device->ohci_write(::vesk::FL_DATA, block.data(), 1000));
    const int opens = m_interface->opens;
    EXPECT_THROW(m_device->ohci_write(::vesk::FL_DATA, block.data(), 4097), xptn_internal);
    EXPECT_EQ(m_interface->opens, opens);  // nothing went out

    // Held by another program for a while: the access waits and completes.
    m_interface->heldElsewhere = true;
    const uint64_t held = now();
    auto access = std::async(std::launch::async, [&] {
        uint32_t word;
        m_device->ohci_read(::vesk::FL_CAPABILITIES, &word, 1);
    });
    while (now() < held + 100 * kMs) std::this_thread::yield();
    m_interface->heldElsewhere = false;
    EXPECT_NO_THROW(access.get());
    // Held for good: xptn_device_access once the bound has passed.
    m_interface->heldElsewhere = true;
    const uint64_t start = now();
    uint32_t word;
    EXPECT_THROW(m_device->ohci_read(::vesk::FL_CAPABILITIES, &word, 1), xptn_device_access);
    EXPECT_GE(now() - start, uint64_t{ytar::osx::fwlib::kBusyRetryMs} * kMs);
}

// ---------------------------------------------------------------------------
// The loader protocol

std::vector<std::string> imageNames(const VeskDevice& sim) {
    std::vector<std::string> names;
    for (const auto& image : sim.loaderImages()) names.push_back(image.name);
    return names;
}

TEST_F(DeviceTest, LoaderOperationsSendTheirParametersAndReportTheirEnd) {
    plug();
    device_recorder listener;
    m_device->attach(&listener);
    m_device->firmware_test(7);
    EXPECT_EQ(m_sim->loaderTestMode(), 7u);
    EXPECT_THAT(listener.progress(), ElementsAre());  // a test reports none

    const std::vector<std::string> before = imageNames(*m_sim);
    ASSERT_EQ(m_device->firmware_images().size(), before.size());
    FL_GET_IMAGE_DESC_RETURN desc;
    EXPECT_FALSE(m_device->firmware_info(uint32_t(before.size()), desc));
    ASSERT_TRUE(m_device->firmware_info(1, desc));
    EXPECT_EQ(device::text(desc.name, 16), before[1]);

    m_device->firmware_delete(before[1]);
    m_device->firmware_create("a twenty-char name!!", 0x2000, 0x30000, 0x30040);
    std::vector<std::string> after = before;
    after.erase(after.begin() + 1);
    after.push_back("a twenty-char na");  // the first 16 characters
    EXPECT_EQ(imageNames(*m_sim), after);
    const std::vector<unsigned int> progress = listener.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1) || progress.size() > 2);

    // A reset is written and not waited for: the interface leaves the bus.
    const uint64_t restarts = m_sim->counters().restarts;
    m_device->firmware_reset();
    EXPECT_EQ(m_sim->counters().restarts, restarts + 1);
}

TEST_F(DeviceTest, AnErrorWordFailsTheOperationWithoutTheFinalReport) {
    plug();
    device_recorder listener;
    m_device->attach(&listener);
    script(::vesk::FL_OP_IMAGE_CREATE, VeskLoaderScript{kMs, {}, 3, false});
    EXPECT_THAT(failure<xptn_device_firmware>([&] { m_device->firmware_create("new", 16, 0x30000, 0x30040); }),
                HasSubstr("cmd.error"));
    for (unsigned int p : listener.progress()) EXPECT_LT(p, 100u);
}

// Time-outs on the manual clock: which one fires, and not before its time.
TEST_F(DeviceTest, AnOperationTimesOutByItsOverallOrItsProgressTimeOut) {
    struct Case {
        const char* what;
        VeskLoaderScript script;
        const char* condition;
        uint64_t atLeastMs;
        unsigned int shownProgress;
    };
    const uint32_t halfDone = ::vesk::progressWord(2, 10, 5);  // 0x8200A005
    const Case cases[] = {
        {"no progress, execute bit stuck", {kMs, {}, 0, true}, "time>timeout", 20000, 0},
        {"progress stands still", {10 * kMs, {halfDone}, 0, true}, "time>progress_timeout", 2000, 50},
        {"progress with no time-out of its own", {10 * kMs, {::vesk::progressWord(0, 10, 20)}, 0, true},
         "time>progress_timeout", 1, 100},  // done above total counts as total
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plug();
        device_recorder listener;
        m_device->attach(&listener);
        script(::vesk::FL_OP_IMAGE_DELETE, c.script);
        const uint64_t start = now();
        EXPECT_THAT(failure<xptn_device_firmware_timeout>([&] { m_device->firmware_delete("vesk"); }),
                    HasSubstr(c.condition));
        EXPECT_GT(now() - start, c.atLeastMs * kMs);
        ASSERT_FALSE(listener.progress().empty());
        EXPECT_THAT(listener.progress(), ::testing::Contains(c.shownProgress));
        EXPECT_LE(listener.progress().back(), 100u);
        m_device->detach(&listener);
        unplug();  // it still runs the timed-out operation
    }
}

TEST_F(DeviceTest, AnOperationThatEndsAtItsTimeOutOrAfterAFailedPollSucceeds) {
    plug();
    // Ends on the last millisecond of its time-out: the poll that sees the
    // bit cleared is judged by the error word alone.
    script(::vesk::FL_OP_TEST, VeskLoaderScript{8192 * kMs, {}, 0, false});
    EXPECT_NO_THROW(m_device->firmware_test(1));
    // Progress that keeps changing runs past the overall time-out.
    std::vector<uint32_t> words;
    for (uint32_t done = 1; done <= 10; ++done) words.push_back(::vesk::progressWord(4, 10, done));
    script(::vesk::FL_OP_IMAGE_DELETE, VeskLoaderScript{30000 * kMs, words, 0, false});
    EXPECT_NO_THROW(m_device->firmware_delete("vesk"));
    // A status read that fails waits a fifth of the time-out, then polls on.
    m_ticker->lead = 5000 * kMs;
    m_sim->addFailure({FaultOp::Read, ::vesk::FL_OPCODE, 12, FwResponse::DataError, 1});
    const uint64_t start = now();
    EXPECT_NO_THROW(m_device->firmware_create("new", 16, 0x30000, 0x30040));
    EXPECT_GE(now() - start, 4000 * kMs);
}

// The panel's thread lists images while a worker runs other operations on
// the same device: the simulated loader counts any write into a running
// operation.
TEST_F(DeviceTest, TwoThreadsOnOneDeviceNeverInterleaveOnTheWire) {
    plug();
    EXPECT_FALSE(listWhileAWorkerRuns(*m_device));
    EXPECT_GT(m_sim->counters().loaderOperations, 200u);
    EXPECT_EQ(m_sim->counters().loaderInterleaved, 0u);
}

// A device object made again for an interface that left and came back may
// meet the old one's worker still running: the two share the loader too.
TEST_F(DeviceTest, TwoDeviceObjectsOfOneInterfaceNeverInterleaveOnTheWire) {
    plug();
    BusDeviceInterface second_interface(m_fwbus, m_sim->guid());
    reference<test_device> again;
    again = new test_device;
    again->open(m_bus.get(), m_info, second_interface.ref());
    EXPECT_FALSE(listWhileAWorkerRuns(*again));
    EXPECT_EQ(m_sim->counters().loaderInterleaved, 0u);
    again = nullptr;
}

// The run-loop thread creates devices under the global lock; their loader
// reads give it back while they wait, so the panel's thread is not frozen.
TEST_F(DeviceTest, CreationLetsOtherThreadsTakeTheLockDuringItsLoaderReads) {
    VeskDeviceConfig config = platform::sim::defaultVeskConfig();
    config.loader.appVersion = 0x03500000;
    config.loader.scripts.push_back({::vesk::FL_OP_APP_INFO, VeskLoaderScript{4900 * kMs, {}, 0, false}});
    plug(config, false);
    auto creating = std::async(std::launch::async, [&] {
        global_guard held;
        m_device->open(m_bus.get(), m_info, m_interface->ref());
    });
    while (m_sim->counters().loaderOperations == 0) std::this_thread::yield();
    {
        global_guard lock;
        EXPECT_EQ(m_device->m_app_info.appVersion, 0u);  // still reading
    }
    creating.get();
    EXPECT_EQ(m_device->m_app_info.appVersion, 0x03500000u);
}

// ---------------------------------------------------------------------------
// Firmware files

// Notes the progress reports with the thread each came on.
class progress_log : public device_listener {
public:
    ~progress_log() override {
        if (m_event_device) m_event_device->detach(this);
    }
    void firmware_progress(unsigned int percent, FL_OP_ENUM op) const override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back({percent, op, std::this_thread::get_id()});
        if (m_hook) m_hook(percent, op);
    }
    struct report {
        unsigned int percent;
        FL_OP_ENUM op;
        std::thread::id thread;
    };
    std::vector<report> take() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_reports, {});
    }
    // The distinct percentages reported under op, in order.
    std::vector<unsigned int> steps(const std::vector<report>& reports, FL_OP_ENUM op) const {
        std::vector<unsigned int> seen;
        for (const report& r : reports)
            if (r.op == op && (seen.empty() || seen.back() != r.percent)) seen.push_back(r.percent);
        return seen;
    }
    std::function<void(unsigned int, FL_OP_ENUM)> m_hook;

private:
    mutable std::mutex m_lock;
    mutable std::vector<report> m_reports;
};

std::string scratch(const std::string& name) {
    return ::testing::TempDir() + "device-firmware-" + std::to_string(getpid()) + "-" + name;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An image whose application info gives version major.minor, laid out as
// image files are: the text form opens the file; the binary form follows one
// blank, its info right after the marker, where counting from the end of the
// token before the blank puts it.
std::string image(size_t length, bool binary, uint32_t major, uint32_t minor) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = char(i * 13 + 5);
    std::string info;
    size_t at = 0;
    if (binary) {
        info = " " + std::string(::vesk::kImageBinaryMarker);
        const uint32_t words[4] = {0x03040000, major << 24 | minor << 20, 0x0A11CE, 0x10};
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b) info += char(w >> 8 * b);
        at = 200;
        bytes[at - 1] = 'x';
    } else {
        char fields[31] = {};
        std::snprintf(fields, 5, "3");
        std::snprintf(fields + 5, 5, "4");
        std::snprintf(fields + 10, 7, "a11ce");
        std::snprintf(fields + 17, 4, "10");
        std::snprintf(fields + 21, 5, "%x", major);
        std::snprintf(fields + 26, 5, "%x", minor);
        info = std::string(::vesk::kImageTextMarker) + std::string(fields, sizeof fields);
    }
    bytes.replace(at, info.size(), info);
    return bytes;
}

class FirmwareFileTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        m_config.loader.flash.size = 0x60000;  // 99 reads of 4000 bytes
        m_config.loader.images = {{"boot", 0, 0x30000, 0x30040, 0x10000, 1, 2},
                                  {"app", 0x10000, 0x30000, 0x30040, 0x40000, 1, 2}};
        m_config.loader.bootNs = 10 * kMs;
        m_config.loader.runImage = "app";
        // Chunks and reads outlast the clock's lead over the library, so
        // every one is seen running and reports its percentage.
        for (FL_OP_ENUM op : {::vesk::FL_OP_UPLOAD_CHUNK, ::vesk::FL_OP_MEMORY_READ})
            m_config.loader.scripts.push_back({op, VeskLoaderScript{100 * kMs, {}, 0, false}});
    }
    void TearDown() override {
        for (const std::string& f : m_files) std::remove(f.c_str());
        DeviceTest::TearDown();
    }
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = scratch(name);
        writeFile(path, bytes);
        m_files.push_back(path);
        return path;
    }
    std::string flashSlice(const std::string& dump, const std::string& imageName) {
        for (const auto& i : m_sim->loaderImages())
            if (i.name == imageName) return dump.substr(i.flashAddress, i.length);
        return "no image " + imageName;
    }
    VeskDeviceConfig m_config = platform::sim::defaultVeskConfig();
    std::vector<std::string> m_files;
};

TEST_F(FirmwareFileTest, UploadedImagesAreFlashedBootedAndDownloadedByteForByte) {
    plug(m_config);
    progress_log log;
    m_device->attach(&log);
    const std::string app = image(2500, true, 2, 5), text = image(3072, false, 4, 1);
    const std::string appPath = file("app.bin", app), textPath = file("text.img", text);
    EXPECT_EQ(device::firmware_info(appPath).appVersion, 0x02500000u);
    EXPECT_EQ(device::firmware_info(textPath).appVersion, 0x04100000u);

    EXPECT_EQ(m_device->firmware_upload(appPath, "app", false), 2500u);
    auto reports = log.take();
    EXPECT_THAT(log.steps(reports, ::vesk::FL_OP_UPLOAD_CHUNK), ElementsAre(40u, 81u));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().percent, 100u);
    EXPECT_EQ(reports.back().op, ::vesk::FL_OP_UPLOAD_CHECKSUM);
    for (const auto& r : reports) EXPECT_EQ(r.thread, std::this_thread::get_id());
    m_device->firmware_delete("app");
    m_device->firmware_create("app", 2500, 0x30000, 0x30040);

    EXPECT_EQ(m_device->firmware_upload(textPath, "text", false), 3072u);
    m_device->firmware_create("text", 3072, 0x30000, 0x30040);

    const uint32_t generation = m_fwbus.generation();
    m_device->firmware_reset();
    // Off the bus and back: two bus resets.
    while (m_fwbus.generation() < generation + 2 || !m_fwbus.findNode(m_sim->guid())) std::this_thread::yield();
    std::vector<std::string> names;
    std::vector<uint32_t> majors;
    for (const auto& desc : m_device->firmware_images()) {
        names.push_back(device::text(desc.name, 16));
        majors.push_back(desc.versionMajor);
    }
    EXPECT_THAT(names, ElementsAre("boot", "app", "text"));
    EXPECT_THAT(majors, ElementsAre(1u, 2u, 4u));
    FL_GET_APP_INFO_RETURN running{};
    m_device->firmware_package(::vesk::FL_OP_APP_INFO, 5000, nullptr, 0, 0, 0, &running, sizeof running);
    EXPECT_EQ(running.appVersion, 0x02500000u);  // the boot image's

    log.take();
    const std::string dumpPath = file("flash.bin", "");
    EXPECT_EQ(m_device->firmware_download(dumpPath), 0x60000u);
    const std::string dump = readFile(dumpPath);
    ASSERT_EQ(dump.size(), 0x60000u);
    EXPECT_TRUE(flashSlice(dump, "app") == app);
    EXPECT_TRUE(flashSlice(dump, "text") == text);
    reports = log.take();
    const auto steps = log.steps(reports, ::vesk::FL_OP_MEMORY_READ);
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_EQ(steps.front(), 1u);  // the first read, at 0 percent, reports nothing
    EXPECT_EQ(steps.size(), 99u);
    EXPECT_EQ(steps.back(), 100u);
}

// Each refused upload leaves the flash as it was.
TEST_F(FirmwareFileTest, TruncatedOversizeCorruptAndBusyUploadsAreRefused) {
    m_config.loader.corruptUploadByte = 0x10000;  // reached only by a large file
    plug(m_config);
    progress_log log;
    m_device->attach(&log);
    const std::string flash = std::string(reinterpret_cast<const char*>(m_sim->flash(0, 0x60000).data()), 0x60000);
    const auto images = imageNames(*m_sim);

    // Cut short while it is sent, past what the stream has buffered.
    const std::string shrinking = file("shrinking.bin", image(0x5000, true, 1, 1));
    log.m_hook = [&](unsigned int, FL_OP_ENUM op) {
        if (op == ::vesk::FL_OP_UPLOAD_CHUNK) truncate(shrinking.c_str(), 1500);
    };
    EXPECT_THAT(failure<xptn_resource_file>([&] { m_device->firmware_upload(shrinking, "app", false); }),
                HasSubstr("gcount"));
    log.m_hook = nullptr;

    const uint64_t operations = m_sim->counters().loaderOperations;
    EXPECT_THAT(failure<xptn_resource_firmware>(
                    [&] { m_device->firmware_upload(file("big.bin", std::string(0x60001, 'x')), "app", false); }),
                HasSubstr("firmware_flash_size"));
    const std::vector<unsigned char> big(0x60001, 'x');
    EXPECT_THAT(failure<xptn_resource_firmware>([&] { m_device->firmware_upload(big.data(), 0x60001, "app", false); }),
                HasSubstr("firmware_flash_size"));
    EXPECT_EQ(m_sim->counters().loaderOperations, operations + 2);  // the flash size asked, nothing sent

    EXPECT_THAT(failure<xptn_device_firmware>(
                    [&] { m_device->firmware_upload(file("corrupt.bin", std::string(0x10001, 'c')), "app", false); }),
                HasSubstr("checksum != (fl.data.parameters.upload.buffer[0] & 0xff)"));

    // A running operation: refused before the file is even opened.
    script(::vesk::FL_OP_TEST, VeskLoaderScript{kMs, {}, 0, true});
    const uint32_t code = ::vesk::FL_OP_TEST | ::vesk::FL_OP_EXECUTE;
    m_device->ohci_write(::vesk::FL_OPCODE, &code, 1);
    EXPECT_THAT(failure<xptn_device_firmware>([&] { m_device->firmware_upload(scratch("missing"), "app", false); }),
                HasSubstr("fl.opcode & FL_OP_EXECUTE"));

    EXPECT_EQ(imageNames(*m_sim), images);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(m_sim->flash(0, 0x60000).data()), 0x60000) == flash);
}

// Chunks as the device sees them: counted as loader operations (flash size,
// chunks, checksum), with the checksum in either form.
TEST_F(FirmwareFileTest, ChunksAndChecksums) {
    m_config.loader.checksum = platform::sim::VeskChecksum::Words;
    plug(m_config);
    struct Case {
        size_t length;
        bool fromFile;
        uint64_t operations;
    };
    for (const Case& c : {Case{2500, true, 5}, Case{2048, true, 5}, Case{0, true, 3}, Case{2048, false, 4},
                          Case{0, false, 2}}) {
        SCOPED_TRACE(std::to_string(c.length) + (c.fromFile ? " from a file" : " from memory"));
        const std::string bytes = image(std::max<size_t>(c.length, 300), true, 1, 1).substr(0, c.length);
        const uint64_t before = m_sim->counters().loaderOperations;
        const uint32_t sent = c.fromFile ? m_device->firmware_upload(file("chunks.bin", bytes), "x", true)
                                         : m_device->firmware_upload(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                                     uint32_t(c.length), "x", true);
        EXPECT_EQ(sent, c.length);
        EXPECT_EQ(m_sim->counters().loaderOperations - before, c.operations);
    }
    // The byte sum's low 8 bits against a device that answers word sums.
    EXPECT_THROW(m_device->firmware_upload(file("bytes.bin", "abcdefgh"), "x", false), xptn_device_firmware);
}

// It leaves no temporary either, nor one that an earlier, killed download
// of the same file left.
TEST_F(FirmwareFileTest, AFailedDownloadLeavesTheOldFile) {
    plug(m_config);
    progress_log log;
    m_device->attach(&log);
    const std::string target = file("kept.bin", "the old dump");
    ASSERT_FALSE(ytar_vesk_test::killedWriter(target).empty());
    log.m_hook = [&](unsigned int percent, FL_OP_ENUM op) {
        if (op == ::vesk::FL_OP_MEMORY_READ && percent >= 50)
            m_sim->setLoaderScript(::vesk::FL_OP_MEMORY_READ, VeskLoaderScript{kMs, {}, 6, false});
    };
    EXPECT_THAT(failure<xptn_device_firmware>([&] { m_device->firmware_download(target); }), HasSubstr("cmd.error"));
    EXPECT_EQ(readFile(target), "the old dump");
    // Nothing is left beside it.
    size_t beside = 0;
    const std::string prefix = std::filesystem::path(target).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(target).parent_path()))
        beside += entry.path().filename().string().rfind(prefix, 0) == 0;
    EXPECT_EQ(beside, 1u);
    EXPECT_THROW(m_device->firmware_download(scratch("no-such-folder/dump.bin")), xptn_resource_file);
}

}  // namespace
