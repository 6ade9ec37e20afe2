// Internals shared by the kernel layer's sources: the registry lock, the
// service threads, the registered-service list and access to IOService's
// private state. Not for driver code.
#pragma once

#include <IOKit/IOService.h>

#include "SimCondition.h"

#include <functional>
#include <string>

class IOWorkLoop;

namespace platform {
namespace kernel {
namespace detail {

// Guards every registry link, the registered list and the IOService fields
// marked so. Never held while calling into a driver or releasing an object.
std::mutex& registryLock();

// --- Service threads
// Runs job on a thread of its own (matching: one provider's start may block).
void spawnServiceJob(std::function<void()> job);
// Runs job on the one termination thread, in order.
void queueTermination(std::function<void()> job);
// True once no job is pending; false when the deadline passes first.
bool waitServiceThreadsQuiet(uint64_t deadlineNs);
// Waits for all jobs and joins every service thread.
void stopServiceThreads();

// --- Registered services (retained by the list, in registration order)
void addRegistered(IOService* service);
void removeRegistered(IOService* service);
OSArray* copyRegistered();
// Counts publications, for waiters on the registry lock and publishedChanged().
uint64_t publishGenerationLocked();
platform::SimCondition& publishedChanged();
void notePublished(IOService* service);

// --- Service events for user-space matching notifications (ServiceEvents.cpp)
void noteServiceFirstPublished(IOService* service);
void noteServiceTerminated(IOService* service);

// --- Kernel objects (null before boot)
IOService* registryRoot();
IOService* resourceService();
void setKernelObjects(IOService* root, IOService* resources);
IOWorkLoop* sharedWorkLoop();
void releaseSharedWorkLoop();

// --- Matching (Matching.cpp)
// Matches the catalogue's personalities against provider (see IOService.h).
void matchProvider(IOService* provider);
// Rematches every registered service, after the catalogue grew.
void rematchAll();

uint64_t deadlineAfter(uint64_t timeoutNs);

struct ServiceAccess {
    static platform::SimRecursiveMutex& matchLock(IOService* s) { return s->fMatchLock; }
    static void setPublished(IOService* s) { s->fPublished = true; }
    static bool isPublished(const IOService* s) { return s->fPublished; }
    static bool markInactive(IOService* s) { return !s->fInactive.exchange(true); }
    static bool categoryTaken(IOService* provider, const std::string& category);
    // Starts client on provider and, on success, records it as started there
    // (holding category on the provider when not empty).
    static bool startClient(IOService* client, IOService* provider, const std::string& category);
    // Calls client->stop(provider) when client was started there.
    static void stopClient(IOService* client, IOService* provider);
};

}  // namespace detail
}  // namespace kernel
}  // namespace platform
