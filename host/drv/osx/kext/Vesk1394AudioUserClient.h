// MUVVESKClient: one open connection of a control program to MUVVESK. It
// carries the control calls (selectors 0-22), the six bus events, the
// MIDI-data event, the client's own notification words and the two pieces
// of shared memory. Every call but the version query runs on the
// interface's work loop.
#pragma once

#include "VeskAtomic.h"
#include "VeskControl.h"

#include <IOKit/IOLocks.h>
#include <IOKit/IOUserClient.h>
#include <IOKit/IOWorkLoop.h>

class MUVVESK;

class MUVVESKClient : public IOUserClient {
    OSDeclareDefaultStructors(MUVVESKClient)

public:
    static constexpr UInt32 kSelectorCount = ytar::vesk::kSelectorCount;

    void free() override;
    bool start(IOService* provider) override;
    IOReturn externalMethod(UInt32 selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch = nullptr,
                            OSObject* target = nullptr, void* reference = nullptr) override;
    IOReturn registerNotificationPort(mach_port_t port, UInt32 type,
                                      io_user_reference_t refCon) override;
    bool initWithTask(task_t owningTask, void* securityID, UInt32 type) override;
    IOReturn clientClose() override;
    IOReturn registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon) override;
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options,
                                 IOMemoryDescriptor** memory) override;
    virtual void SendEventNotification(ytar::vesk::BUS_NOTIFICATION event);
    virtual void SendMIDIDataReceivedNotification();

    // The notification words are shared with the notification delivery:
    // changed only by atomic OR and read-and-clear.
    void AddNotificationBits(unsigned int slot, UInt32 bits) {
        if (slot < ytar::vesk::kMaxDevices) AtomicOr(m_NotificationWords[slot], bits);
    }
    UInt32 TakeNotificationBits(unsigned int slot) {
        return slot < ytar::vesk::kMaxDevices ? AtomicExchange(m_NotificationWords[slot], 0) : 0;
    }

    // The work-loop actions of the table methods, one per selector 1-22
    // and named after it (ActionGetConfigInfo for GetConfigInfo); target is
    // the client, arguments the call's IOExternalMethodArguments.
#define MUVVESK_NO_ACTION(number, name, input, output)
#define MUVVESK_ACTION(number, name, input, output) \
    static IOReturn Action##name(OSObject* target, void* arguments, void*, void*, void*);
    YTAR_VESK_CONTROL_SELECTORS(MUVVESK_NO_ACTION, MUVVESK_ACTION)
#undef MUVVESK_ACTION
#undef MUVVESK_NO_ACTION

    // A table method: runs its action on the provider's work loop.
    template <IOWorkLoop::Action action>
    static IOReturn runMethod(OSObject* target, void* reference,
                              IOExternalMethodArguments* arguments);

    static const IOExternalMethodDispatch sMethods[kSelectorCount + 1];

protected:
    volatile UInt32 m_NotificationWords[ytar::vesk::kMaxDevices] = {};
    MUVVESK* m_pProvider = nullptr;
    task_t m_OwningTask = nullptr;
    mach_port_t m_NotificationPort = nullptr;
    bool m_PortRegistered = false;
    OSAsyncReference64 m_EventReferences[ytar::vesk::BUS_NOTIFICATION_COUNT] = {};
    UInt8 m_EventFlags[ytar::vesk::BUS_NOTIFICATION_COUNT] = {};
    OSAsyncReference64 m_MidiReference = {};
    UInt8 m_MidiFlag = 0;
    // Events go out from the work loop, the bus-reset thread and the
    // isochronous thread while a registration may be rewriting the
    // references: a reference is only read or written whole, under this lock.
    IOLock* m_pReferenceLock = nullptr;

private:
    struct Call;
    static IOReturn beginAction(OSObject* target, void* arguments, Call* call);
    // An action: the common start, then work(call) for its result.
    template <class Work>
    static IOReturn perform(OSObject* target, void* arguments, Work work);
    // An action that hands the call's records to one operation of the
    // interface or of the client, by the operation's parameter types.
    template <class Object, class Result, class... Params>
    static IOReturn forward(OSObject* target, void* arguments, Result (Object::*operation)(Params...));
    IOReturn takeNotificationQuadlets(ytar::vesk::ioctl::NOTIFICATION_QUADLETS* words);
    IOReturn registerClient(const ytar::vesk::ioctl::BUS_NOTIFICATION_CALLBACKS& callbacks);
    IOReturn setMidiEvent(const ytar::vesk::ioctl::MIDI_EVENT_REGISTRATION& registration);
    void setReference(OSAsyncReference64 reference, UInt64 callback, UInt64 refcon,
                      UInt64 pointerWidth);
    void sendOn(const OSAsyncReference64 reference, const UInt8* flag);
    IOReturn asyncAccess(Call& call, bool write);
};
