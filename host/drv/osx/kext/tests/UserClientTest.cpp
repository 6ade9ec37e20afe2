// The control client in the kernel, without the socket: the dispatch table
// and its size rules, event registration and delivery, notification words,
// register access, shared memory and close.
#include "DriverTestSupport.h"

#include "KernelPort.h"
#include "SharedMemory.h"
#include "UserClients.h"
#include "VeskDeviceConfig.h"
#include "VeskRegisters.h"

#include <cstring>

namespace {

using namespace ytar::vesk;
using platform::KernelLog;
namespace sim = platform::sim;

// A notification port that keeps every async result it is sent.
struct RecordingPort : ipc_port {
    struct Message {
        // Three slots of the async reference are kept. The first holds both the port's name and
        // the flag bits for 64-bit callers, so tests mask it or pass it to portNameOf instead of
        // comparing it whole.
        UInt64 word0, callback, refcon;
    };
    // Events carry no arguments and always report success, so a receiver tells them apart by the
    // callback address alone. The lock is needed because the driver can deliver from its work loop
    // while the test thread polls.
    IOReturn deliverAsyncResult(const io_user_reference_t* reference, IOReturn result,
                                const io_user_reference_t*, UInt32 numArgs) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        EXPECT_EQ(result, kIOReturnSuccess);
        EXPECT_EQ(numArgs, 0u);
        m_Messages.push_back({reference[kIOAsyncReservedIndex], reference[kIOAsyncCalloutFuncIndex],
                              reference[kIOAsyncCalloutRefconIndex]});
        return kIOReturnSuccess;
    }
    // Returns a copy made under the lock, so a caller can walk it while more results arrive. Take
    // an element by value, as the copy is gone at the end of the expression.
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Messages;
    }
    // The events by their callback addresses 0x1000 + n.
    std::vector<int> events() {
        // A callback of 0x1005 gives event 5. This holds for addresses made by callbacks(); the
        // MIDI tests register 0x2000 and look at messages() instead.
        std::vector<int> out;
        for (const Message& m : messages()) out.push_back(int(m.callback - 0x1000));
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Messages.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<Message> m_Messages;
};

struct Result {
    IOReturn status;
    std::vector<UInt8> out;  // as long as the method said it filled
};

// Fixture for calls to the control client as a program would make them. Each client from open()
// stays in m_Clients, holding one reference, until close() or TearDown gives it up.
class ControlClientTest : public DriverTest {
protected:
    // Clients go first, while the driver they talk to still exists, then the driver support, and
    // last the task on whose behalf the clients were opened.
    void TearDown() override {
        for (MUVVESKClient* c : m_Clients) {
            c->clientClose();
            c->release();
        }
        m_Clients.clear();
        DriverTest::TearDown();
        platform::kernel::destroyUserTask(m_Task);
    }

    // A client opened as a program opens one, with a port registered.
    MUVVESKClient* open(std::shared_ptr<RecordingPort>* port = nullptr) {
        IOUserClient* uc = nullptr;
        // EXPECT and not ASSERT, because the fatal form returns without a value and can't be used
        // in a function that returns a pointer.
        EXPECT_EQ(platform::kernel::openUserClient(gpMUVVESK, m_Task, 0, &uc), kIOReturnSuccess);
        auto* c = OSDynamicCast(MUVVESKClient, uc);
        EXPECT_NE(c, nullptr);
        m_Clients.push_back(c);
        if (port) {
            *port = std::make_shared<RecordingPort>();
            platform::kernel::publishPort(*port);
            c->registerNotificationPort(port->get(), 0, io_user_reference_t(0));
        }
        return c;
    }

    // Taking the client out of the list keeps TearDown from closing and releasing it a second
    // time. The release gives up the reference from open(), so a test that goes on using the
    // client must retain it first.
    void close(MUVVESKClient* c) {
        c->clientClose();
        m_Clients.erase(std::find(m_Clients.begin(), m_Clients.end(), c));
        c->release();
    }

