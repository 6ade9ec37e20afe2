// User-client structure inputs, selector by selector: a control program's
// calls into the driver's control client (MUVVESKClient::externalMethod),
// as the kernel hands them over, with scalars and structures of any size
// and content, on a client opened for the input and closed at its end, on
// a machine with one interface streaming. The record sizes of the control
// interface are offered as likely sizes; any other size is tried too.
// Oracle: the sanitizers; a call reports no more output than it was given
// room for; once the client is closed the driver has no MIDI listener left.
#include "FuzzMachine.h"
#include "KernelPort.h"
#include "UserClients.h"
#include "Vesk1394AudioUserClient.h"
#include "VeskControl.h"
#include "VeskInterfaceDevice.h"
#include "tests/WorkLoopCalls.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace ytar::vesk;

// Takes the async results sent to the program and drops them.
struct CountingPort : ipc_port {
    IOReturn deliverAsyncResult(const io_user_reference_t*, IOReturn, const io_user_reference_t*,
                                UInt32) override {
        delivered.fetch_add(1, std::memory_order_relaxed);
        return kIOReturnSuccess;
    }
    std::atomic<uint64_t> delivered{0};
};

const UInt32 kRecordSizes[] = {
    0, 4, 8,
    sizeof(ioctl::VENDOR_VERSION_STR), sizeof(ioctl::BUS_NOTIFICATION_CALLBACKS), sizeof(ioctl::BUS_CONFIG),
    sizeof(ioctl::DEVICE_NICKNAME_TABLE), sizeof(ioctl::DISABLED_DEVICES_TABLE), sizeof(ioctl::BUS_ERROR),
    sizeof(ioctl::DEVICE_CLOCK), sizeof(ioctl::DEVICE_NICKNAME), sizeof(ioctl::NOTIFICATION_QUADLETS),
    sizeof(ioctl::DEVICE_SET_STATE), sizeof(ioctl::DEVICE_MIDI_INFO), sizeof(ioctl::MIDI_EVENT_REGISTRATION),
    sizeof(ioctl::BUS_STREAMING_PARAMS), ioctl::ASYNC_ACCESS::kHeaderSize,
    ioctl::ASYNC_ACCESS::kHeaderSize + 4, sizeof(ioctl::ASYNC_ACCESS),
};
constexpr UInt32 kMaxStructure = 1u << 16;

task_t program;
std::shared_ptr<CountingPort> port;

UInt32 size(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.PickValueInArray(kRecordSizes) : in.ConsumeIntegralInRange<UInt32>(0, kMaxStructure);
}

void call(FuzzedDataProvider& in, IOUserClient* client) {
    const UInt32 selector = in.ConsumeIntegralInRange<UInt32>(0, MUVVESKClient::kSelectorCount + 1);
    std::vector<UInt64> scalars(in.ConsumeIntegralInRange(0, 3));
    for (UInt64& s : scalars) s = in.ConsumeIntegral<UInt64>();
    std::vector<uint8_t> structure = in.ConsumeBytes<uint8_t>(size(in));
    structure.resize(std::max<size_t>(structure.size(), in.ConsumeBool() ? size(in) : 0));
    const UInt32 scalarsWanted = in.ConsumeIntegralInRange<UInt32>(0, 3);
    std::vector<UInt64> scalarsOut(scalarsWanted);
    std::vector<uint8_t> structureOut(size(in));

    IOExternalMethodArguments a{};
    a.selector = selector;
    a.scalarInput = scalars.data();
    a.scalarInputCount = UInt32(scalars.size());
    a.structureInput = structure.empty() ? nullptr : structure.data();
    a.structureInputSize = UInt32(structure.size());
    a.scalarOutput = scalarsOut.data();
    a.scalarOutputCount = scalarsWanted;
    a.structureOutput = structureOut.empty() ? nullptr : structureOut.data();
    a.structureOutputSize = UInt32(structureOut.size());
    if (client->externalMethod(selector, &a) != kIOReturnSuccess) return;
    if (a.scalarOutputCount > scalarsWanted || a.structureOutputSize > structureOut.size())
        muvx_fuzz::fail("selector %u reports %u scalars and %u bytes out, room for %u and %zu", selector,
                        a.scalarOutputCount, a.structureOutputSize, scalarsWanted, structureOut.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    muvx_fuzz::machine(1);
    program = platform::kernel::createUserTask();
    port = std::make_shared<CountingPort>();
    platform::kernel::publishPort(port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    IOUserClient* client = nullptr;
    if (platform::kernel::openUserClient(gpMUVVESK, program, 0, &client) != kIOReturnSuccess)
        muvx_fuzz::fail("the control client does not open");
    if (in.ConsumeBool())
        client->registerNotificationPort(port.get(), 0,
                                         io_user_reference_t(in.ConsumeIntegral<UInt64>()));
    for (int n = in.ConsumeIntegralInRange(1, 8); n > 0 && in.remaining_bytes() > 0; --n) call(in, client);
    for (UInt32 type = 0; type < 3 && in.ConsumeBool(); ++type) {
        IOOptionBits options = 0;
        IOMemoryDescriptor* memory = nullptr;
        if (client->clientMemoryForType(type, &options, &memory) == kIOReturnSuccess && memory) memory->release();
    }
    client->clientClose();
    client->release();
    if (muvvesk_test::inLoop([] { return gpMUVVESK->midiListenerRegistered(); }))
        muvx_fuzz::fail("a MIDI listener is left behind by a closed client");
    return 0;
}
