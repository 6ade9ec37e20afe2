// The FireWire library in user space: its plug-in (kIOFireWireLibTypeID)
// for an IOFireWireDevice service gives the device interface, through
// which a program opens the device and reads and writes blocks at
// addresses of the device's node.
//
// Open holds the device for this interface alone: while another interface,
// of this or any other program, holds it, Open answers
// kIOReturnExclusiveAccess. Close (or the interface's last Release, or the
// program's end) lets it go. Read and Write need the interface open
// (kIOReturnNotOpen) and address the interface's own device: `device` is
// GetDevice()'s service, and the node ID in the address is not used; the
// simulated host finds the node ID and generation of the moment for each
// bus transaction. Blocks of up to 1 MiB are carried, split into the bus's
// transactions; bytes cross as they lie on the bus (big-endian quadlets of
// the device's registers), so the caller converts each quadlet. With
// kFWDontFailOnReset a transaction that a bus reset interrupts goes out
// again; with kFWFailOnReset it fails with kIOFireWireBusReset, as does a
// block whose generation is not the bus's. A device that has gone fails
// with kIOReturnNoDevice at once. Either call moves the whole block or
// fails (and then leaves buf and *size alone).
#pragma once

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>

#define kIOFireWireLibTypeID                                                                     \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x31, 0xC7, 0x38, 0xBC, 0x7A, 0x8F, 0x47, 0x58, 0xA4, \
                                   0xE7, 0xC0, 0x19, 0x56, 0x7A, 0x0C, 0x64)
#define kIOFireWireDeviceInterfaceID_v8                                                          \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x6F, 0x11, 0x40, 0xF1, 0x60, 0x0A, 0x4E, 0x66, 0xAA, \
                                   0x30, 0xF5, 0x44, 0x4A, 0x59, 0xB9, 0x0E)

// failOnReset of Read and Write.
enum : Boolean {
    kFWDontFailOnReset = false,
    kFWFailOnReset = true,
};

struct IOFireWireDeviceInterface;
typedef IOFireWireDeviceInterface** IOFireWireLibDeviceRef;

struct IOFireWireDeviceInterface {
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;
    IOReturn (*Open)(IOFireWireLibDeviceRef self);
    void (*Close)(IOFireWireLibDeviceRef self);
    io_object_t (*GetDevice)(IOFireWireLibDeviceRef self);
    // *size: the bytes to move; generation: used with kFWFailOnReset.
    IOReturn (*Read)(IOFireWireLibDeviceRef self, io_object_t device, const FWAddress* addr,
                     void* buf, UInt32* size, Boolean failOnReset, UInt32 generation);
    IOReturn (*Write)(IOFireWireLibDeviceRef self, io_object_t device, const FWAddress* addr,
                      const void* buf, UInt32* size, Boolean failOnReset, UInt32 generation);
};