    // Runs one structure call through the dispatch. The output starts filled with 0xAB, so a byte
    // that the method counts as filled but never wrote shows up in the result. A null input is
    // fine with a size of 0.
    static Result call(MUVVESKClient* c, UInt32 selector, const void* in, UInt32 inSize,
                       UInt32 outSize, UInt8 fill = 0xAB) {
        std::vector<UInt8> input(static_cast<const UInt8*>(in), static_cast<const UInt8*>(in) + inSize);
        Result r{0, std::vector<UInt8>(outSize, fill)};
        IOExternalMethodArguments a{};
        a.structureInput = input.data();
        a.structureInputSize = inSize;
        a.structureOutput = r.out.data();
        a.structureOutputSize = outSize;
        r.status = c->externalMethod(selector, &a);
        // The method may lower structureOutputSize to what it filled, and the result is cut to
        // that. The minimum keeps a larger answer from growing the vector with bytes that were
        // never in the buffer.
        r.out.resize(std::min<UInt32>(a.structureOutputSize, outSize));
        return r;
    }
    template <class In>
    static Result callWith(MUVVESKClient* c, UInt32 selector, const In& in, UInt32 outSize = 0) {
        // The record's raw bytes are the input, so its type sets the size the driver sees: a
        // UInt32 sends 4 bytes, and a plain int constant should be converted first to make the
        // width plain.
        return call(c, selector, &in, sizeof in, outSize);
    }
    template <class Out>
    static Out read(MUVVESKClient* c, UInt32 selector) {
        // The size of Out is the size asked for, and fixed-size selectors refuse any other, so Out
        // has to be the selector's exact record.
        Result r = call(c, selector, nullptr, 0, sizeof(Out));
        EXPECT_EQ(r.status, kIOReturnSuccess) << selector;
        Out out;
        std::memcpy(&out, r.out.data(), sizeof out);
        return out;
    }

    // The version is returned in scalars and not in a structure, so it can't go through call().
    static IOReturn version(MUVVESKClient* c, UInt32 outputs, UInt64* scalars) {
        IOExternalMethodArguments a{};
        a.scalarOutput = scalars;
        a.scalarOutputCount = outputs;
        return c->externalMethod(kSelectorVersion, &a);
    }

    static ioctl::BUS_NOTIFICATION_CALLBACKS callbacks(UInt64 width, UInt32 mask = 0x3F) {
        // Bit n of the mask decides whether event n gets an address; zero means the client doesn't
        // want that event. A mask of 0x4 leaves 0x1002 in entry 2 and zero elsewhere, while the
        // default 0x3F covers events 0 to 5.
        ioctl::BUS_NOTIFICATION_CALLBACKS block{};
        for (unsigned int n = 0; n < BUS_NOTIFICATION_COUNT; ++n)
            block.callbacks[n] = (mask >> n) & 1 ? 0x1000 + n : 0;
        block.refcon = 0x77;
        block.pointerWidth = width;
        return block;
    }

    // An ASYNC_ACCESS record: the header and room for `data` quadlets.
    static std::vector<UInt8> access(UInt32 slot, UInt32 addressLow, UInt32 length,
                                     std::vector<UInt32> data = {}) {
        // Even a read request, which brings no data, has room for one quadlet, because the driver
        // refuses anything shorter than 16 + 4 = 20 bytes.
        std::vector<UInt8> record(ioctl::ASYNC_ACCESS::kHeaderSize + 4 * std::max<size_t>(data.size(), 1));
        // The length counts bytes, not quadlets, and is set apart from the data given, so a test
        // can ask for more than the record holds.
        UInt32 header[4] = {vesk::kRegisterAddressHigh, addressLow, length, slot};
        std::memcpy(record.data(), header, sizeof header);
        if (!data.empty()) std::memcpy(record.data() + sizeof header, data.data(), 4 * data.size());
        return record;
    }
    static UInt32 globalAddress(unsigned int slot) {
        // Section offsets count quadlets, hence the factor of 4: an offset of 10 lies 40 bytes
        // above the register base. The slot is read on the work loop, where the driver changes it.
        return vesk::kRegisterAddressLow + 4 * inLoop([slot] { return gpMUVVESK->slot(slot).sectionOffsets[0]; });
    }

    task_t m_Task = platform::kernel::createUserTask();
    std::vector<MUVVESKClient*> m_Clients;
};

