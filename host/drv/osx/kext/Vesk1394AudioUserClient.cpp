/*
 * Carries control calls from a user program to the FireWire interface and sends events back to it.
 * externalMethod picks a table entry by selector, runMethod moves the call onto the interface's
 * work loop, and the action there checks the records before handing them to an operation of the
 * interface or of the client. Events go the other way: a program registers a port, then its
 * callbacks, and sendOn posts to them. Event flags and references are shared between threads under
 * m_pReferenceLock.
 */
#include "Vesk1394AudioUserClient.h"

#include "Vesk1394AudioDevice.h"
#include "VeskInterfaceDevice.h"

#include <IOKit/IOLib.h>

#include <cstring>
#include <type_traits>

using namespace ytar::vesk;

#define super IOUserClient
OSDefineMetaClassAndStructors(MUVVESKClient, IOUserClient)

// ---------------------------------------------------------------------------
// Dispatch table

namespace {

using Client = MUVVESKClient;
// RecordSize goes straight into the dispatch table, so the marker for a record of any size must be
// the value that makes IOUserClient skip its own size check.
static_assert(kAnyRecordSize == kIOUCVariableStructureSize, "a record of any size");

// The table methods, MethodGetConfigInfo for GetConfigInfo and so on.
#define MUVVESK_NO_METHOD(number, name, input, output)
#define MUVVESK_METHOD(number, name, input, output) \
    constexpr IOExternalMethodAction Method##name = &Client::runMethod<&Client::Action##name>;
YTAR_VESK_CONTROL_SELECTORS(MUVVESK_NO_METHOD, MUVVESK_METHOD)
#undef MUVVESK_METHOD
#undef MUVVESK_NO_METHOD

}  // namespace

// {method, scalar inputs, structure input, scalar outputs, structure output},
// from the list of selectors; 0, the version, is answered before the table.
const IOExternalMethodDispatch MUVVESKClient::sMethods[kSelectorCount + 1] = {
#define MUVVESK_NO_ENTRY(number, name, input, output) {nullptr, 0, 0, 0, 0},
#define MUVVESK_ENTRY(number, name, input, output) \
    {Method##name, 0, RecordSize<input>::value, 0, RecordSize<output>::value},
    YTAR_VESK_CONTROL_SELECTORS(MUVVESK_NO_ENTRY, MUVVESK_ENTRY)
#undef MUVVESK_ENTRY
#undef MUVVESK_NO_ENTRY
    {nullptr, 0, 0, 0, 0},
};

// The action runs with the work loop's gate closed, so table calls exclude one another and
// whatever else runs on that loop. Its result goes back to the caller unchanged.
template <IOWorkLoop::Action action>
IOReturn MUVVESKClient::runMethod(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    MUVVESKClient* self = OSDynamicCast(MUVVESKClient, target);
    MUVVESK* provider = self ? self->m_pProvider : nullptr;
    if (!provider) return kIOReturnNotOpen;
    return provider->getWorkLoop()->runAction(action, self, arguments);
}

// ---------------------------------------------------------------------------
// Life cycle

bool MUVVESKClient::initWithTask(task_t owningTask, void* securityID, UInt32 type) {
    if (!owningTask || !super::initWithTask(owningTask, securityID, type)) return false;
    m_pReferenceLock = IOLockAlloc();
    if (!m_pReferenceLock) return false;
    m_OwningTask = owningTask;
    m_pProvider = nullptr;
    for (unsigned int i = 0; i < kMaxDevices; ++i) m_NotificationWords[i] = 0;
    return true;
}

bool MUVVESKClient::start(IOService* provider) {
    if (!super::start(provider)) return false;
    m_pProvider = OSDynamicCast(MUVVESK, provider);
    // With a provider of another class the client still starts, but m_pProvider stays null and
    // externalMethod then answers kIOReturnNotAttached.
    if (m_pProvider) {
        // Held until the close: the interface may be terminated first.
        m_pProvider->retain();
        m_pProvider->getWorkLoop()->runAction(&MUVVESK::AddUserClientAction, m_pProvider, this);
    }
    IOLockLock(m_pReferenceLock);
    std::memset(m_EventFlags, 0, sizeof m_EventFlags);
    m_MidiFlag = 0;
    IOLockUnlock(m_pReferenceLock);
    return true;
}

IOReturn MUVVESKClient::clientClose() {
    m_OwningTask = nullptr;
    if (MUVVESK* provider = m_pProvider) {
        provider->getWorkLoop()->runAction(&MUVVESK::RemoveUserClientAction, provider, this);
        IOLockLock(m_pReferenceLock);
        // Read and cleared in one locked step, so the listener that setMidiEvent added is removed
        // once. If the program has already unregistered, the flag is 0 and nothing is removed
        // here.
        const bool listened = m_MidiFlag;
        m_MidiFlag = 0;
        IOLockUnlock(m_pReferenceLock);
        if (listened) provider->RemoveMidiListener();
        // Cleared before the release so that free does not drop the same reference again and a
        // second close skips this block.
        m_pProvider = nullptr;
        provider->release();
    }
    terminate();
    return kIOReturnSuccess;
}

void MUVVESKClient::free() {
    // Null after an ordinary close; still held when the client goes away without one, and then
    // this drops the reference taken in start.
    OSSafeReleaseNULL(m_pProvider);
    IOLockFree(m_pReferenceLock);
    m_pReferenceLock = nullptr;
    super::free();
}

IOReturn MUVVESKClient::registerNotificationPort(mach_port_t port, UInt32, io_user_reference_t) {
    IOLockLock(m_pReferenceLock);
    // One port serves all events, so type and refCon are ignored. setReference copies the port
    // into each reference, so the port must be registered before the callbacks: a reference built
    // earlier keeps the older port.
    m_NotificationPort = port;
    m_PortRegistered = true;
    IOLockUnlock(m_pReferenceLock);
    return kIOReturnSuccess;
}

IOReturn MUVVESKClient::registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon) {
    return registerNotificationPort(port, type, static_cast<io_user_reference_t>(refCon));
}

