// MUVVESKAudio: the per-device service. Decides by GUID whether a FireWire
// unit belongs to this driver, hands the device to the interface service
// MUVVESK and carries the three register transactions everything else uses.
#pragma once

#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/firewire/IOFireWireUnit.h>

#include "VeskAtomic.h"

class IOFWAsyncCommand;
class MUVVESK;

class MUVVESKAudio : public IOAudioDevice {
    OSDeclareDefaultStructors(MUVVESKAudio)

public:
    static constexpr unsigned int kNameSize = 64;
    static constexpr unsigned int kNoSlot = 5;

    void free() override;
    bool init(OSDictionary* properties) override;
    bool willTerminate(IOService* provider, IOOptionBits options) override;
    IOService* probe(IOService* provider, SInt32* score) override;
    void stop(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
    bool initHardware(IOService* provider) override;

    bool AsyncRead(unsigned int length, void* buffer, unsigned short addressHigh,
                   unsigned int addressLow);
    bool AsyncWrite(unsigned int length, void* buffer, unsigned short addressHigh,
                    unsigned int addressLow);
    // True when the transaction completed; *swapped tells whether the device's
    // old value equalled compareValue, i.e. the swap took place.
    bool AsyncCompareSwap(unsigned long long compareValue, unsigned long long swapValue,
                          unsigned short addressHigh, unsigned int addressLow,
                          bool* swapped = nullptr);

    unsigned long long busId() const { return m_BusId; }
    // Set on the interface's work loop, read by bus-reset messages.
    unsigned int slotIndex() const { return AtomicLoad(m_SlotIndex); }
    IOFireWireUnit* unit() const { return m_pUnit; }
    const char* deviceName() const { return m_DeviceName; }
    const char* manufacturerName() const { return m_ManufacturerName; }
    const char* shortName() const { return m_ShortName; }

private:
    struct BlockKind;
    static const BlockKind kBlockRead;
    static const BlockKind kBlockWrite;

    void readProductInfo();
    void readBusId();
    bool transactionsAllowed() const;
    bool transferBlock(const BlockKind& kind, void* memory, unsigned int length, unsigned short addressHigh,
                       unsigned int addressLow);
    bool submitCommand(IOFWAsyncCommand* command, const char* failure);

    unsigned long long m_BusId = 0;
    unsigned int m_SlotIndex = kNoSlot;
    IOFireWireUnit* m_pUnit = nullptr;
    char m_DeviceName[kNameSize] = {};
    char m_ManufacturerName[kNameSize] = {};
    char m_ShortName[kNameSize] = {};
    bool m_Terminating = false;
};