TEST_F(ControlClientTest, VersionNeedsOneOrTwoScalarOutputs) {
    MUVVESKClient* c = open();
    // Three elements, so that the refused count of 3 still points at real storage.
    UInt64 scalars[3] = {};
    EXPECT_EQ(version(c, 1, scalars), kIOReturnSuccess);
    EXPECT_EQ(scalars[0], 0x83532252u);
    EXPECT_EQ(version(c, 2, scalars), kIOReturnSuccess);
    EXPECT_EQ(scalars[1], 4096u);
    EXPECT_EQ(version(c, 0, scalars), kIOReturnBadArgument);
    EXPECT_EQ(version(c, 3, scalars), kIOReturnBadArgument);

    // The count itself is the first selector past the table. The second value, all ones, would be
    // -1 if the range check were signed.
    EXPECT_EQ(call(c, kSelectorCount, nullptr, 0, 0).status, kIOReturnBadArgument);
    EXPECT_EQ(call(c, 0xFFFFFFFF, nullptr, 0, 0).status, kIOReturnBadArgument);
    KernelLog::clear();
    // The selector is a valid one, so the refusal can only come from the missing arguments.
    EXPECT_EQ(c->externalMethod(kSelectorGetVendorVersionStr, nullptr), kIOReturnBadArgument);
    EXPECT_TRUE(KernelLog::contains("MUVVESKClient: *** arguments ptr is null"));
}

TEST_F(ControlClientTest, EverySelectorRefusesOtherSizes) {
    struct Row {
        UInt32 selector, in, out;
    };
    // The record sizes of the control interface, selector by selector.
    const Row rows[] = {
        {kSelectorGetVendorVersionStr, 0, 128},
        {kSelectorRegisterClient, 64, 0},
        {kSelectorGetConfigInfo, 0, 3816},
        {kSelectorSetConfigInfo, 3816, 0},
        {kSelectorGetOpMode, 0, 4},
        {kSelectorSetOpMode, 4, 0},
        {kSelectorGetNicknameTable, 0, 2816},
        {kSelectorSetNicknameTable, 2816, 0},
        {kSelectorGetDisabledDevicesTable, 0, 256},
        {kSelectorSetDisabledDevicesTable, 256, 0},
        {kSelectorGetAudioErrorCount, 0, 20},
        {kSelectorClearAudioErrorCount, 0, 0},
        {kSelectorGetBusControllerIdForDevice, 4, 8},
        {kSelectorGetCurrentClockParam, 4, 24},
        {kSelectorSetNickName, 512, 512},
        {kSelectorGetNotificationQuadlets, 0, 20},
        {kSelectorSetDeviceState, 8, 0},
        {kSelectorGetMIDIInfo, 0, 488},
        {kSelectorSetMIDIDataReceivedEvent, 24, 0},
        {kSelectorSetStreamingParams, 24, 0},
    };
    MUVVESKClient* c = open();
    // Large enough for the longest input tried, 3816 + 1 bytes.
    std::vector<UInt8> zeros(4096);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.selector);
        EXPECT_EQ(call(c, row.selector, zeros.data(), row.in + 1, row.out).status, kIOReturnBadArgument);
        EXPECT_EQ(call(c, row.selector, zeros.data(), row.in, row.out + 1).status, kIOReturnBadArgument);
        // A size of 0 has no smaller neighbour: 0 - 1 would wrap to 0xFFFFFFFF and call() would
        // try to copy that many bytes.
        if (row.in) {
            EXPECT_EQ(call(c, row.selector, zeros.data(), row.in - 1, row.out).status, kIOReturnBadArgument);
        }
        if (row.out) {
            EXPECT_EQ(call(c, row.selector, zeros.data(), row.in, row.out - 1).status, kIOReturnBadArgument);
        }
        // No interface is attached and the input is all zeros, so the right size need not succeed.
        // It must just get past the size check, and any other status shows that it did.
        IOReturn right = call(c, row.selector, zeros.data(), row.in, row.out).status;
        EXPECT_NE(right, kIOReturnBadArgument);
    }
    // Register access: at least a header and a quadlet; a write has no output.
    EXPECT_EQ(call(c, kSelectorAsyncRead, zeros.data(), 19, 24).status, kIOReturnBadArgument);
    // These two selectors take records of varying length and so aren't in the table; just their
    // lower limits are tested. A read's reply repeats the 16-byte header before the data, so it
    // too needs 20 bytes.
    EXPECT_EQ(call(c, kSelectorAsyncRead, zeros.data(), 20, 19).status, kIOReturnBadArgument);
    EXPECT_EQ(call(c, kSelectorAsyncWrite, zeros.data(), 19, 0).status, kIOReturnBadArgument);
    EXPECT_EQ(call(c, kSelectorAsyncWrite, zeros.data(), 20, 4).status, kIOReturnBadArgument);
}

