// Result codes of the kernel interfaces, the one table on both sides of
// the kernel boundary: the kernel and the user-space stand-ins include it
// alike. Each code has a short text (IOService::stringFromReturn).
// Families add their own codes with iokit_family_err(sub, code).
#pragma once

// Packs a result code into one signed int and gives the common ones names. Macros shift a system
// number and a subsystem number into the upper bits and leave the low 14 for the code itself. A
// table macro then lists name, low bits and text, and one expansion of it turns every row into a
// compile-time constant. The table stays defined afterwards, so an includer can expand it again
// with a row macro of its own, for example to reach the texts.
typedef int kern_return_t;
typedef kern_return_t IOReturn;

// The system number takes the top six bits, 26 to 31. The shift is done unsigned because it
// reaches the sign bit, and the cast back makes codes with that bit set negative: 0x38 gives
// 0xE0000000, which is -536870912 as an int.
#define err_system(x) ((IOReturn)(((unsigned)(x)&0x3fu) << 26))
// Fills bits 14 to 25; the mask drops whatever exceeds twelve bits. err_sub(2), for example, is
// 0x8000.
#define err_sub(x) ((IOReturn)(((unsigned)(x)&0xfffu) << 14))
#define sys_iokit err_system(0x38)
#define sub_iokit_common err_sub(0)
// The code is not masked, so it must stay below 0x4000 or it runs into the subsystem bits. 0x2bc
// becomes 0xE00002BC.
#define iokit_common_err(code) ((IOReturn)(sys_iokit | sub_iokit_common | (code)))
// Takes sub already shifted, as err_sub yields it, not the bare number: err_sub(2) with code 0x10
// gives 0xE0008010.
#define iokit_family_err(sub, code) ((IOReturn)(sys_iokit | (sub) | (code)))

#define KERN_SUCCESS 0

// X(name, low bits, text)
#define IORETURN_COMMON_CODES(X)                                   \
    X(kIOReturnError, 0x2bc, "general error")                      \
    X(kIOReturnNoMemory, 0x2bd, "cannot allocate memory")          \
    X(kIOReturnNoResources, 0x2be, "resource shortage")            \
    X(kIOReturnIPCError, 0x2bf, "error during IPC")                \
    X(kIOReturnNoDevice, 0x2c0, "no such device")                  \
    X(kIOReturnNotPrivileged, 0x2c1, "privilege violation")        \
    X(kIOReturnBadArgument, 0x2c2, "invalid argument")             \
    X(kIOReturnLockedRead, 0x2c3, "device read locked")            \
    X(kIOReturnLockedWrite, 0x2c4, "device write locked")          \
    X(kIOReturnExclusiveAccess, 0x2c5, "exclusive access")         \
    X(kIOReturnBadMessageID, 0x2c6, "bad message ID")              \
    X(kIOReturnUnsupported, 0x2c7, "unsupported function")         \
    X(kIOReturnVMError, 0x2c8, "virtual memory error")             \
    X(kIOReturnInternalError, 0x2c9, "internal error")             \
    X(kIOReturnIOError, 0x2ca, "I/O error")                        \
    X(kIOReturnCannotLock, 0x2cc, "cannot acquire lock")           \
    X(kIOReturnNotOpen, 0x2cd, "device not open")                  \
    X(kIOReturnNotReadable, 0x2ce, "read not supported")           \
    X(kIOReturnNotWritable, 0x2cf, "write not supported")          \
    X(kIOReturnNotAligned, 0x2d0, "alignment error")               \
    X(kIOReturnBadMedia, 0x2d1, "media error")                     \
    X(kIOReturnStillOpen, 0x2d2, "device still open")              \
    X(kIOReturnDMAError, 0x2d4, "DMA failure")                     \
    X(kIOReturnBusy, 0x2d5, "device busy")                         \
    X(kIOReturnTimeout, 0x2d6, "I/O timeout")                      \
    X(kIOReturnOffline, 0x2d7, "device offline")                   \
    X(kIOReturnNotReady, 0x2d8, "not ready")                       \
    X(kIOReturnNotAttached, 0x2d9, "device not attached")          \
    X(kIOReturnNoChannels, 0x2da, "no DMA channels available")     \
    X(kIOReturnNoSpace, 0x2db, "no space for data")                \
    X(kIOReturnPortExists, 0x2dd, "port already exists")           \
    X(kIOReturnCannotWire, 0x2de, "cannot wire physical memory")   \
    X(kIOReturnNoInterrupt, 0x2df, "no interrupt attached")        \
    X(kIOReturnNoFrames, 0x2e0, "no DMA frames enqueued")          \
    X(kIOReturnMessageTooLarge, 0x2e1, "message too large")        \
    X(kIOReturnNotPermitted, 0x2e2, "operation not permitted")     \
    X(kIOReturnNoPower, 0x2e3, "device without power")             \
    X(kIOReturnNoMedia, 0x2e4, "media not present")                \
    X(kIOReturnUnformattedMedia, 0x2e5, "media not formatted")     \
    X(kIOReturnUnsupportedMode, 0x2e6, "unsupported mode")         \
    X(kIOReturnUnderrun, 0x2e7, "data underrun")                   \
    X(kIOReturnOverrun, 0x2e8, "data overrun")                     \
    X(kIOReturnDeviceError, 0x2e9, "device error")                 \
    X(kIOReturnNoCompletion, 0x2ea, "no completion routine")       \
    X(kIOReturnAborted, 0x2eb, "operation aborted")                \
    X(kIOReturnNoBandwidth, 0x2ec, "bus bandwidth exceeded")       \
    X(kIOReturnNotResponding, 0x2ed, "device not responding")      \
    X(kIOReturnIsoTooOld, 0x2ee, "isochronous I/O request too old") \
    X(kIOReturnIsoTooNew, 0x2ef, "isochronous I/O request too new") \
    X(kIOReturnNotFound, 0x2f0, "data not found")

constexpr IOReturn kIOReturnSuccess = KERN_SUCCESS;
// Uses only the name and the low bits and drops the text. Success and kIOReturnInvalid are
// declared outside the table, so other expansions of it do not meet them.
#define IORETURN_DECLARE(name, code, text) constexpr IOReturn name = iokit_common_err(code);
IORETURN_COMMON_CODES(IORETURN_DECLARE)
#undef IORETURN_DECLARE
constexpr IOReturn kIOReturnInvalid = iokit_common_err(0x1);
