// Types of the FireWire family, shared by its kernel interfaces and the
// user-space device interface.
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>
#include <libkern/OSTypes.h>

struct FWAddress {
    UInt16 nodeID = 0;
    UInt16 addressHi = 0;
    UInt32 addressLo = 0;

    FWAddress() = default;
    FWAddress(UInt16 high, UInt32 low, UInt16 node = 0)
        : nodeID(node), addressHi(high), addressLo(low) {}
};
using FWAddressStruct = FWAddress;

enum IOFWSpeed {
    kFWSpeed100MBit = 0,
    kFWSpeed200MBit = 1,
    kFWSpeed400MBit = 2,
    kFWSpeed800MBit = 3,
    kFWSpeedMaximum = 0x7FFFFFFF,
    kFWSpeedInvalid = 0x80000000,
};

// Response codes a request handler answers with.
enum {
    kFWResponseComplete = 0,
    kFWResponseConflictError = 4,
    kFWResponseDataError = 5,
    kFWResponseTypeError = 6,
    kFWResponseAddressError = 7,
    kFWResponsePending = 0x12,
};

using IOFWRequestRefCon = void*;

class IOMemoryDescriptor;
class IOFWCommand;

using FWDeviceCallback = void (*)(void* refcon, IOReturn status, class IOFireWireNub* device,
                                  IOFWCommand* command);
using FWReadCallback = UInt32 (*)(void* refcon, UInt16 nodeID, IOFWSpeed& speed, FWAddress addr,
                                  UInt32 len, IOMemoryDescriptor** buf, IOByteCount* offset,
                                  IOFWRequestRefCon requestRefcon);
using FWWriteCallback = UInt32 (*)(void* refcon, UInt16 nodeID, IOFWSpeed& speed, FWAddress addr,
                                   UInt32 len, const void* buf, IOFWRequestRefCon requestRefcon);

// Status codes of FireWire transactions, in the IOReturn family.
enum {
    kIOFireWireResponseBase = 0xE0008010,
    kIOFireWireBusReset = 0xE0008011,
};