TEST_F(ControlClientTest, SlotsAndIndexesOutOfRangeAnswerThePartsCodes) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* c = open();
    // Gives the argument the type UInt32, so callWith sends exactly 4 bytes.
    auto slot = [](UInt32 s) { return s; };
    EXPECT_EQ(callWith(c, kSelectorGetBusControllerIdForDevice, slot(5), 8).status, kIOReturnBadArgument);
    // Slot 1 exists but is empty, which is a different answer from slot 5, which is past the end.
    EXPECT_EQ(callWith(c, kSelectorGetBusControllerIdForDevice, slot(1), 8).status, kIOReturnNoDevice);
    EXPECT_EQ(callWith(c, kSelectorSetOpMode, UInt32(4)).status, kIOReturnBadArgument);
    // The first field is the same in both calls. A second field of 9 is a bad argument, while 2
    // passes that check and then finds no device.
    EXPECT_EQ(callWith(c, kSelectorSetDeviceState, ioctl::DEVICE_SET_STATE{5, 9}).status, kIOReturnBadArgument);
    EXPECT_EQ(callWith(c, kSelectorSetDeviceState, ioctl::DEVICE_SET_STATE{5, 2}).status, kIOReturnNoDevice);

    Result id = callWith(c, kSelectorGetBusControllerIdForDevice, slot(0), 8);
    ASSERT_EQ(id.status, kIOReturnSuccess);
    UInt64 busId;
    std::memcpy(&busId, id.out.data(), 8);
    // The id is the GUID of the host's own bus node, not that of the interface in the slot.
    EXPECT_EQ(busId, machine->bus(0).localGuid());
}

TEST_F(ControlClientTest, RepliesCarryNoStaleBytes) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* c = open();

    // The reply buffer was filled with 0xAB beforehand, so a reserved field the driver skipped
    // would read 0xABABABAB here.
    auto config = read<ioctl::BUS_CONFIG>(c, kSelectorGetConfigInfo);
    EXPECT_EQ(config.reserved0, 0u);
    EXPECT_EQ(config.reserved1, 0u);
    EXPECT_EQ(config.reserved2, 0u);
    EXPECT_EQ(config.deviceCount, 1u);
    for (const DEVICE_INFO& info : config.devices)
        for (UInt8 b : info.reserved) EXPECT_EQ(b, 0);
    // Unused entries hold the markers for no device, not leftover bytes.
    EXPECT_EQ(config.devices[1].guid64, kNoDeviceGuid);
    EXPECT_EQ(config.devices[1].idx, kNoDeviceIndex);

    // Nothing is filled for a slot out of range or empty.
    for (UInt32 s : {UInt32(1), UInt32(7)}) {
        // Slot 1 is empty and slot 7 out of range, yet both calls succeed with a full-size record
        // of zeros. A caller has to look at the contents, not the status, to see that there is no
        // clock.
        Result clock = callWith(c, kSelectorGetCurrentClockParam, s, sizeof(ioctl::DEVICE_CLOCK));
        ASSERT_EQ(clock.status, kIOReturnSuccess);
        EXPECT_EQ(clock.out, std::vector<UInt8>(sizeof(ioctl::DEVICE_CLOCK), 0)) << s;
    }

    ioctl::DEVICE_NICKNAME request{};
    request.slotIndex = 0;
    std::strcpy(request.nickname, "Desk");
    Result renamed = callWith(c, kSelectorSetNickName, request, sizeof request);
    ASSERT_EQ(renamed.status, kIOReturnSuccess);
    ioctl::DEVICE_NICKNAME reply;
    std::memcpy(&reply, renamed.out.data(), sizeof reply);
    EXPECT_EQ(reply.slotIndex, 0u);
    // The reply doesn't echo the name that was sent. The new name is found in the device table
    // that follows.
    EXPECT_EQ(reply.nickname[0], 0);
    EXPECT_EQ(reply.deviceCount, 1u);
    EXPECT_STREQ(reply.devices[0].nickname, "Desk");
    EXPECT_EQ(reply.devices[1].guid64, 0u);
}

