// Messages a provider sends its clients (IOService::message).
#pragma once

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

// Composes 32-bit message codes by OR-ing a system, a subsystem and a message number, so the
// subsystem separates common codes from a family's.
#define iokit_common_msg(message) ((UInt32)(sys_iokit | sub_iokit_common | (message)))
// sub goes in unshifted, so it must already sit in its bit position; message bits overlapping it
// would merge silently.
#define iokit_family_msg(sub, message) ((UInt32)(sys_iokit | (sub) | (message)))

constexpr UInt32 kIOMessageServiceIsTerminated = iokit_common_msg(0x010);
constexpr UInt32 kIOMessageServiceIsSuspended = iokit_common_msg(0x020);
constexpr UInt32 kIOMessageServiceIsResumed = iokit_common_msg(0x030);
constexpr UInt32 kIOMessageServiceIsRequestingClose = iokit_common_msg(0x100);
constexpr UInt32 kIOMessageServiceIsAttemptingOpen = iokit_common_msg(0x101);
constexpr UInt32 kIOMessageServiceWasClosed = iokit_common_msg(0x110);
constexpr UInt32 kIOMessageServiceBusyStateChange = iokit_common_msg(0x120);