IOReturn MUVVESKClient::clientMemoryForType(UInt32 type, IOOptionBits*,
                                            IOMemoryDescriptor** memory) {
    MUVVESK* provider = m_pProvider;
    IOMemoryDescriptor* descriptor = nullptr;
    if (provider && type == kMemoryTypeMidi)
        descriptor = IOMemoryDescriptor::withAddress(provider->midiBuffers(), kMidiSharedMemorySize,
                                                     kIODirectionInOut);
    else if (provider && type == kMemoryTypeReadyFlag)
        descriptor = IOMemoryDescriptor::withAddress(
            const_cast<UInt32*>(provider->readyFlagWord()), sizeof(UInt32), kIODirectionOut);
    // An unknown type, a client without a provider and a failed allocation all share this answer.
    // On success the descriptor's reference passes to the caller.
    if (!descriptor || !memory) {
        OSSafeReleaseNULL(descriptor);
        return kIOReturnNoMemory;
    }
    *memory = descriptor;
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Dispatch

IOReturn MUVVESKClient::externalMethod(UInt32 selector, IOExternalMethodArguments* arguments,
                                       IOExternalMethodDispatch*, OSObject*, void* reference) {
    if (!arguments) {
        IOLog("MUVVESKClient: *** arguments ptr is null\n");
        return kIOReturnBadArgument;
    }
    if (!m_pProvider || isInactive()) return kIOReturnNotAttached;
    if (selector >= kSelectorCount) return kIOReturnBadArgument;
    if (selector == 0) {
        // The version query is answered on the caller's thread. With room for 1 output only the
        // driver version word is written, with 2 the API version follows it, and 0 or 3 is
        // refused.
        const UInt32 count = arguments->scalarOutputCount;
        if ((count != 1 && count != 2) || !arguments->scalarOutput) return kIOReturnBadArgument;
        arguments->scalarOutput[0] = kDriverVersionWord;
        if (count == 2) arguments->scalarOutput[1] = kIoctlAPIVersion;
        return kIOReturnSuccess;
    }
    // beginAction reads the selector from the arguments to find the table entry again, so it must
    // match the entry passed below.
    arguments->selector = selector;
    // IOUserClient checks the counts and fixed sizes against the entry, then calls the entry's
    // function with this as target.
    return super::externalMethod(selector, arguments,
                                 const_cast<IOExternalMethodDispatch*>(&sMethods[selector]), this,
                                 reference);
}

// The common start of every action: the client and its provider, the
// record sizes checked against the table (for 18 and 19: at least a
// header and a quadlet), and the reply zeroed so that nothing stale leaves.
struct MUVVESKClient::Call {
    MUVVESKClient* client;
    MUVVESK* provider;
    IOExternalMethodArguments* args;

    template <class T>
    const T* in() const {
        return static_cast<const T*>(args->structureInput);
    }
    template <class T>
    T* out() const {
        return static_cast<T*>(args->structureOutput);
    }
    // An operation's parameter from the records: a pointer to const is the
    // input record, another pointer the output record, a value or a
    // reference the input record's contents.
    template <class P>
    P arg() const {
        // GetConfigInfo(BUS_CONFIG*) receives the output record, SetConfigInfo(const BUS_CONFIG*)
        // the input record, and SetOpMode(unsigned int) the number stored in the input record. The
        // records are only cast, so a changed parameter type must go with a changed record in the
        // selector list.
        if constexpr (std::is_pointer_v<P>) {
            using Record = std::remove_pointer_t<P>;
            if constexpr (std::is_const_v<Record>)
                return in<std::remove_const_t<Record>>();
            else
                return out<Record>();
        } else {
            return *in<std::remove_cv_t<std::remove_reference_t<P>>>();
        }
    }
};

namespace {

// Size 0 with a null pointer passes when the entry expects no record. A fixed record must match
// exactly: for one of 8 bytes, 4 and 12 are both refused. IOUserClient does not check variable
// records, so their minimum is enforced here.
bool sizeFits(UInt32 check, UInt32 given, const void* data) {
    if (given && !data) return false;
    if (check == kIOUCVariableStructureSize) return given >= ioctl::ASYNC_ACCESS::kMinRequestSize;
    return given == check;
}

}  // namespace

IOReturn MUVVESKClient::beginAction(OSObject* target, void* arguments, Call* call) {
    call->client = OSDynamicCast(MUVVESKClient, target);
    call->args = static_cast<IOExternalMethodArguments*>(arguments);
    if (!call->client || !call->args) return kIOReturnBadArgument;
    // Looked up again on the work loop, because clientClose may have cleared the provider after
    // runMethod saw it.
    call->provider = call->client->m_pProvider;
    if (!call->provider) return kIOReturnNotOpen;
    IOExternalMethodArguments* a = call->args;
    if (a->selector == 0 || a->selector >= kSelectorCount) return kIOReturnBadArgument;
    const IOExternalMethodDispatch& entry = sMethods[a->selector];
    if (!sizeFits(entry.checkStructureInputSize, a->structureInputSize, a->structureInput) ||
        !sizeFits(entry.checkStructureOutputSize, a->structureOutputSize, a->structureOutput))
        return kIOReturnBadArgument;
    // Relies on the check above, which refuses a null buffer that claims a size. Operations may
    // leave fields unset, and the program then reads them as 0.
    if (a->structureOutputSize) std::memset(a->structureOutput, 0, a->structureOutputSize);
    if (entry.checkStructureOutputSize != kIOUCVariableStructureSize)
        a->structureOutputSize = entry.checkStructureOutputSize;
    return kIOReturnSuccess;
}

template <class Work>
IOReturn MUVVESKClient::perform(OSObject* target, void* arguments, Work work) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : work(c);
}

