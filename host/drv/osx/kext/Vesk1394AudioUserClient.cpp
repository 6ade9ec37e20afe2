#include "Vesk1394AudioUserClient.h"

#include "Vesk1394AudioDevice.h"
#include "VeskInterfaceDevice.h"

#include <IOKit/IOLib.h>

#include <cstring>

using namespace ytar::vesk;

#define super IOUserClient
OSDefineMetaClassAndStructors(MUVVESKClient, IOUserClient)

// ---------------------------------------------------------------------------
// Dispatch table

namespace {

using Client = MUVVESKClient;
constexpr UInt32 kAny = kIOUCVariableStructureSize;

constexpr IOExternalMethodAction MethodGetVendorVersionStr =
    &Client::runMethod<&Client::ActionGetVendorVersionStr>;
constexpr IOExternalMethodAction MethodRegisterClient =
    &Client::runMethod<&Client::ActionRegisterClient>;
constexpr IOExternalMethodAction MethodGetConfigInfo =
    &Client::runMethod<&Client::ActionGetConfigInfo>;
constexpr IOExternalMethodAction MethodSetConfigInfo =
    &Client::runMethod<&Client::ActionSetConfigInfo>;
constexpr IOExternalMethodAction MethodGetOpMode = &Client::runMethod<&Client::ActionGetOpMode>;
constexpr IOExternalMethodAction MethodSetOpMode = &Client::runMethod<&Client::ActionSetOpMode>;
constexpr IOExternalMethodAction MethodGetNicknameTable =
    &Client::runMethod<&Client::ActionGetNicknameTable>;
constexpr IOExternalMethodAction MethodSetNicknameTable =
    &Client::runMethod<&Client::ActionSetNicknameTable>;
constexpr IOExternalMethodAction MethodGetDisabledDevicesTable =
    &Client::runMethod<&Client::ActionGetDisabledDevicesTable>;
constexpr IOExternalMethodAction MethodSetDisabledDevicesTable =
    &Client::runMethod<&Client::ActionSetDisabledDevicesTable>;
constexpr IOExternalMethodAction MethodGetAudioErrorCount =
    &Client::runMethod<&Client::ActionGetAudioErrorCount>;
constexpr IOExternalMethodAction MethodClearAudioErrorCount =
    &Client::runMethod<&Client::ActionClearAudioErrorCount>;
constexpr IOExternalMethodAction MethodGetBusControllerIdForDevice =
    &Client::runMethod<&Client::ActionGetBusControllerIdForDevice>;
constexpr IOExternalMethodAction MethodGetCurrentClockParam =
    &Client::runMethod<&Client::ActionGetCurrentClockParam>;
constexpr IOExternalMethodAction MethodSetNickName = &Client::runMethod<&Client::ActionSetNickName>;
constexpr IOExternalMethodAction MethodGetNotificationQuadlets =
    &Client::runMethod<&Client::ActionGetNotificationQuadlets>;
constexpr IOExternalMethodAction MethodSetDeviceState =
    &Client::runMethod<&Client::ActionSetDeviceState>;
constexpr IOExternalMethodAction MethodAsyncRead = &Client::runMethod<&Client::ActionAsyncRead>;
constexpr IOExternalMethodAction MethodAsyncWrite = &Client::runMethod<&Client::ActionAsyncWrite>;
constexpr IOExternalMethodAction MethodGetMIDIInfo = &Client::runMethod<&Client::ActionGetMIDIInfo>;
constexpr IOExternalMethodAction MethodSetMIDIDataReceivedEvent =
    &Client::runMethod<&Client::ActionSetMIDIDataReceivedEvent>;
constexpr IOExternalMethodAction MethodSetStreamingParams =
    &Client::runMethod<&Client::ActionSetStreamingParams>;

}  // namespace

