// IOUserClient: the kernel end of a connection that a user program opens to
// a service. The program's calls arrive through externalMethod on the
// thread that carries them across; a subclass dispatches them with a table
// of IOExternalMethodDispatch entries whose counts and sizes the base
// checks. Async results go to a notification port of the program with
// sendAsyncResult64; they are queued there and never block the sender.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>

typedef struct task* task_t;
// A port of a user program that async results are sent to.
struct ipc_port;
typedef ipc_port* mach_port_t;

typedef UInt64 io_user_reference_t;
typedef UInt64 mach_vm_address_t;

enum {
    kOSAsyncRef64Count = 8,
    kMaxAsyncArgs = 16,
};
typedef io_user_reference_t OSAsyncReference64[kOSAsyncRef64Count];

// Words of an async reference.
enum {
    kIOAsyncReservedIndex = 0,  // the port, and the flags below in its low bits
    kIOAsyncCalloutFuncIndex = 1,
    kIOAsyncCalloutRefconIndex = 2,
    kIOAsyncCalloutCount = 3,
};

// Flags in the low bits of word 0.
enum {
    kIOUCAsync0Flags = 3,
    kIOUCAsync64Flag = 1,  // the program is a 64-bit one
};

// Size check of a dispatch entry that accepts any size.
enum { kIOUCVariableStructureSize = 0xffffffff };

// One call as it arrives. Structures are inline and in the caller's
// memory; a method may lower scalarOutputCount and structureOutputSize to
// what it filled.
struct IOExternalMethodArguments {
    UInt32 selector;

    const UInt64* scalarInput;
    UInt32 scalarInputCount;
    const void* structureInput;
    UInt32 structureInputSize;

    UInt64* scalarOutput;
    UInt32 scalarOutputCount;
    void* structureOutput;
    UInt32 structureOutputSize;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference,
                                           IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    UInt32 checkScalarInputCount;
    UInt32 checkStructureInputSize;
    UInt32 checkScalarOutputCount;
    UInt32 checkStructureOutputSize;
};

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient)

public:
    // Called by the open before start(); the base initialises the service.
    virtual bool initWithTask(task_t owningTask, void* securityID, UInt32 type);

    // With a dispatch entry: kIOReturnBadArgument when a count or size
    // differs from the entry (unless it is kIOUCVariableStructureSize),
    // else the entry's function with target (this when null) and
    // reference. Without one: kIOReturnUnsupported.
    virtual IOReturn externalMethod(UInt32 selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr,
                                    OSObject* target = nullptr, void* reference = nullptr);

    // The program named its notification port (null: none). The 64-bit form
    // calls the 32-bit one, which answers kIOReturnUnsupported.
    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type,
                                              io_user_reference_t refCon);
    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon);

    // The memory of a type the program maps, retained for the caller;
    // mapped read-only when its direction has no kIODirectionIn. The base
    // answers kIOReturnUnsupported.
    virtual IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options,
                                         IOMemoryDescriptor** memory);

    // The program closed the connection; the base answers kIOReturnUnsupported.
    virtual IOReturn clientClose();
    // The program went away without closing; the base calls clientClose().
    virtual IOReturn clientDied();

    // reference := the port (keeping the flags of word 0), callback and refcon.
    static void setAsyncReference64(OSAsyncReference64 reference, mach_port_t port,
                                    mach_vm_address_t callback, io_user_reference_t refcon);
    // Queues an async result for the reference's port. kIOReturnNotReady
    // when the reference names no live port, kIOReturnMessageTooLarge for
    // more than kMaxAsyncArgs arguments, kIOReturnNoResources when the
    // port's queue is full (the result is dropped).
    static IOReturn sendAsyncResult64(OSAsyncReference64 reference, IOReturn result,
                                      io_user_reference_t args[], UInt32 numArgs);
};
