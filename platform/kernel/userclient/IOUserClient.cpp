/*
 * Supplies the default behaviour of a user client, which subclasses override where they support
 * more. A call from a program is checked against its dispatch entry and passed on to that entry's
 * function. For asynchronous results, setAsyncReference64 packs a port's name into the reference,
 * and sendAsyncResult64 later unpacks it, looks the port up and delivers to it.
 */
#include <IOKit/IOUserClient.h>

#include "KernelPort.h"

using platform::kernel::findPort;
using platform::kernel::portNameOf;
using platform::kernel::portWord;

#define super IOService
OSDefineMetaClassAndStructors(IOUserClient, IOService)

bool IOUserClient::initWithTask(task_t, void*, UInt32) {
    // An object that already has a property table counts as initialised, so the base init is not
    // run on it again.
    return getPropertyTable() != nullptr || super::init();
}

namespace {

// The variable size constant in a dispatch entry accepts any count; other values must match
// exactly.
bool matches(UInt32 check, UInt32 given) {
    return check == kIOUCVariableStructureSize || check == given;
}

}  // namespace

IOReturn IOUserClient::externalMethod(UInt32, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target,
                                      void* reference) {
    if (!dispatch || !dispatch->function) return kIOReturnUnsupported;
    if (!arguments) return kIOReturnBadArgument;
    if (!matches(dispatch->checkScalarInputCount, arguments->scalarInputCount) ||
        !matches(dispatch->checkStructureInputSize, arguments->structureInputSize) ||
        !matches(dispatch->checkScalarOutputCount, arguments->scalarOutputCount) ||
        !matches(dispatch->checkStructureOutputSize, arguments->structureOutputSize))
        return kIOReturnBadArgument;
    // Without an explicit target the client itself is passed to the function.
    return dispatch->function(target ? target : this, reference, arguments);
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t port, UInt32 type,
                                                io_user_reference_t refCon) {
    return registerNotificationPort(port, type, static_cast<UInt32>(refCon));
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t, UInt32, UInt32) {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientMemoryForType(UInt32, IOOptionBits*, IOMemoryDescriptor**) {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientClose() { return kIOReturnUnsupported; }

// A subclass that overrides only clientClose gets the same cleanup when its program dies.
IOReturn IOUserClient::clientDied() { return clientClose(); }

void IOUserClient::setAsyncReference64(OSAsyncReference64 reference, mach_port_t port,
                                       mach_vm_address_t callback, io_user_reference_t refcon) {
    // The flags in the two low bits survive. Name 5 with flag 1 gives 5 * 4 + 1 = 21. A null port
    // stores name 0, which no port has, so a later send returns kIOReturnNotReady.
    reference[kIOAsyncReservedIndex] = (port ? portWord(port->name()) : 0) |
                                       (reference[kIOAsyncReservedIndex] & kIOUCAsync0Flags);
    reference[kIOAsyncCalloutFuncIndex] = callback;
    reference[kIOAsyncCalloutRefconIndex] = refcon;
}

IOReturn IOUserClient::sendAsyncResult64(OSAsyncReference64 reference, IOReturn result,
                                         io_user_reference_t args[], UInt32 numArgs) {
    if (numArgs > kMaxAsyncArgs) return kIOReturnMessageTooLarge;
    // The shared pointer keeps the port alive until delivery returns, even if its owner drops it
    // meanwhile.
    std::shared_ptr<ipc_port> port = findPort(portNameOf(reference));
    if (!port) return kIOReturnNotReady;
    return port->deliverAsyncResult(reference, result, args, numArgs);
}
