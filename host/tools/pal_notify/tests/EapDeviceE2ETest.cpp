// The extended application protocol device against an interface of
// muvx-simhost, as a program drives it. A command under way when the
// interface is unplugged, with the same GUID plugged back in, fails with
// the device's exception: the caches keep what the device held, and the
// device that came back is sent nothing.
#include "vesk_eap_device.h"

#include "MachineRoot.h"
#include "ReplugDuring.h"
#include "SimHostProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

using namespace ytar::vesk;
using namespace ::vesk;
using platform::host::testing::eventually;
using platform::host::testing::SimHostProcess;
using ytar_vesk_test::plugged;

namespace {

constexpr uint64_t kGuid = 0x0A11CE0400000010ull;  // the shipped example's

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every cache the commands keep, in one row.
std::vector<uint32_t> caches(const eap_device& d) {
    // The row is a copy, so it stays as it was while the device goes on. Section sizes count
    // quadlets, hence the factor 4 for the application space, which is left out when the device
    // has none.
    std::vector<uint32_t> row;
    auto add = [&row](const void* words, size_t bytes) {
        const auto* q = static_cast<const uint32_t*>(words);
        row.insert(row.end(), q, q + bytes / 4);
    };
    add(d.m_curr_cfg, sizeof d.m_curr_cfg);
    add(d.m_stand_alone, sizeof d.m_stand_alone);
    if (d.m_app_space) add(d.m_app_space.get(), 4 * d.m_eap_sections[EAP_APP_SPACE].size);
    return row;
}

class EapDeviceE2E : public ::testing::Test {
protected:
    // The shipped example, whose commands never end.
    void SetUp() override {
        std::string text = readFile(MUVX_SIM_DEVICES_DIR "/eap-mixer.json");
        // The 8 is the length of the searched text, so the new member lands just inside the brace,
        // and its trailing comma needs another member after it. If the file could not be read,
        // find gives npos, npos + 8 wraps to 7, and insert throws on the empty text.
        text.insert(text.find("\"eap\": {") + 8, " \"stuck\": true,");
        std::ofstream(file()) << text;
        setenv("MUVX_SIMHOST_SOCKET", m_host.socket().c_str(), 1);
        platform::setMachineRoot(m_host.root());
        ASSERT_TRUE(m_host.start({"-n", "0", "-d", file()}));
        ASSERT_TRUE(eventually([] { return plugged(kGuid); }));
    }
    // The host is stopped first, so a failure to stop counts in HasFailure() and its error output
    // is printed too.
    void TearDown() override {
        EXPECT_TRUE(m_host.stop());
        if (HasFailure()) std::cerr << "--- muvx-simhost's stderr\n" << m_host.errors() << "---\n";
    }

    std::string file() const { return m_host.root() + "/eap-stuck.json"; }
    // Each call creates a new device that fills its caches from the interface, which lets the test
    // compare an old device's caches with what the hardware holds now.
    reference<eap_device> open() {
        reference<eap_device> d;
        d = new eap_device;
        DEVICE_INFO info{};
        info.guid64 = kGuid;
        d->create(m_bus.get(), info);
        return d;
    }
    // The same file is added again, so the interface returns with the same GUID, the same contents
    // and commands that still never end.
    void replug() {
        EXPECT_EQ(m_host.simctl("remove 0x0A11CE0400000010"), 0);
        EXPECT_EQ(m_host.simctl("add file " + file()), 0);
        EXPECT_TRUE(eventually([] { return plugged(kGuid); }));
    }

    SimHostProcess m_host;
    reference<event_bus> m_bus = [] {
        reference<event_bus> b;
        b = new event_bus;
        return b;
    }();
};

TEST_F(EapDeviceE2E, ACommandFailsWhenItsInterfaceIsRepluggedDuringIt) {
    // The values here and in the cases differ from what the example holds. A setter given the
    // value it already holds sends nothing, and no command would be under way to interrupt.
    EAP_NEW_ROUTER routes{};
    routes.numRoutes = 2;
    routes.routes[0] = 0x300;
    routes.routes[1] = 0x301;
    EAP_NEW_STRM_CFG streams{};
    streams.numTx = 1;
    streams.numRx = 1;
    streams.streams[0].quadlets[0] = 6;
    struct Case {
        const char* name;
        std::function<void(eap_device&)> run;
    } cases[] = {
        {"routing", [&](eap_device& d) { d.setRouting(&routes, EAP_CMD_RANGES); }},
        {"stream configuration", [&](eap_device& d) { d.setStrmCfg(&streams, EAP_CMD_RANGE_MID); }},
        {"stand-alone word clock", [](eap_device& d) { d.setStdaExtWC(1); }},
        {"application-space item", [](eap_device& d) { d.setAppSpaceItem(7, 70); }},
        {"store to flash", [](eap_device& d) { d.storeToFlash(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const reference<eap_device> d = open();
        ASSERT_TRUE(d->m_valid);
        const std::vector<uint32_t> held = caches(*d);
        // Tells whether the command is under way by reading its execute bit from the device. A
        // read that fails counts as not running. As the command never ends, the bit stays set
        // until the interface is removed.
        auto running = [&] {
            uint32_t command = 0;
            try {
                d->ohci_read(EAP_BLOCK + d->m_eap_sections[EAP_COMMAND].offset, &command, 1);
            } catch (const ytar::exception::base&) {
            }
            return (command & EAP_CMD_EXECUTE) != 0;
        };
        const std::string outcome =
            ytar_vesk_test::outcomeAcrossReplug([&] { c.run(*d); }, running, [&] { replug(); });
        EXPECT_EQ(outcome, "xptn_device_access->xptn_device");
        EXPECT_EQ(caches(*d), held);
        // A newly opened device reads the interface that came back. Had the interrupted command
        // reached it, this row would differ from the one taken before.
        EXPECT_EQ(caches(*open()), held);
    }
}

}  // namespace