// An operation without a result of its own answers success.
template <class Object, class Result, class... Params>
IOReturn MUVVESKClient::forward(OSObject* target, void* arguments, Result (Object::*operation)(Params...)) {
    return perform(target, arguments, [operation](Call& c) -> IOReturn {
        Object* object;
        // The class in the member pointer's type picks the object at compile time: setMidiEvent
        // runs on the client, SetOpMode on the provider.
        if constexpr (std::is_same_v<Object, MUVVESKClient>)
            object = c.client;
        else
            object = c.provider;
        if constexpr (std::is_void_v<Result>) {
            (object->*operation)(c.arg<Params>()...);
            return kIOReturnSuccess;
        } else {
            return (object->*operation)(c.arg<Params>()...);
        }
    });
}

// ---------------------------------------------------------------------------
// Actions: what each selector's action hands its records to. FORWARD names
// an operation of the interface or of the client, PERFORM the work itself.

#define MUVVESK_ACTIONS(FORWARD, PERFORM)                                                  \
    FORWARD(GetVendorVersionStr, &MUVVESK::GetVendorVersionStr)                             \
    FORWARD(RegisterClient, &MUVVESKClient::registerClient)                                 \
    FORWARD(GetConfigInfo, &MUVVESK::GetConfigInfo)                                         \
    FORWARD(SetConfigInfo, &MUVVESK::SetConfigInfo)                                         \
    FORWARD(GetOpMode, &MUVVESK::GetOpMode)                                                 \
    FORWARD(SetOpMode, &MUVVESK::SetOpMode)                                                 \
    FORWARD(GetNicknameTable, &MUVVESK::GetNicknameTable)                                   \
    FORWARD(SetNicknameTable, &MUVVESK::SetNicknameTable)                                   \
    FORWARD(GetDisabledDevicesTable, &MUVVESK::GetDisabledDevicesTable)                     \
    FORWARD(SetDisabledDevicesTable, &MUVVESK::SetDisabledDevicesTable)                     \
    FORWARD(GetAudioErrorCount, &MUVVESK::GetAudioErrorCount)                               \
    FORWARD(ClearAudioErrorCount, &MUVVESK::ClearAudioErrorCount)                           \
    FORWARD(GetBusControllerIdForDevice, &MUVVESK::GetBusControllerIdForDevice)             \
    FORWARD(GetCurrentClockParam, &MUVVESK::GetCurrentClockParam)                           \
    FORWARD(SetNickName, &MUVVESK::SetNickName)                                             \
    FORWARD(GetNotificationQuadlets, &MUVVESKClient::takeNotificationQuadlets)              \
    FORWARD(SetDeviceState, &MUVVESK::SetDeviceState)                                       \
    PERFORM(AsyncRead, [](Call& c) { return c.client->asyncAccess(c, false); })             \
    PERFORM(AsyncWrite, [](Call& c) { return c.client->asyncAccess(c, true); })             \
    FORWARD(GetMIDIInfo, &MUVVESK::GetMIDIInfo)                                             \
    FORWARD(SetMIDIDataReceivedEvent, &MUVVESKClient::setMidiEvent)                         \
    FORWARD(SetStreamingParams, &MUVVESK::SetStreamingParams)