// {method, scalar inputs, structure input, scalar outputs, structure output}
const IOExternalMethodDispatch MUVVESKClient::sMethods[kSelectorCount + 1] = {
    {nullptr, 0, 0, 0, 0},  // 0: the version, answered before the table
    {MethodGetVendorVersionStr, 0, 0, 0, sizeof(ioctl::VENDOR_VERSION_STR)},
    {MethodRegisterClient, 0, sizeof(ioctl::BUS_NOTIFICATION_CALLBACKS), 0, 0},
    {MethodGetConfigInfo, 0, 0, 0, sizeof(ioctl::BUS_CONFIG)},
    {MethodSetConfigInfo, 0, sizeof(ioctl::BUS_CONFIG), 0, 0},
    {MethodGetOpMode, 0, 0, 0, sizeof(UInt32)},
    {MethodSetOpMode, 0, sizeof(UInt32), 0, 0},
    {MethodGetNicknameTable, 0, 0, 0, sizeof(ioctl::DEVICE_NICKNAME_TABLE)},
    {MethodSetNicknameTable, 0, sizeof(ioctl::DEVICE_NICKNAME_TABLE), 0, 0},
    {MethodGetDisabledDevicesTable, 0, 0, 0, sizeof(ioctl::DISABLED_DEVICES_TABLE)},
    {MethodSetDisabledDevicesTable, 0, sizeof(ioctl::DISABLED_DEVICES_TABLE), 0, 0},
    {MethodGetAudioErrorCount, 0, 0, 0, sizeof(ioctl::BUS_ERROR)},
    {MethodClearAudioErrorCount, 0, 0, 0, 0},
    {MethodGetBusControllerIdForDevice, 0, sizeof(UInt32), 0, sizeof(UInt64)},
    {MethodGetCurrentClockParam, 0, sizeof(UInt32), 0, sizeof(ioctl::DEVICE_CLOCK)},
    {MethodSetNickName, 0, sizeof(ioctl::DEVICE_NICKNAME), 0, sizeof(ioctl::DEVICE_NICKNAME)},
    {MethodGetNotificationQuadlets, 0, 0, 0, sizeof(ioctl::NOTIFICATION_QUADLETS)},
    {MethodSetDeviceState, 0, sizeof(ioctl::DEVICE_SET_STATE), 0, 0},
    {MethodAsyncRead, 0, kAny, 0, kAny},
    {MethodAsyncWrite, 0, kAny, 0, 0},
    {MethodGetMIDIInfo, 0, 0, 0, sizeof(ioctl::DEVICE_MIDI_INFO)},
    {MethodSetMIDIDataReceivedEvent, 0, sizeof(ioctl::MIDI_EVENT_REGISTRATION), 0, 0},
    {MethodSetStreamingParams, 0, sizeof(ioctl::BUS_STREAMING_PARAMS), 0, 0},
    {nullptr, 0, 0, 0, 0},
};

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
    m_OwningTask = owningTask;
    m_pProvider = nullptr;
    for (unsigned int i = 0; i < kMaxDevices; ++i) m_NotificationWords[i] = 0;
    return true;
}

bool MUVVESKClient::start(IOService* provider) {
    if (!super::start(provider)) return false;
    m_pProvider = OSDynamicCast(MUVVESK, provider);
    if (m_pProvider) {
        // Held until the close: the interface may be terminated first.
        m_pProvider->retain();
        m_pProvider->getWorkLoop()->runAction(&MUVVESK::AddUserClientAction, m_pProvider, this);
    }
    std::lock_guard<std::mutex> lock(m_ReferenceLock);
    std::memset(m_EventFlags, 0, sizeof m_EventFlags);
    m_MidiFlag = 0;
    return true;
}

IOReturn MUVVESKClient::clientClose() {
    m_OwningTask = nullptr;
    if (MUVVESK* provider = m_pProvider) {
        provider->getWorkLoop()->runAction(&MUVVESK::RemoveUserClientAction, provider, this);
        bool listened;
        {
            std::lock_guard<std::mutex> lock(m_ReferenceLock);
            listened = m_MidiFlag;
            m_MidiFlag = 0;
        }
        if (listened) OSDecrementAtomic(&provider->m_MidiListeners);
        m_pProvider = nullptr;
        provider->release();
    }
    terminate();
    return kIOReturnSuccess;
}

void MUVVESKClient::free() {
    OSSafeReleaseNULL(m_pProvider);
    super::free();
}

IOReturn MUVVESKClient::registerNotificationPort(mach_port_t port, UInt32, io_user_reference_t) {
    std::lock_guard<std::mutex> lock(m_ReferenceLock);
    m_NotificationPort = port;
    m_PortRegistered = true;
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
        descriptor = IOMemoryDescriptor::withAddress(provider->m_pMidiBuffers,
                                                     kMidiSharedMemorySize, kIODirectionInOut);
    else if (provider && type == kMemoryTypeReadyFlag)
        descriptor = IOMemoryDescriptor::withAddress(
            const_cast<UInt32*>(provider->m_ReadyFlag.address()), sizeof(UInt32), kIODirectionOut);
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
        const UInt32 count = arguments->scalarOutputCount;
        if ((count != 1 && count != 2) || !arguments->scalarOutput) return kIOReturnBadArgument;
        arguments->scalarOutput[0] = kDriverVersionWord;
        if (count == 2) arguments->scalarOutput[1] = kIoctlAPIVersion;
        return kIOReturnSuccess;
    }
    arguments->selector = selector;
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
};

