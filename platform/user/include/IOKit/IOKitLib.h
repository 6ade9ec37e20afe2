// IOKit in user space, as the product uses it: finding services, their
// publish and terminate notifications on a notification port, user-client
// connections with scalar and structure calls, async results, and mapping a
// user client's memory.
//
// Every call crosses the simulated host's socket (platform/common's
// SimHostProtocol), made at the first call. Handles (services, iterators,
// connections, ports) are the process's names for kernel objects: one
// object keeps one name while the process holds it, and names are never
// reused. A name that stands for nothing answers MACH_SEND_INVALID_DEST; a
// host that is not there or has gone answers kIOReturnNotResponding (a later
// call tries the host again, with new names).
//
// A host that goes is a driver unloaded: every service the program saw
// terminates (its terminate notifications fire, and calls on its
// connections answer errors), and once a host listens again its services
// are published (the publish notifications fire). Ports and matching
// notifications keep their names throughout.
//
// Async results and matching notifications wait on their notification
// port and are delivered by its run-loop source, on the loop it was added
// to: later, never inside the call that caused them.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

#include <cstddef>
#include <cstdint>

typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_registry_entry_t;
typedef mach_port_t task_port_t;
typedef char io_name_t[128];
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef UInt32 IOOptionBits;

#define MACH_PORT_NULL 0
#define IO_OBJECT_NULL 0
#define MACH_SEND_INVALID_DEST 0x10000003

typedef struct IONotificationPort* IONotificationPortRef;

typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);
typedef void (*IOAsyncCallback)(void* refcon, IOReturn result, void** args, UInt32 numArgs);

#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOTerminatedNotification "IOServiceTerminate"

enum {
    kIOMapAnywhere = 0x00000001,
    kIOMapReadOnly = 0x00001000,
};

extern "C" {

extern const mach_port_t kIOMasterPortDefault;
// The name of the calling program's own task.
mach_port_t mach_task_self(void);

// A matching dictionary for services of the class (or a subclass).
CFMutableDictionaryRef IOServiceMatching(const char* name);
// The services registered now, in registration order. Consumes matching,
// whose values are strings and numbers (kIOReturnBadArgument for others).
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);
// The first of them, a name the caller releases; 0 when none matches or
// the call fails. Consumes matching.
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);
// The next object, a name the caller releases; 0 at the end. At the end of
// a notification's iterator, the notification is armed.
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IOObjectRelease(io_object_t object);
// One more right on the object's name: it then takes one more release.
kern_return_t IOObjectRetain(io_object_t object);

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// What is still queued on the port is dropped.
void IONotificationPortDestroy(IONotificationPortRef notify);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);

// kIOFirstPublishNotification: the iterator lists the services published
// already, and fires for each later one; kIOTerminatedNotification: it
// fires when a matching service is terminated. The callback runs on the
// port's run loop once the iterator has been read to its end and a new
// service matches. Consumes matching.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const io_name_t notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification);

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
// Async results of the connection go to port (MACH_PORT_NULL: none).
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port,
                                           uintptr_t reference);

// A call of the user client's method selector. Outputs (and their counts)
// are written only when the call succeeds. At most 16 scalars and 1 MiB of
// structure each way (kIOReturnBadArgument, kIOReturnMessageTooLarge).
kern_return_t IOConnectCallMethod(io_connect_t connection, uint32_t selector,
                                  const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(io_connect_t connection, uint32_t selector,
                                        const uint64_t* input, uint32_t inputCnt,
                                        uint64_t* output, uint32_t* outputCnt);
kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructCnt,
                                        void* outputStruct, size_t* outputStructCnt);

// Maps the user client's memory of that type (kIOMapAnywhere only): the
// same pages the kernel sees, read-only when the kernel gives them so or
// kIOMapReadOnly asks. The mapping stays until unmapped.
kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
                                 mach_vm_address_t* atAddress, mach_vm_size_t* ofSize,
                                 IOOptionBits options);
kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType,
                                   task_port_t fromTask, mach_vm_address_t atAddress);

}  // extern "C"