#define MUVVESK_ACTION(name, how, what)                                                    \
    IOReturn MUVVESKClient::Action##name(OSObject* target, void* arguments, void*, void*, void*) { \
        return how(target, arguments, what);                                               \
    }
#define MUVVESK_FORWARD(name, operation) MUVVESK_ACTION(name, forward, operation)
#define MUVVESK_PERFORM(name, work) MUVVESK_ACTION(name, perform, work)
// A selector added to the list needs an entry in MUVVESK_ACTIONS too: the list declares its action
// and puts it in the table, but the body comes from here.
MUVVESK_ACTIONS(MUVVESK_FORWARD, MUVVESK_PERFORM)
#undef MUVVESK_PERFORM
#undef MUVVESK_FORWARD
#undef MUVVESK_ACTION
#undef MUVVESK_ACTIONS

// Each word is read and cleared at once, in slot order.
IOReturn MUVVESKClient::takeNotificationQuadlets(ioctl::NOTIFICATION_QUADLETS* words) {
    // Bits that arrive after a slot's exchange stay in its word for the next call.
    for (unsigned int slot = 0; slot < kMaxDevices; ++slot) words->words[slot] = TakeNotificationBits(slot);
    return kIOReturnSuccess;
}

// Register access through the slot's nub. The length must be whole
// quadlets that fit the record after its header, so that neither side of
// the transfer leaves the caller's buffers.
IOReturn MUVVESKClient::asyncAccess(Call& c, bool write) {
    const auto* request = c.in<ioctl::ASYNC_ACCESS>();
    const UInt32 header = ioctl::ASYNC_ACCESS::kHeaderSize;
    // Comparing length with the room left, not length plus header with the whole size, keeps a
    // huge length from wrapping round. If the buffer holds the header and 8 more bytes, lengths 0,
    // 4 and 8 pass, 6 is not whole quadlets and 12 does not fit.
    const UInt32 room = (write ? c.args->structureInputSize : c.args->structureOutputSize) - header;
    if (request->length % 4 != 0 || request->length > room) return kIOReturnBadArgument;
    if (request->slotIndex >= kMaxDeviceSlots) return kIOReturnBadArgument;
    MUVVESKAudio* nub = c.provider->slot(request->slotIndex).nub;
    if (!nub) return kIOReturnNoDevice;

    // FireWire addresses have 48 bits, 16 high and 32 low, so the upper half of addressHigh is
    // dropped: 0x1FFFF becomes 0xFFFF.
    const auto addressHigh = static_cast<unsigned short>(request->addressHigh);
    bool ok;
    if (write) {
        // AsyncWrite only reads the data (it swaps a copy to bus order).
        auto* data = const_cast<UInt8*>(reinterpret_cast<const UInt8*>(request) + header);
        ok = nub->AsyncWrite(request->length, data, addressHigh, request->addressLow);
    } else {
        UInt8* reply = c.out<UInt8>();
        std::memcpy(reply, request, header);
        ok = nub->AsyncRead(request->length, reply + header, addressHigh, request->addressLow);
        // Trims the reply to what was asked for: with length 4 that is the header and one quadlet,
        // however large the caller's buffer is.
        c.args->structureOutputSize = request->length + header;
    }
    if (!ok) {
        IOLog(write ? "MUVVESKClient::AsynWrite: Exit with failure\n"
                    : "MUVVESKClient::AsyncRead: Exit with failure\n");
        return kIOReturnError;
    }
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Events

void MUVVESKClient::setReference(OSAsyncReference64 reference, UInt64 callback, UInt64 refcon,
                                 UInt64 pointerWidth) {
    // An array parameter is really a pointer, so the size must come from the type name. Callers
    // hold the reference lock, since the port and the stored references are shared.
    std::memset(reference, 0, sizeof(OSAsyncReference64));
    setAsyncReference64(reference, m_NotificationPort, callback, refcon);
    // setAsyncReference64 writes the port into this same word, so the flag is added after it. The
    // flag selects the 64-bit message layout.
    if (pointerWidth == 64) reference[kIOAsyncReservedIndex] |= kIOUCAsync64Flag;
}

IOReturn MUVVESKClient::registerClient(const ioctl::BUS_NOTIFICATION_CALLBACKS& callbacks) {
    IOLockLock(m_pReferenceLock);
    for (unsigned int n = 0; n < BUS_NOTIFICATION_COUNT; ++n) {
        // A zero callback switches its event off; the old reference stays but sendOn ignores it.
        // Each call sets every flag, so a program must pass all the callbacks it wants, not just
        // new ones.
        m_EventFlags[n] = callbacks.callbacks[n] != 0;
        if (m_EventFlags[n])
            setReference(m_EventReferences[n], callbacks.callbacks[n], callbacks.refcon, callbacks.pointerWidth);
    }
    IOLockUnlock(m_pReferenceLock);
    // A program that registers after the interface became ready would otherwise miss that event.
    // This must follow the unlock, because sendOn takes the same lock and an IOLock is not
    // recursive.
    if (m_pProvider->readyFlag() == 1) SendEventNotification(BUS_NOTIFICATION_READY);
    return kIOReturnSuccess;
}

IOReturn MUVVESKClient::setMidiEvent(const ioctl::MIDI_EVENT_REGISTRATION& registration) {
    const bool wanted = registration.callback != 0;
    IOLockLock(m_pReferenceLock);
    if (wanted)
        setReference(m_MidiReference, registration.callback, registration.refcon, registration.pointerWidth);
    // Comparing the old flag with the new one counts the client once: registering twice replaces
    // the reference but adds no second listener, and unregistering twice removes only one.
    const bool listened = m_MidiFlag;
    m_MidiFlag = wanted;
    IOLockUnlock(m_pReferenceLock);
    if (wanted && !listened) m_pProvider->AddMidiListener();
    if (!wanted && listened) m_pProvider->RemoveMidiListener();
    return kIOReturnSuccess;
}

void MUVVESKClient::sendOn(const OSAsyncReference64 reference, const UInt8* flag) {
    OSAsyncReference64 copy;
    IOLockLock(m_pReferenceLock);
    // The flag comes by address so that it is read under the lock together with its reference. The
    // message goes out from the copy after unlocking, so no thread waits on the lock during the
    // send.
    const bool wanted = m_PortRegistered && *flag;
    if (wanted) std::memcpy(copy, reference, sizeof copy);
    IOLockUnlock(m_pReferenceLock);
    if (wanted) sendAsyncResult64(copy, kIOReturnSuccess, nullptr, 0);
}

void MUVVESKClient::SendEventNotification(BUS_NOTIFICATION event) {
    if (event >= BUS_NOTIFICATION_COUNT) return;
    sendOn(m_EventReferences[event], &m_EventFlags[event]);
}

void MUVVESKClient::SendMIDIDataReceivedNotification() { sendOn(m_MidiReference, &m_MidiFlag); }
