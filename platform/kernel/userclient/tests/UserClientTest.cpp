// IOUserClient: the dispatch rules of externalMethod, async references and
// results on ports, and the open of a service's user-client class.
#include <IOKit/IOUserClient.h>

#include "KernelPort.h"
#include "KernelTestSupport.h"
#include "UserClients.h"

#include <vector>

namespace {

int gStarts = 0;

// A user client whose start fails when its service asks for it.
class TestUserClient : public IOUserClient {
    // Needs the matching OSDefineMetaClassAndStructors at the end of the file, which supplies what
    // this declares.
    OSDeclareDefaultStructors(TestUserClient)
public:
    bool start(IOService* provider) override {
        ++gStarts;
        // The mere presence of the property makes start fail, whatever its value, and the base
        // class is then not started.
        return provider->getProperty("FailStart") == nullptr && IOUserClient::start(provider);
    }
    task_t task = nullptr;
    // Keeps the task before handing on to the base class, so a test can see which task the open
    // passed in.
    bool initWithTask(task_t owningTask, void* securityID, UInt32 type) override {
        task = owningTask;
        return IOUserClient::initWithTask(owningTask, securityID, type);
    }
};

// Records what it was called with.
struct Call {
    OSObject* target = nullptr;
    void* reference = nullptr;
};

// The dispatch function of the table entries. The reference must point to a Call. Setting the
// output size to 2 leaves a mark in the arguments, by which a test can tell that the function ran.
IOReturn recordCall(OSObject* target, void* reference, IOExternalMethodArguments* arguments) {
    auto* call = static_cast<Call*>(reference);
    call->target = target;
    call->reference = reference;
    arguments->structureOutputSize = 2;
    return kIOReturnSuccess;
}

// A port that keeps what it is sent.
struct RecordingPort : ipc_port {
    struct Message {
        std::vector<io_user_reference_t> reference, args;
        IOReturn result;
    };
    std::vector<Message> messages;
    // What the port reports back to the sender; a test changes it to see whether a delivery error
    // is passed on.
    IOReturn answer = kIOReturnSuccess;