TEST_F(ControlClientTest, RegistrationWhileReadyBringsReadyToThatClientOnly) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    std::shared_ptr<RecordingPort> port64, port32;
    MUVVESKClient* a = open(&port64);
    MUVVESKClient* b = open(&port32);

    ASSERT_EQ(callWith(a, kSelectorRegisterClient, callbacks(64)).status, kIOReturnSuccess);
    // There is no wait here: the ready event has to be delivered before the registration call
    // returns.
    ASSERT_EQ(port64->messages().size(), 1u);
    EXPECT_TRUE(port32->messages().empty());
    RecordingPort::Message m = port64->messages()[0];
    EXPECT_EQ(m.callback, 0x1000u + BUS_NOTIFICATION_READY);
    EXPECT_EQ(m.refcon, 0x77u);
    // The pointer width given at registration decides this flag. A width of 64 sets it and,
    // further down, 32 leaves it clear, while the other bits name the port.
    EXPECT_EQ(m.word0 & kIOUCAsync0Flags, UInt64(kIOUCAsync64Flag));
    EXPECT_EQ(platform::kernel::portNameOf(&m.word0), port64->name());

    ASSERT_EQ(callWith(b, kSelectorRegisterClient, callbacks(32)).status, kIOReturnSuccess);
    ASSERT_EQ(port32->messages().size(), 1u);
    EXPECT_EQ(port32->messages()[0].word0 & kIOUCAsync0Flags, 0u);
    // Still one message, so the second client's registration didn't send ready to the first again.
    EXPECT_EQ(port64->messages().size(), 1u);
}

TEST_F(ControlClientTest, EachClientGetsTheEventsItRegisteredFor) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    std::shared_ptr<RecordingPort> all, onlyReady, none;
    MUVVESKClient* a = open(&all);
    MUVVESKClient* b = open(&onlyReady);
    MUVVESKClient* c = open(&none);
    callWith(a, kSelectorRegisterClient, callbacks(32));
    callWith(b, kSelectorRegisterClient, callbacks(32, 1u << BUS_NOTIFICATION_READY));
    callWith(c, kSelectorRegisterClient, callbacks(32));
    callWith(c, kSelectorRegisterClient, ioctl::BUS_NOTIFICATION_CALLBACKS{});  // all zero: off again
    // Registering while the bus is ready sent each client a ready event. These are dropped so that
    // only events from the mode change are counted below.
    for (auto* p : {all.get(), onlyReady.get(), none.get()}) p->clear();

    // Changing the mode restarts the driver, which announces the new configuration first and ready
    // after it.
    ASSERT_EQ(callWith(a, kSelectorSetOpMode, UInt32(1)).status, kIOReturnSuccess);
    ASSERT_TRUE(eventually([&] { return onlyReady->events().size() == 1; }));
    // The restart's clock writes bring notification events (5) along.
    auto busEvents = [&] {
        std::vector<int> out;
        for (int e : all->events())
            if (e != BUS_NOTIFICATION_NOTIFICATIONS_WAITING) out.push_back(e);
        return out;
    };
    // Waiting for at least two events and then comparing the whole list catches a wrong order or
    // an extra event as well as a missing one.
    ASSERT_TRUE(eventually([&] { return busEvents().size() >= 2; }));
    EXPECT_EQ(busEvents(), (std::vector<int>{BUS_NOTIFICATION_CONFIG_CHANGED, BUS_NOTIFICATION_READY}));
    EXPECT_EQ(onlyReady->events(), (std::vector<int>{BUS_NOTIFICATION_READY}));
    EXPECT_TRUE(none->events().empty());
}

