// IOService: a service in the registry's service plane, with its life cycle
// (init, probe, start, stop, terminate, free), matching and messages.
//
// Matching. registerService() publishes a service and matches the driver
// personalities of the catalogue (platform::kernel::Catalogue) against it on
// a service thread of its own, so that a driver's start may block (e.g. in
// waitForMatchingService) without holding up the matching of other
// providers. A personality matches a provider when:
//   - IOProviderClass names the provider's class or one of its base classes;
//   - IONameMatch (a string or an array of strings), if present, holds the
//     provider's name;
//   - IOPropertyMatch (a dictionary), if present, equals provider properties;
//   - IOResourceMatch (a string), if present, names a published resource;
//   - the provider's matchPropertyTable() accepts it: families check their
//     own keys there (compareProperty helps); other keys of a personality,
//     such as a driver's own data, are not matching keys.
// Personalities are grouped by IOMatchCategory (absent: the default
// category); a provider holds at most one driver per category. Within a
// category candidates are tried by IOProbeScore (highest first, then
// catalogue order): the IOClass is instantiated, init() with a copy of the
// personality (so its properties are the personality's), attached to the
// provider and probed (null refuses); the probed ones are then started in
// order of their probe scores until one start() succeeds. The rest are
// detached and released.
//
// Lookups (waitForMatchingService, getMatchingServices) see registered
// services whose own matching has finished and that are not terminated.
//
// Termination. terminate() marks the service, and every client whose
// providers are all terminating, inactive at once; then, on the termination
// thread (or inline with kIOServiceSynchronous): each client of each victim
// gets message(kIOMessageServiceIsTerminated) and willTerminate(), top-down;
// then, bottom-up, each victim gets didTerminate() and, when it was started
// on that provider, stop(), and is detached from its providers. The link
// references go with the detach; each object is freed at its last release.
#pragma once

#include <IOKit/IOKitKeys.h>
#include <IOKit/IOMessage.h>
#include <IOKit/IORegistryEntry.h>

#include <atomic>
#include <string>

// The lock the machine's clock sees, by its place beside this tree: the
// machinery is on no driver's include path.
#include "../../../common/SimMutex.h"

class IOWorkLoop;

namespace platform {
namespace kernel {
namespace detail {
struct ServiceAccess;
}
}  // namespace kernel
}  // namespace platform

enum {
    // registerService / terminate: do the work on the calling thread.
    kIOServiceSynchronous = 0x00000002,
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService)

public:
    // --- Life cycle (called by matching and termination)
    bool init(OSDictionary* dictionary = nullptr) override;
    // This service to accept the provider (score may be changed), null to refuse.
    virtual IOService* probe(IOService* provider, SInt32* score);
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    // Told before provider goes; true to go on.
    virtual bool willTerminate(IOService* provider, IOOptionBits options);
    virtual bool didTerminate(IOService* provider, IOOptionBits options, bool* defer);
    virtual IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr);

    // --- Topology in the service plane
    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);
    // First provider / first client, not retained.
    IOService* getProvider() const;
    IOService* getClient() const;
    // Snapshot iterators, retained for the caller.
    OSIterator* getClientIterator() const;
    OSIterator* getProviderIterator() const;

    // --- Registration and lookup
    virtual void registerService(IOOptionBits options = 0);
    bool isRegistered() const { return fRegistered.load(); }
    bool isInactive() const { return fInactive.load(); }

    // Family hook of matching: true when this provider accepts the table's
    // family keys (score may be adjusted). The base accepts every table.
    virtual bool matchPropertyTable(OSDictionary* table, SInt32* score);
    // True when table has no key, or its value equals this service's property.
    bool compareProperty(OSDictionary* table, const char* key) const;
    // The matching rules above, applied to this service.
    bool passiveMatch(OSDictionary* table, SInt32* score = nullptr);

    // Matching dictionaries, retained for the caller (table: added to, and
    // retained again, instead of a new one).
    static OSDictionary* serviceMatching(const char* className, OSDictionary* table = nullptr);
    static OSDictionary* nameMatching(const char* name, OSDictionary* table = nullptr);
    static OSDictionary* resourceMatching(const char* name, OSDictionary* table = nullptr);

    // The first matching service, retained for the caller, waiting for one to
    // be published; null when timeoutNs passes first on the machine's clock.
    // Does not consume matching.
    static IOService* waitForMatchingService(OSDictionary* matching,
                                             uint64_t timeoutNs = UINT64_MAX);
    // All matching services now, in registration order; retained iterator.
    // Does not consume matching.
    static OSIterator* getMatchingServices(OSDictionary* matching);
    static IOService* copyMatchingService(OSDictionary* matching);

    // Waits until no matching or termination is pending anywhere; a
    // kIOReturnTimeout when timeoutNs passes first. Not from a service thread.
    static IOReturn waitQuiet(uint64_t timeoutNs = UINT64_MAX);

    // --- Resources
    static IOService* getResourceService();
    // Publishes key on IOResources and rematches it, so that personalities
    // with IOResourceMatch = key start.
    static void publishResource(const char* key, OSObject* value = nullptr);

    // --- Termination
    virtual bool terminate(IOOptionBits options = 0);

    // --- Messages to clients
    IOReturn messageClients(UInt32 type, void* argument = nullptr, IOByteCount argumentSize = 0);
    IOReturn messageClient(UInt32 type, OSObject* client, void* argument = nullptr,
                           IOByteCount argumentSize = 0);

    // --- Exclusive open by one client at a time
    bool open(IOService* forClient, IOOptionBits options = 0, void* argument = nullptr);
    void close(IOService* forClient, IOOptionBits options = 0);
    // Open by forClient, or by anyone when forClient is null.
    bool isOpen(const IOService* forClient = nullptr) const;

    // --- Work loop
    // The provider's, or the kernel's shared loop for a service without one.
    virtual IOWorkLoop* getWorkLoop() const;

    static const char* stringFromReturn(IOReturn code);

protected:
    void free() override;
    // Open policy; called with the open state locked. The base allows one
    // client: a second is refused and the holder is sent
    // kIOMessageServiceIsRequestingClose.
    virtual bool handleOpen(IOService* forClient, IOOptionBits options, void* argument);
    virtual void handleClose(IOService* forClient, IOOptionBits options);
    virtual bool handleIsOpen(const IOService* forClient) const;

private:
    friend struct platform::kernel::detail::ServiceAccess;

    std::atomic<bool> fInactive{false};
    std::atomic<bool> fRegistered{false};
    std::atomic<bool> fPublished{false};  // registered and its first matching done
    // Held while personalities are matched against this provider, so that
    // runs for one provider never overlap; recursive, so that a start() may
    // touch its own provider's registration. A start() may sleep holding it.
    platform::SimRecursiveMutex fMatchLock;
    // The provider whose start() succeeded, and the category it won there;
    // guarded by the registry lock.
    IOService* fStartedOn = nullptr;
    std::string fMatchCategory;
    std::vector<std::string> fTakenCategories;

    mutable std::mutex fOpenLock;
    IOService* fOpenClient = nullptr;
};

// The provider of services that start once from their own personality
// (IOProviderClass "IOResources", with IOResourceMatch "IOKit" and an
// IOMatchCategory of their own). Published resources are its properties.
class IOResources : public IOService {
    OSDeclareDefaultStructors(IOResources)

public:
    bool init(OSDictionary* dictionary = nullptr) override;
};
