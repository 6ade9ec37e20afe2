// MUVVESKClient: one open connection of a control program to MUVVESK.
#pragma once

#include "VeskControl.h"

#include <IOKit/IOService.h>
#include <libkern/OSAtomic.h>

class MUVVESK;

class MUVVESKClient : public IOService {
    OSDeclareDefaultStructors(MUVVESKClient)

public:
    virtual void SendEventNotification(ytar::vesk::BUS_NOTIFICATION event);
    virtual void SendMIDIDataReceivedNotification();

    // The notification words are shared with the notification delivery:
    // changed only by atomic OR and read-and-clear.
    void AddNotificationBits(unsigned int slot, UInt32 bits) {
        if (slot < ytar::vesk::kMaxDevices) OSBitOrAtomic(bits, &m_NotificationWords[slot]);
    }
    UInt32 TakeNotificationBits(unsigned int slot) {
        return slot < ytar::vesk::kMaxDevices ? OSBitAndAtomic(0, &m_NotificationWords[slot]) : 0;
    }

protected:
    volatile UInt32 m_NotificationWords[ytar::vesk::kMaxDevices] = {};
    MUVVESK* m_pProvider = nullptr;
};