TEST_F(ControlClientTest, NoEventBeforeAPortIsRegistered) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* c = open();
    auto port = std::make_shared<RecordingPort>();
    platform::kernel::publishPort(port);
    // The bus is ready, so this would bring an event at once, but there is no port for it to go
    // to.
    callWith(c, kSelectorRegisterClient, callbacks(64));
    // A port registered later doesn't repair the references already taken; the client has to
    // register its callbacks again.
    c->registerNotificationPort(port.get(), 0, io_user_reference_t(0));
    EXPECT_TRUE(port->messages().empty());
    // The references were taken before the port existed: they name none.
    inLoop([] { gpMUVVESK->NotifyClientsOfEvent(BUS_NOTIFICATION_BUS_RESET); return 0; });
    EXPECT_TRUE(port->messages().empty());
    callWith(c, kSelectorRegisterClient, callbacks(64));
    // Just one event in total: the ready from this last registration. The bus reset sent before it
    // was not held back and delivered late.
    EXPECT_EQ(port->events(), (std::vector<int>{BUS_NOTIFICATION_READY}));
}

TEST_F(ControlClientTest, NotificationWordsAreEachClientsOwn) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* a = open();
    MUVVESKClient* b = open();
    const UInt32 q = 0x00420000;
    device->notify(q);
    // Both words are filled in one delivery on the work loop, where reads run too.
    UInt32 seen = 0;
    // Reading takes the words and clears them, so the poll must keep the value it saw. A fresh
    // read after the loop would find 0.
    ASSERT_TRUE(eventually([&] {
        return (seen = read<ioctl::NOTIFICATION_QUADLETS>(a, kSelectorGetNotificationQuadlets).words[0]) != 0;
    }));
    EXPECT_EQ(seen, q);
    EXPECT_EQ(read<ioctl::NOTIFICATION_QUADLETS>(a, kSelectorGetNotificationQuadlets).words[0], 0u);
    // The first client's reads have emptied only its own copy, so the word is still here for the
    // second.
    auto words = read<ioctl::NOTIFICATION_QUADLETS>(b, kSelectorGetNotificationQuadlets);
    EXPECT_EQ(words.words[0], q);
    for (unsigned int s = 1; s < kMaxDevices; ++s) EXPECT_EQ(words.words[s], 0u);
    EXPECT_EQ(read<ioctl::NOTIFICATION_QUADLETS>(b, kSelectorGetNotificationQuadlets).words[0], 0u);
}

TEST_F(ControlClientTest, MidiListenersAreCountedAcrossClients) {
    MUVVESKClient* a = open();
    MUVVESKClient* b = open();
    // The fields are callback, refcon and pointer width. A record of zeros ends the registration.
    const ioctl::MIDI_EVENT_REGISTRATION on{0x2000, 9, 64}, off{};
    auto listening = [] { return inLoop([] { return gpMUVVESK->midiListenerRegistered(); }); };

    callWith(a, kSelectorSetMIDIDataReceivedEvent, on);
    callWith(a, kSelectorSetMIDIDataReceivedEvent, on);  // again: still one listener
    callWith(b, kSelectorSetMIDIDataReceivedEvent, on);
    // Closing ends the client's registration as well. Had its two calls counted as two listeners,
    // one would be left over and the check after the second client's "off" would fail.
    close(a);
    EXPECT_TRUE(listening());
    callWith(b, kSelectorSetMIDIDataReceivedEvent, off);
    EXPECT_FALSE(listening());
    // A second "off" must change nothing. If it took the count to -1, the next "on" would bring it
    // back to 0 and the driver would believe nobody listens.
    callWith(b, kSelectorSetMIDIDataReceivedEvent, off);
    EXPECT_FALSE(listening());
    callWith(b, kSelectorSetMIDIDataReceivedEvent, on);
    EXPECT_TRUE(listening());
}

TEST_F(ControlClientTest, MidiDataEventGoesToRegisteredClients) {
    std::shared_ptr<RecordingPort> port;
    MUVVESKClient* c = open(&port);
    c->SendMIDIDataReceivedNotification();
    // Nothing is sent before the client has registered for MIDI data, although its port is already
    // there.
    EXPECT_TRUE(port->messages().empty());
    callWith(c, kSelectorSetMIDIDataReceivedEvent, ioctl::MIDI_EVENT_REGISTRATION{0x2000, 9, 32});
    c->SendMIDIDataReceivedNotification();
    ASSERT_EQ(port->messages().size(), 1u);
    EXPECT_EQ(port->messages()[0].callback, 0x2000u);
    EXPECT_EQ(port->messages()[0].refcon, 9u);
}