    IOReturn deliverAsyncResult(const io_user_reference_t* reference, IOReturn result,
                                const io_user_reference_t* args, UInt32 numArgs) override {
        // Copies both arrays, since they belong to the sender. With numArgs 0 the args range is
        // empty, even for a null pointer.
        messages.push_back({{reference, reference + kOSAsyncRef64Count}, {args, args + numArgs}, result});
        return answer;
    }
};

// Builds arguments with the given counts. The buffers are static, so the pointers stay valid after
// the return, but they are shared by all callers and by input and output; counts must stay within
// 16 scalars and 64 bytes.
IOExternalMethodArguments argumentsWith(UInt32 scalarsIn, UInt32 structIn, UInt32 scalarsOut,
                                        UInt32 structOut) {
    static UInt64 scalars[16];
    static UInt8 bytes[64];
    IOExternalMethodArguments a{};
    a.scalarInput = scalars;
    a.scalarInputCount = scalarsIn;
    a.structureInput = bytes;
    a.structureInputSize = structIn;
    a.scalarOutput = scalars;
    a.scalarOutputCount = scalarsOut;
    a.structureOutput = bytes;
    a.structureOutputSize = structOut;
    return a;
}

TEST(UserClientDispatch, CountsAndSizesMustMatchTheEntryUnlessVariable) {
    // One dispatch entry, the counts a caller passes for it and the result that must follow.
    struct Row {
        IOExternalMethodDispatch entry;
        UInt32 scalarsIn, structIn, scalarsOut, structOut;
        IOReturn expected;
    };
    const UInt32 any = kIOUCVariableStructureSize;
    // The entry lists function, scalars in, structure in, scalars out and structure out. Rows two
    // to five each change one count of the matching first row, so each check is tested alone: 9
    // input bytes against 8 is refused, for example. The variable row accepts unrelated counts,
    // and an entry without a function is unsupported.
    const Row rows[] = {
        {{recordCall, 1, 8, 2, 4}, 1, 8, 2, 4, kIOReturnSuccess},
        {{recordCall, 1, 8, 2, 4}, 0, 8, 2, 4, kIOReturnBadArgument},
        {{recordCall, 1, 8, 2, 4}, 1, 9, 2, 4, kIOReturnBadArgument},
        {{recordCall, 1, 8, 2, 4}, 1, 8, 3, 4, kIOReturnBadArgument},
        {{recordCall, 1, 8, 2, 4}, 1, 8, 2, 0, kIOReturnBadArgument},
        {{recordCall, any, any, any, any}, 5, 60, 7, 33, kIOReturnSuccess},
        {{nullptr, 0, 0, 0, 0}, 0, 0, 0, 0, kIOReturnUnsupported},
    };
    IOUserClient* client = new IOUserClient;
    ASSERT_TRUE(client->initWithTask(nullptr, nullptr, 0));
    for (const Row& row : rows) {
        Call call;
        IOExternalMethodArguments a = argumentsWith(row.scalarsIn, row.structIn, row.scalarsOut, row.structOut);
        // A copy, because the rows are const and externalMethod takes a pointer to a modifiable
        // entry.
        IOExternalMethodDispatch entry = row.entry;
        // A null target stands for the client itself, which the next check relies on.
        EXPECT_EQ(client->externalMethod(0, &a, &entry, nullptr, &call), row.expected);
        bool called = row.expected == kIOReturnSuccess;
        EXPECT_EQ(call.target, called ? client : nullptr);
        // A refused call must leave the output size as the caller gave it; only recordCall turns
        // it into 2.
        EXPECT_EQ(a.structureOutputSize, called ? 2u : row.structOut);
    }
    // Without a dispatch entry the base class has nothing to call.
    EXPECT_EQ(client->externalMethod(0, nullptr, nullptr), kIOReturnUnsupported);
    client->release();
}

TEST(UserClientDispatch, TheGivenTargetIsPassedOn) {
    IOUserClient* client = new IOUserClient;
    ASSERT_TRUE(client->initWithTask(nullptr, nullptr, 0));
    OSObject* other = new OSObject;
    Call call;
    IOExternalMethodArguments a = argumentsWith(0, 0, 0, 0);
    IOExternalMethodDispatch entry{recordCall, 0, 0, 0, 0};
    // The client must not replace a target that was given; only a null one falls back to the
    // client.
    EXPECT_EQ(client->externalMethod(3, &a, &entry, other, &call), kIOReturnSuccess);
    EXPECT_EQ(call.target, other);
    other->release();
    client->release();
}

TEST(UserClientAsync, ResultsReachTheReferencesPortUntilItGoes) {
    // The test holds the only lasting reference it knows of, and resetting it later must make the
    // port unreachable, so publishing must not keep the port alive.
    auto port = std::make_shared<RecordingPort>();
    platform::kernel::publishPort(port);
    OSAsyncReference64 reference = {kIOUCAsync64Flag};
    // The 64-bit flag is already in the reserved slot and must survive when the port is stored
    // there, as the first check below shows.
    IOUserClient::setAsyncReference64(reference, port.get(), 0x7f0012345678ull, 0x20000007ull);
    EXPECT_EQ(reference[kIOAsyncReservedIndex] & kIOUCAsync0Flags, UInt64(kIOUCAsync64Flag));
    EXPECT_EQ(reference[kIOAsyncCalloutFuncIndex], 0x7f0012345678ull);
    EXPECT_EQ(reference[kIOAsyncCalloutRefconIndex], 0x20000007ull);

    // One element more than a message may carry, for the size check; the elements after 11 and 22
    // are zero.
    io_user_reference_t args[kMaxAsyncArgs + 1] = {11, 22};
    EXPECT_EQ(IOUserClient::sendAsyncResult64(reference, kIOReturnSuccess, nullptr, 0), kIOReturnSuccess);
    EXPECT_EQ(IOUserClient::sendAsyncResult64(reference, kIOReturnAborted, args, 2), kIOReturnSuccess);
    EXPECT_EQ(IOUserClient::sendAsyncResult64(reference, 0, args, kMaxAsyncArgs + 1),
              kIOReturnMessageTooLarge);
    // The port still records the message but answers with an error, which the sender must get back
    // unchanged.
    port->answer = kIOReturnNoResources;
    EXPECT_EQ(IOUserClient::sendAsyncResult64(reference, 0, nullptr, 0), kIOReturnNoResources);
    // Four sends were made, but the oversized one was refused before it reached the port, so three
    // messages remain.
    ASSERT_EQ(port->messages.size(), 3u);
    EXPECT_EQ(port->messages[0].reference, std::vector<io_user_reference_t>(reference, reference + 8));
    EXPECT_TRUE(port->messages[0].args.empty());
    EXPECT_EQ(port->messages[1].result, kIOReturnAborted);
    EXPECT_EQ(port->messages[1].args, (std::vector<io_user_reference_t>{11, 22}));

    port.reset();
    // The reference still holds the old port's value; sending must notice that the port is gone
    // instead of using it.
    EXPECT_EQ(IOUserClient::sendAsyncResult64(reference, 0, nullptr, 0), kIOReturnNotReady);
    OSAsyncReference64 none = {};
    EXPECT_EQ(IOUserClient::sendAsyncResult64(none, 0, nullptr, 0), kIOReturnNotReady);
}

class UserClientOpen : public ktest::BootedKernel {
protected:
    // With a null class name the property stays unset, which is the case of a service that offers
    // no user client. The caller releases the service.
    IOService* serviceWith(const char* userClientClass) {
        IOService* s = new IOService;
        EXPECT_TRUE(s->init());
        if (userClientClass) s->setProperty(kIOUserClientClassKey, userClientClass);
        return s;
    }
};

TEST_F(UserClientOpen, MakesTheServicesClassStartedOnIt) {
    IOService* service = serviceWith("TestUserClient");
    task_t task = platform::kernel::createUserTask();
    IOUserClient* client = nullptr;
    ASSERT_EQ(platform::kernel::openUserClient(service, task, 0, &client), kIOReturnSuccess);
    // Checked with the runtime cast first, so the static cast in the next line is known to be
    // valid.
    ASSERT_NE(OSDynamicCast(TestUserClient, client), nullptr);
    EXPECT_EQ(static_cast<TestUserClient*>(client)->task, task);
    EXPECT_EQ(client->getProvider(), service);
    // The base class does not support closing, so the test itself detaches the client before
    // releasing it.
    EXPECT_EQ(client->clientClose(), kIOReturnUnsupported);
    client->detach(service);
    client->release();
    platform::kernel::destroyUserTask(task);
    service->release();
}

TEST_F(UserClientOpen, RefusesWhatCannotServeAProgram) {
    struct Row {
        const char* userClientClass;
        bool failStart, inactive;
        IOReturn expected;
    };
    // Each row breaks one condition: no class name, an unknown class, a class that is not a user
    // client, a start that fails and a service that is inactive.
    const Row rows[] = {
        {nullptr, false, false, kIOReturnUnsupported},
        {"NoSuchClass", false, false, kIOReturnUnsupported},
        {"IOService", false, false, kIOReturnUnsupported},
        {"TestUserClient", true, false, kIOReturnError},
        {"TestUserClient", false, true, kIOReturnNotAttached},
    };
    for (const Row& row : rows) {
        IOService* service = serviceWith(row.userClientClass);
        if (row.failStart) service->setProperty("FailStart", true);
        if (row.inactive) service->terminate(kIOServiceSynchronous);
        // Preset to a non-null value, so the null check below proves that a failed open clears the
        // caller's pointer.
        IOUserClient* client = reinterpret_cast<IOUserClient*>(1);
        EXPECT_EQ(platform::kernel::openUserClient(service, nullptr, 0, &client), row.expected);
        EXPECT_EQ(client, nullptr);
        // After a failed start the client must be detached again; otherwise the service would
        // still list it here.
        EXPECT_EQ(service->getClient(), nullptr);
        service->release();
    }
}

}  // namespace

// Registers the class with the runtime under its name, which lets the string "TestUserClient" in a
// service's properties lead to it.
OSDefineMetaClassAndStructors(TestUserClient, IOUserClient)