namespace {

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
    call->provider = call->client->m_pProvider;
    if (!call->provider) return kIOReturnNotOpen;
    IOExternalMethodArguments* a = call->args;
    if (a->selector == 0 || a->selector >= kSelectorCount) return kIOReturnBadArgument;
    const IOExternalMethodDispatch& entry = sMethods[a->selector];
    if (!sizeFits(entry.checkStructureInputSize, a->structureInputSize, a->structureInput) ||
        !sizeFits(entry.checkStructureOutputSize, a->structureOutputSize, a->structureOutput))
        return kIOReturnBadArgument;
    if (a->structureOutputSize) std::memset(a->structureOutput, 0, a->structureOutputSize);
    if (entry.checkStructureOutputSize != kIOUCVariableStructureSize)
        a->structureOutputSize = entry.checkStructureOutputSize;
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Actions

IOReturn MUVVESKClient::ActionGetVendorVersionStr(OSObject* target, void* arguments, void*, void*,
                                                  void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.provider->GetVendorVersionStr(c.out<ioctl::VENDOR_VERSION_STR>());
}

IOReturn MUVVESKClient::ActionRegisterClient(OSObject* target, void* arguments, void*, void*,
                                             void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.client->registerClient(*c.in<ioctl::BUS_NOTIFICATION_CALLBACKS>());
}

IOReturn MUVVESKClient::ActionGetConfigInfo(OSObject* target, void* arguments, void*, void*,
                                            void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetConfigInfo(c.out<ioctl::BUS_CONFIG>());
    return r;
}

IOReturn MUVVESKClient::ActionSetConfigInfo(OSObject* target, void* arguments, void*, void*,
                                            void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->SetConfigInfo(c.in<ioctl::BUS_CONFIG>());
    return r;
}

IOReturn MUVVESKClient::ActionGetOpMode(OSObject* target, void* arguments, void*, void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetOpMode(c.out<unsigned int>());
    return r;
}

IOReturn MUVVESKClient::ActionSetOpMode(OSObject* target, void* arguments, void*, void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.provider->SetOpMode(*c.in<UInt32>());
}

IOReturn MUVVESKClient::ActionGetNicknameTable(OSObject* target, void* arguments, void*, void*,
                                               void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetNicknameTable(c.out<ioctl::DEVICE_NICKNAME_TABLE>());
    return r;
}

IOReturn MUVVESKClient::ActionSetNicknameTable(OSObject* target, void* arguments, void*, void*,
                                               void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.provider->SetNicknameTable(c.in<ioctl::DEVICE_NICKNAME_TABLE>());
}

IOReturn MUVVESKClient::ActionGetDisabledDevicesTable(OSObject* target, void* arguments, void*,
                                                      void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetDisabledDevicesTable(c.out<ioctl::DISABLED_DEVICES_TABLE>());
    return r;
}

IOReturn MUVVESKClient::ActionSetDisabledDevicesTable(OSObject* target, void* arguments, void*,
                                                      void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->SetDisabledDevicesTable(c.in<ioctl::DISABLED_DEVICES_TABLE>());
    return r;
}

IOReturn MUVVESKClient::ActionGetAudioErrorCount(OSObject* target, void* arguments, void*, void*,
                                                 void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetAudioErrorCount(c.out<ioctl::BUS_ERROR>());
    return r;
}

IOReturn MUVVESKClient::ActionClearAudioErrorCount(OSObject* target, void* arguments, void*, void*,
                                                   void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->ClearAudioErrorCount();
    return r;
}

IOReturn MUVVESKClient::ActionGetBusControllerIdForDevice(OSObject* target, void* arguments, void*,
                                                          void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r
             : c.provider->GetBusControllerIdForDevice(*c.in<UInt32>(),
                                                        c.out<unsigned long long>());
}

IOReturn MUVVESKClient::ActionGetCurrentClockParam(OSObject* target, void* arguments, void*, void*,
                                                   void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetCurrentClockParam(*c.in<UInt32>(), c.out<ioctl::DEVICE_CLOCK>());
    return r;
}

IOReturn MUVVESKClient::ActionSetNickName(OSObject* target, void* arguments, void*, void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->SetNickName(c.in<ioctl::DEVICE_NICKNAME>(), c.out<ioctl::DEVICE_NICKNAME>());
    return r;
}

IOReturn MUVVESKClient::ActionGetNotificationQuadlets(OSObject* target, void* arguments, void*,
                                                      void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (r) return r;
    ioctl::NOTIFICATION_QUADLETS* words = c.out<ioctl::NOTIFICATION_QUADLETS>();
    for (unsigned int slot = 0; slot < kMaxDevices; ++slot)
        words->words[slot] = c.client->TakeNotificationBits(slot);
    return kIOReturnSuccess;
}

IOReturn MUVVESKClient::ActionSetDeviceState(OSObject* target, void* arguments, void*, void*,
                                             void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.provider->SetDeviceState(c.in<ioctl::DEVICE_SET_STATE>());
}

IOReturn MUVVESKClient::ActionAsyncRead(OSObject* target, void* arguments, void*, void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.client->asyncAccess(c, false);
}

IOReturn MUVVESKClient::ActionAsyncWrite(OSObject* target, void* arguments, void*, void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.client->asyncAccess(c, true);
}

IOReturn MUVVESKClient::ActionGetMIDIInfo(OSObject* target, void* arguments, void*, void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->GetMIDIInfo(c.out<ioctl::DEVICE_MIDI_INFO>());
    return r;
}

IOReturn MUVVESKClient::ActionSetMIDIDataReceivedEvent(OSObject* target, void* arguments, void*,
                                                       void*, void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    return r ? r : c.client->setMidiEvent(*c.in<ioctl::MIDI_EVENT_REGISTRATION>());
}

IOReturn MUVVESKClient::ActionSetStreamingParams(OSObject* target, void* arguments, void*, void*,
                                                 void*) {
    Call c;
    IOReturn r = beginAction(target, arguments, &c);
    if (!r) c.provider->SetStreamingParams(c.in<ioctl::BUS_STREAMING_PARAMS>());
    return r;
}

// Register access through the slot's nub. The length must be whole
// quadlets that fit the record after its header, so that neither side of
// the transfer leaves the caller's buffers.
IOReturn MUVVESKClient::asyncAccess(Call& c, bool write) {
    const auto* request = c.in<ioctl::ASYNC_ACCESS>();
    const UInt32 header = ioctl::ASYNC_ACCESS::kHeaderSize;
    const UInt32 room = (write ? c.args->structureInputSize : c.args->structureOutputSize) - header;
    if (request->length % 4 != 0 || request->length > room) return kIOReturnBadArgument;
    if (request->slotIndex >= kMaxDeviceSlots) return kIOReturnBadArgument;
    MUVVESKAudio* nub = c.provider->slot(request->slotIndex).nub;
    if (!nub) return kIOReturnNoDevice;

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
    std::memset(reference, 0, sizeof(OSAsyncReference64));
    setAsyncReference64(reference, m_NotificationPort, callback, refcon);
    if (pointerWidth == 64) reference[kIOAsyncReservedIndex] |= kIOUCAsync64Flag;
}

IOReturn MUVVESKClient::registerClient(const ioctl::BUS_NOTIFICATION_CALLBACKS& callbacks) {
    {
        std::lock_guard<std::mutex> lock(m_ReferenceLock);
        for (unsigned int n = 0; n < BUS_NOTIFICATION_COUNT; ++n) {
            m_EventFlags[n] = callbacks.callbacks[n] != 0;
            if (m_EventFlags[n])
                setReference(m_EventReferences[n], callbacks.callbacks[n], callbacks.refcon,
                             callbacks.pointerWidth);
        }
    }
    if (m_pProvider->readyFlag() == 1) SendEventNotification(BUS_NOTIFICATION_READY);
    return kIOReturnSuccess;
}

IOReturn MUVVESKClient::setMidiEvent(const ioctl::MIDI_EVENT_REGISTRATION& registration) {
    const bool wanted = registration.callback != 0;
    bool listened;
    {
        std::lock_guard<std::mutex> lock(m_ReferenceLock);
        if (wanted)
            setReference(m_MidiReference, registration.callback, registration.refcon,
                         registration.pointerWidth);
        listened = m_MidiFlag;
        m_MidiFlag = wanted;
    }
    if (wanted && !listened) OSIncrementAtomic(&m_pProvider->m_MidiListeners);
    if (!wanted && listened) OSDecrementAtomic(&m_pProvider->m_MidiListeners);
    return kIOReturnSuccess;
}

void MUVVESKClient::sendOn(const OSAsyncReference64 reference, const UInt8* flag) {
    OSAsyncReference64 copy;
    {
        std::lock_guard<std::mutex> lock(m_ReferenceLock);
        if (!m_PortRegistered || !*flag) return;
        std::memcpy(copy, reference, sizeof copy);
    }
    sendAsyncResult64(copy, kIOReturnSuccess, nullptr, 0);
}

void MUVVESKClient::SendEventNotification(BUS_NOTIFICATION event) {
    if (event >= BUS_NOTIFICATION_COUNT) return;
    sendOn(m_EventReferences[event], &m_EventFlags[event]);
}

void MUVVESKClient::SendMIDIDataReceivedNotification() { sendOn(m_MidiReference, &m_MidiFlag); }