TEST_F(ControlClientTest, RegisterAccessReadsAndWritesQuadletsInHostOrder) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* c = open();

    // The section table's first {offset, size} pair, as the driver read it.
    auto request = access(0, vesk::kRegisterAddressLow, 8);
    // The reply has room for the 16-byte header and the 8 bytes asked for, 24 in all.
    Result r = call(c, kSelectorAsyncRead, request.data(), UInt32(request.size()), 24);
    ASSERT_EQ(r.status, kIOReturnSuccess);
    ASSERT_EQ(r.out.size(), 24u);
    // The reply starts with the request's own header, unchanged.
    EXPECT_TRUE(std::equal(request.begin(), request.begin() + 16, r.out.begin()));
    UInt32 pair[2];
    std::memcpy(pair, r.out.data() + 16, 8);
    // The driver keeps these values in host order, so a match shows that the reply was converted
    // from bus order. The write and read back below couldn't show that alone, since two missing
    // conversions would cancel out.
    EXPECT_EQ(pair[0], inLoop([] { return gpMUVVESK->slot(0).sectionOffsets[0]; }));
    EXPECT_EQ(pair[1], inLoop([] { return gpMUVVESK->slot(0).sectionOffsets[1]; }));

    const UInt32 nickname = globalAddress(0) + vesk::GLOBAL_NICKNAME;
    auto write = access(0, nickname, 4, {0x41424344});
    ASSERT_EQ(call(c, kSelectorAsyncWrite, write.data(), UInt32(write.size()), 0).status, kIOReturnSuccess);
    auto back = access(0, nickname, 4);
    Result readBack = call(c, kSelectorAsyncRead, back.data(), UInt32(back.size()), 20);
    ASSERT_EQ(readBack.status, kIOReturnSuccess);
    UInt32 value;
    std::memcpy(&value, readBack.out.data() + 16, 4);
    EXPECT_EQ(value, 0x41424344u);
}

TEST_F(ControlClientTest, RegisterAccessStaysInsideTheRecordsAndTheSlots) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* c = open();
    const UInt32 base = vesk::kRegisterAddressLow;
    struct Row {
        const char* name;
        UInt32 selector;
        std::vector<UInt8> request;
        UInt32 out;
        IOReturn expected;
    };
    // The length rows use slot 0, which holds the interface, so that an empty slot can't be the
    // reason for the refusal. In the first, a 24-byte reply leaves 24 - 16 = 8 bytes for data,
    // fewer than the 12 asked for.
    const Row rows[] = {
        {"read longer than the reply", kSelectorAsyncRead, access(0, base, 12), 24, kIOReturnBadArgument},
        {"read of part of a quadlet", kSelectorAsyncRead, access(0, base, 6), 24, kIOReturnBadArgument},
        {"write longer than the request", kSelectorAsyncWrite, access(0, base, 8, {1}), 0, kIOReturnBadArgument},
        {"write of part of a quadlet", kSelectorAsyncWrite, access(0, base, 2, {1}), 0, kIOReturnBadArgument},
        {"read from slot 5", kSelectorAsyncRead, access(5, base, 4), 20, kIOReturnBadArgument},
        {"write to slot 0xFFFFFFFF", kSelectorAsyncWrite, access(0xFFFFFFFF, base, 4, {1}), 0, kIOReturnBadArgument},
        {"read from an empty slot", kSelectorAsyncRead, access(3, base, 4), 20, kIOReturnNoDevice},
        {"write to an empty slot", kSelectorAsyncWrite, access(1, base, 4, {1}), 0, kIOReturnNoDevice},
    };
    for (const Row& row : rows)
        EXPECT_EQ(call(c, row.selector, row.request.data(), UInt32(row.request.size()), row.out).status,
                  row.expected)
            << row.name;

    // From here the interface answers with a data error. Both requests below are well formed, so
    // the failure comes from the bus and is reported as a general error, not as a bad argument.
    device->addFailure({sim::FaultOp::Any, 0, 4, sim::FwResponse::DataError, 0});
    KernelLog::clear();
    auto read = access(0, base, 4);
    EXPECT_EQ(call(c, kSelectorAsyncRead, read.data(), 20, 20).status, kIOReturnError);
    EXPECT_TRUE(KernelLog::contains("MUVVESKClient::AsyncRead: Exit with failure"));
    auto write = access(0, base, 4, {7});
    EXPECT_EQ(call(c, kSelectorAsyncWrite, write.data(), 20, 0).status, kIOReturnError);
    EXPECT_TRUE(KernelLog::contains("MUVVESKClient::AsynWrite: Exit with failure"));
}

