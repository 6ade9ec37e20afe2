/*
 * Brings the whole panel up against a simulated machine and takes it down again. A test calls
 * startMachine, which also points MUVX_SIMHOST_SOCKET at the host's socket, or useMachine alone to
 * meet a socket that nobody serves, and starts the panel after that. TearDown goes the opposite
 * way: the panel shuts down while the host still runs, then the host is stopped.
 */
#include "PanelTest.h"

#include <iostream>
#include <unistd.h>

#include "BusWindow.h"
#include "DeviceWindow.h"
#include "DriverIdle.h"
#include "SimHostProtocol.h"

namespace cpl::testing {

void PanelTest::startMachine(uint32_t interfaces, std::vector<std::string> args) {
    // Taken before "-n" is appended, because args is not empty after that. A caller that passes
    // args of its own skips the wait for an idle driver.
    const bool published = args.empty();
    unsetenv("MUVX_SIMHOST_SOCKET");  // the host takes its own root's socket
    args.insert(args.end(), {"-n", std::to_string(interfaces)});
    ASSERT_TRUE(host.start(args));
    started = true;
    ASSERT_TRUE(platform::host::testing::eventually([&] {
        const int fd = platform::simhost::connectToHost(host.socket());
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }));
    useMachine();
    if (published) {
        ASSERT_TRUE(platform::host::testing::waitDriverIdle(interfaces));
    }
}

void PanelTest::useMachine() {
    setenv("MUVX_SIMHOST_SOCKET", host.socket().c_str(), 1);
    machine = std::make_unique<TestMachine>(host.root());
}

void PanelTest::startPanel() {
    app = std::make_unique<VeskCplApplication>();
    app->initialise({});
}

void PanelTest::stopPanel() {
    app->shutdown();
    app.reset();
}

void PanelTest::TearDown() {
    if (app != nullptr) stopPanel();
    unsetenv("MUVX_SIMHOST_SOCKET");
    if (started) {
        EXPECT_TRUE(host.stop());
    }
    if (HasFailure()) std::cerr << "--- muvx-simhost's stderr\n" << host.errors() << "---\n";
}

bool PanelTest::panelsShowFirstBus() {
    ytar::vesk::reference<ytar::vesk::event_bus> first;
    {
        ytar::vesk::global_guard lock;
        if (!content().getSystem() || content().getSystem()->empty()) return false;
        first = content().getSystem()->front();
    }
    BusWindow* bus = content().getBusWindow();
    DeviceWindow* devices = content().getDeviceWindow();
    return bus->shownBus().get() == first.get() && devices->shownBus().get() == first.get() &&
           bus->isShowingBus() && devices->isShowingBus();
}

}  // namespace cpl::testing
