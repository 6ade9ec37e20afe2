/*
 * Starts and stops the simulated kernel: boot builds the root and resources services, publishes
 * them and loads the driver personalities, and shutdown takes it all down in reverse dependency
 * order. The registry root doubles as the running flag, so boot refuses a second start and
 * shutdown without a root does nothing.
 */
#include <platform/kernel/Kernel.h>

#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>
#include <platform/kernel/Catalogue.h>
#include <platform/kernel/KernelLog.h>
#include <platform/kernel/Services.h>

#include "Runtime.h"

namespace platform {
namespace kernel {

using namespace detail;

namespace {

void terminateAll(IOService* root) {
    OSArray* children = root->copyChildren(gIOServicePlane);
    // Walks a copied array backwards, so later children are terminated before earlier ones.
    for (unsigned int i = children->getCount(); i-- > 0;)
        static_cast<IOService*>(children->getObject(i))->terminate(kIOServiceSynchronous);
    children->release();
    // Registered services outside the tree.
    OSArray* registered = copyRegistered();
    for (unsigned int i = registered->getCount(); i-- > 0;)
        static_cast<IOService*>(registered->getObject(i))->terminate(kIOServiceSynchronous);
    registered->release();
}

}  // namespace

bool Kernel::boot(const BootOptions& options) {
    if (isRunning()) {
        IOLog("Kernel: already running\n");
        return false;
    }
    KernelLog::setEcho(options.echoLog);
    // An empty path leaves the log file setting as it was.
    if (!options.logFile.empty() && !KernelLog::setFile(options.logFile))
        IOLog("Kernel: cannot open log file %s\n", options.logFile.c_str());

    IOService* root = makeService<IOService>("Root");
    IOService* resources = makeService<IOResources>(kIOResourcesClass);
    if (!root || !resources || !resources->attach(root)) {
        // Either pointer may be null here; the macro copes with that.
        OSSafeReleaseNULL(root);
        OSSafeReleaseNULL(resources);
        return false;
    }
    setKernelObjects(root, resources);
    resources->registerService();
    resources->release();  // the link to the root keeps it

    bool ok = true;
    // A driver that fails to load does not stop the others. The result is then false although the
    // kernel is running, so shutdown() is still needed.
    for (const std::string& plist : options.driverPlists) {
        std::string error;
        if (!Catalogue::addDriver(plist, &error)) {
            IOLog("Kernel: cannot load driver %s: %s\n", plist.c_str(), error.c_str());
            ok = false;
        }
    }
    return ok;
}

void Kernel::shutdown() {
    IOService* root = registryRoot();
    if (!root) return;
    IOService::waitQuiet();
    terminateAll(root);
    // Comes before the root is cleared and released, so that service work does not run on against
    // a registry that has gone.
    stopServiceThreads();
    setKernelObjects(nullptr, nullptr);
    root->release();
    releaseSharedWorkLoop();
    Catalogue::reset();
    KernelLog::flush();
}

bool Kernel::isRunning() { return registryRoot() != nullptr; }

}  // namespace kernel
}  // namespace platform