TEST_F(ControlClientTest, SharedMemoryIsTheMidiRingsAndTheReadyFlag) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKClient* c = open();
    IOMemoryDescriptor* midi = nullptr;
    IOMemoryDescriptor* ready = nullptr;
    // Type 2 gets no descriptor, so this made-up address is never followed.
    IOMemoryDescriptor* other = reinterpret_cast<IOMemoryDescriptor*>(1);
    ASSERT_EQ(c->clientMemoryForType(kMemoryTypeMidi, nullptr, &midi), kIOReturnSuccess);
    ASSERT_EQ(c->clientMemoryForType(kMemoryTypeReadyFlag, nullptr, &ready), kIOReturnSuccess);
    EXPECT_EQ(c->clientMemoryForType(2, nullptr, &other), kIOReturnNoMemory);
    EXPECT_EQ(midi->getLength(), 1478400u);
    EXPECT_EQ(midi->getDirection(), UInt32(kIODirectionInOut));
    EXPECT_EQ(ready->getLength(), 4u);
    // The directions differ because a program both reads and writes the MIDI rings, but only reads
    // the flag.
    EXPECT_EQ(ready->getDirection(), UInt32(kIODirectionOut));
    UInt32 flag = 0;
    ready->readBytes(0, &flag, 4);
    // The flag reads 1 because the test waited for the driver to be ready before asking.
    EXPECT_EQ(flag, 1u);

    // Both can be handed to a program.
    for (IOMemoryDescriptor* md : {midi, ready}) {
        uint64_t offset;
        int fd = platform::kernel::SharedMemory::openFile(md->getBytesNoCopy(), md->getLength(),
                                                          md == ready, &offset);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(offset, 0u);
        // The global scope is needed: the fixture has a close() of its own, for clients, that
        // hides the system call.
        if (fd >= 0) ::close(fd);
        // The client hands out each descriptor with a reference that belongs to the caller.
        md->release();
    }
}

TEST_F(ControlClientTest, AClosedClientGetsNoEventsAndAnswersNotAttached) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    std::shared_ptr<RecordingPort> port;
    MUVVESKClient* c = open(&port);
    callWith(c, kSelectorRegisterClient, callbacks(32));
    // Without this extra reference, close() could free the client and the calls below would touch
    // a dead object.
    c->retain();
    close(c);
    // Drops the ready event from the registration, so any message found later was sent after the
    // close.
    port->clear();
    inLoop([] { gpMUVVESK->NotifyClientsOfEvent(BUS_NOTIFICATION_BUS_RESET); return 0; });
    EXPECT_TRUE(port->messages().empty());
    EXPECT_EQ(call(c, kSelectorGetConfigInfo, nullptr, 0, sizeof(ioctl::BUS_CONFIG)).status, kIOReturnNotAttached);
    IOMemoryDescriptor* md = nullptr;
    EXPECT_EQ(c->clientMemoryForType(kMemoryTypeMidi, nullptr, &md), kIOReturnNoMemory);

    // Its actions, reached without the dispatch, find no provider.
    IOExternalMethodArguments a{};
    a.selector = kSelectorClearAudioErrorCount;
    // Calling the action directly skips the dispatch, which would have answered not attached. The
    // different status shows that the action checks for its provider itself.
    EXPECT_EQ(MUVVESKClient::ActionClearAudioErrorCount(c, &a, nullptr, nullptr, nullptr),
              kIOReturnNotOpen);
    // Gives back the reference taken above. TearDown won't do it, as close() has removed the
    // client from the list.
    c->release();
}

TEST_F(ControlClientTest, ATaskIsNeededToOpen) {
    IOUserClient* uc = nullptr;
    // A null task takes the place of the fixture's own. The open fails and leaves the pointer
    // null, so there is no client to close afterwards.
    EXPECT_EQ(platform::kernel::openUserClient(gpMUVVESK, nullptr, 0, &uc), kIOReturnError);
    EXPECT_EQ(uc, nullptr);
}

}  // namespace
