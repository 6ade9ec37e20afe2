// Firmware transfers of a 1 MiB image through the whole path: the library's
// device object, the platform's FireWire device interface across the
// socket, muvx-simhost's simulated bus and the interface's loader. Beside
// them, the bus's own cost for the same bytes in 1024-byte writes, in the
// benchmark's process without the socket or the loader.
//
// The interface's loader operations take no time of their own here (their
// scripted latency is 0): what is measured is the path's cost for each
// chunk, a loader operation of a write, the opcode write and the status
// polls. A device whose operations take longer adds the library's 10 ms
// polling interval per chunk.
#include "ytar_vesk_pal.h"

#include "DriverIdle.h"
#include "FwBus.h"
#include "MachineRoot.h"
#include "SimHostProcess.h"
#include "VeskDevice.h"
#include "VeskLoader.h"
#include "VeskRegisters.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using platform::host::testing::SimHostProcess;
using namespace ytar::vesk;
using the_system = ytar::vesk::system<event_bus>;

constexpr uint32_t kImageBytes = 1 << 20;
constexpr uint32_t kChunk = 1024;

// muvx-simhost with one interface whose flash is the image's size, and the
// library's system object over it; made at the first use.
class Machine {
public:
    static Machine& get() {
        static Machine machine;
        return machine;
    }
    reference<event_device> device() const {
        global_guard lock;
        reference<event_device> d;
        if (!m_system->empty() && !(*m_system)[0]->empty()) d = (*(*m_system)[0])[0];
        return d;
    }
    std::string path(const std::string& name) const { return m_host.root() + "/" + name; }

private:
    Machine() {
        const std::string file = m_host.root() + "/bench-device.json";
        std::ofstream(file) << R"({"guid": "0x0A11CE0400000001", "loader": {
            "flash": {"size": )" << kImageBytes << R"(}, "images": [],
            "scripts": [{"op": 3, "latencyUs": 0}, {"op": 4, "latencyUs": 0}, {"op": 7, "latencyUs": 0},
                        {"op": 8, "latencyUs": 0}]}})";
        setenv("MUVX_SIMHOST_SOCKET", m_host.socket().c_str(), 1);
        platform::setMachineRoot(m_host.root());
        std::filesystem::create_directories(m_host.root() + "/Library/Preferences");
        if (!m_host.start({"-n", "0", "-d", file}) || !platform::host::testing::waitDriverIdle(1)) {
            std::fprintf(stderr, "muvx-simhost did not start: %s\n", m_host.errors().c_str());
            std::abort();
        }
        m_system = the_system::static_create<the_system>();
        if (!platform::host::testing::eventually([&] { return bool(device()); })) {
            std::fprintf(stderr, "the library lists no device\n");
            std::abort();
        }
        std::string image(kImageBytes, '\0');
        for (uint32_t i = 0; i < kImageBytes; ++i) image[i] = char(i * 31 + (i >> 10));
        std::ofstream(path("image.bin"), std::ios::binary) << image;
    }
    ~Machine() {
        m_system->close();
        m_system = nullptr;
        m_host.stop();
    }

    SimHostProcess m_host;
    reference<the_system> m_system;
};

void BM_UploadThroughTheLibrary(benchmark::State& state) {
    Machine& machine = Machine::get();
    reference<event_device> device = machine.device();
    const std::string image = machine.path("image.bin");
    for (auto _ : state) benchmark::DoNotOptimize(device->firmware_upload(image, "app", false));
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_UploadThroughTheLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadThroughTheLibrary(benchmark::State& state) {
    Machine& machine = Machine::get();
    reference<event_device> device = machine.device();
    const std::string dump = machine.path("dump.bin");
    for (auto _ : state) benchmark::DoNotOptimize(device->firmware_download(dump));
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_DownloadThroughTheLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as 1024-byte writes into the loader's data area on a
// simulated bus in this process.
void BM_BusWritesOfTheSameBytes(benchmark::State& state) {
    using namespace platform::sim;
    FwBus bus{FwBusConfig{0x0000AA0000000001ull}};
    auto device = VeskDevice::create(defaultVeskConfig());
    bus.addDevice(device);
    bus.settle();
    const FwTarget target{bus.findNode(device->guid())->nodeId, kCurrentGeneration};
    const FwAddress data{vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow + vesk::FL_DATA + 8};
    uint8_t chunk[kChunk] = {};
    for (auto _ : state) {
        for (uint32_t sent = 0; sent < kImageBytes; sent += kChunk) {
            if (bus.write(target, data, chunk, kChunk) != FwStatus::Complete) state.SkipWithError("write failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_BusWritesOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
