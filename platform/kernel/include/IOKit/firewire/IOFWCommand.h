// Asynchronous FireWire transactions as the kernel family presents them.
// Created by a nub; submit() with no completion routine waits for the end.
#pragma once

#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

namespace platform::kernel {
class FireWireBus;
}

class IOFWCommand : public OSObject {
    OSDeclareDefaultStructors(IOFWCommand)

public:
    // Executes the transaction. Without a completion routine it returns when
    // the transaction has ended, with its status; with one, it returns at
    // once and the routine runs on the bus's handler thread.
    virtual IOReturn submit();
    IOReturn getStatus() const { return m_Status; }

protected:
    virtual IOReturn execute() { return kIOReturnUnsupported; }
    IOReturn m_Status = kIOReturnSuccess;
};

class IOFWAsyncCommand : public IOFWCommand {
    OSDeclareDefaultStructors(IOFWAsyncCommand)

public:
    void setTimeout(UInt32 microseconds) { m_TimeoutUs = microseconds; }
    UInt32 getTimeout() const { return m_TimeoutUs; }
    void setFailOnReset(bool fail) { m_FailOnReset = fail; }
    IOReturn submit() override;

    // Set up by the nub that creates the command.
    void setup(platform::kernel::FireWireBus* bus, UInt16 nodeID, UInt32 generation,
               FWAddress address, FWDeviceCallback completion, void* refcon, bool failOnReset);

protected:
    void free() override;

    platform::kernel::FireWireBus* m_pBus = nullptr;
    UInt16 m_NodeID = 0;
    UInt32 m_Generation = 0;
    FWAddress m_Address;
    FWDeviceCallback m_Completion = nullptr;
    void* m_Refcon = nullptr;
    bool m_FailOnReset = false;
    UInt32 m_TimeoutUs = 1000000;
};

class IOMemoryDescriptor;

class IOFWReadCommand : public IOFWAsyncCommand {
    OSDeclareDefaultStructors(IOFWReadCommand)

public:
    void setBuffer(IOMemoryDescriptor* buffer);

protected:
    IOReturn execute() override;
    void free() override;
    IOMemoryDescriptor* m_pBuffer = nullptr;
};

class IOFWWriteCommand : public IOFWAsyncCommand {
    OSDeclareDefaultStructors(IOFWWriteCommand)

public:
    void setBuffer(IOMemoryDescriptor* buffer);

protected:
    IOReturn execute() override;
    void free() override;
    IOMemoryDescriptor* m_pBuffer = nullptr;
};

class IOFWCompareAndSwapCommand : public IOFWAsyncCommand {
    OSDeclareDefaultStructors(IOFWCompareAndSwapCommand)

public:
    // size in quadlets (1 or 2); values in bus order, as they go out.
    void setValues(const UInt32* compare, const UInt32* swap, int size);
    // True when the swap took place; oldValue gets the value the target held.
    bool locked(UInt32* oldValue) const;

protected:
    IOReturn execute() override;
    UInt32 m_Compare[2] = {};
    UInt32 m_Swap[2] = {};
    UInt32 m_Old[2] = {};
    int m_Size = 0;
};
