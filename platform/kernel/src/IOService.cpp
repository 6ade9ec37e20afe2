/*
 * Implements the service life cycle on top of the registry: attaching to providers, registering
 * for matching, lookups, termination, messages and exclusive opening. Registration runs a matching
 * job, either at once or on a service thread, and then publishes the service so that lookups and
 * waiters can find it. Termination first marks a service and the clients that depend on it
 * inactive, then tells the clients, and takes the services apart from the leaves up. References
 * are held across each queued job, since a service may otherwise be freed before its job runs.
 */
#include <IOKit/IOService.h>

#include <IOKit/IOLib.h>

#include "Runtime.h"

#include "SimClock.h"

#include <algorithm>

using namespace platform::kernel::detail;

OSDefineMetaClassAndStructors(IOService, IORegistryEntry)

// --- Life cycle

bool IOService::init(OSDictionary* dictionary) { return IORegistryEntry::init(dictionary); }

// The default accepts the provider and leaves the score alone; a subclass may return null to
// decline.
IOService* IOService::probe(IOService*, SInt32*) { return this; }

bool IOService::start(IOService*) { return true; }

void IOService::stop(IOService*) {}

bool IOService::willTerminate(IOService*, IOOptionBits) { return true; }

bool IOService::didTerminate(IOService*, IOOptionBits, bool* defer) {
    // The pointer is optional. By default nothing is deferred.
    if (defer) *defer = false;
    return true;
}

IOReturn IOService::message(UInt32, IOService*, void*) { return kIOReturnUnsupported; }

void IOService::free() { IORegistryEntry::free(); }

// --- Topology

bool IOService::attach(IOService* provider) { return attachToParent(provider, gIOServicePlane); }

void IOService::detach(IOService* provider) { detachFromParent(provider, gIOServicePlane); }

IOService* IOService::getProvider() const {
    // The first provider in the service plane, not retained. The cast relies on that plane holding
    // only services.
    return static_cast<IOService*>(getParentEntry(gIOServicePlane));
}

IOService* IOService::getClient() const {
    return static_cast<IOService*>(getChildEntry(gIOServicePlane));
}

OSIterator* IOService::getClientIterator() const { return getChildIterator(gIOServicePlane); }

OSIterator* IOService::getProviderIterator() const { return getParentIterator(gIOServicePlane); }

// --- Registration

void IOService::registerService(IOOptionBits options) {
    // A terminated service can't be registered again.
    if (isInactive()) return;
    fRegistered = true;
    addRegistered(this);
    // Taken before the job is handed over, since the caller may drop its reference before the job
    // runs. The job releases it as its last step.
    retain();
    auto job = [this] {
        matchProvider(this);
        // Publishing comes after matching. A repeated registration matches again but isn't
        // published twice, and a service terminated during matching isn't published.
        if (!ServiceAccess::isPublished(this) && !isInactive()) notePublished(this);
        release();
    };
    // The synchronous option runs the matching on the caller's thread, so it is finished when this
    // returns.
    if (options & kIOServiceSynchronous) {
        job();
    } else {
        spawnServiceJob(job);
    }
}

// --- Matching rules

bool IOService::matchPropertyTable(OSDictionary*, SInt32*) { return true; }

bool IOService::compareProperty(OSDictionary* table, const char* key) const {
    OSObject* wanted = table ? table->getObject(key) : nullptr;
    // A key the table doesn't mention is no restriction. A key it does mention fails if the
    // service lacks the property.
    if (!wanted) return true;
    // Copied, not borrowed, so the value survives the comparison even if another thread replaces
    // it.
    OSObject* have = copyProperty(key);
    bool equal = have && wanted->isEqualTo(have);
    if (have) have->release();
    return equal;
}

namespace {

bool nameMatches(const IOService* service, const OSObject* names) {
    if (!names) return true;
    if (const OSString* one = OSDynamicCast(OSString, names))
        return one->isEqualTo(service->getName());
    // Names may be one string or an array in which one hit is enough. Another type leaves the list
    // null and matches nothing.
    const OSArray* list = OSDynamicCast(OSArray, names);
    for (unsigned int i = 0; list && i < list->getCount(); ++i) {
        const OSString* name = OSDynamicCast(OSString, list->getObject(i));
        if (name && name->isEqualTo(service->getName())) return true;
    }
    return false;
}

bool propertiesMatch(const IOService* service, const OSObject* wanted) {
    if (!wanted) return true;
    const OSDictionary* table = OSDynamicCast(OSDictionary, wanted);
    if (!table) return false;
    // All wanted pairs must be equal to the service's properties. One missing or different value
    // fails the match, and an empty dictionary passes.
    for (unsigned int i = 0; i < table->getCount(); ++i) {
        const OSString* key = table->getKey(i);
        OSObject* have = service->copyProperty(key->getCStringNoCopy());
        bool equal = have && table->getObject(key)->isEqualTo(have);
        if (have) have->release();
        if (!equal) return false;
    }
    return true;
}

bool resourceMatches(const OSObject* wanted) {
    if (!wanted) return true;
    const OSString* name = OSDynamicCast(OSString, wanted);
    IOService* resources = resourceService();
    if (!name || !resources) return false;
    // Only the presence of the resource counts, not its value. The pointer is compared with null
    // after the release but no longer followed.
    OSObject* published = resources->copyProperty(name->getCStringNoCopy());
    if (published) published->release();
    return published != nullptr;
}

}  // namespace

bool IOService::passiveMatch(OSDictionary* table, SInt32* score) {
    // No table matches nothing, while each key left out of a table lifts one restriction.
    if (!table) return false;
    if (OSObject* wanted = table->getObject(kIOProviderClassKey)) {
        const OSString* className = OSDynamicCast(OSString, wanted);
        // Asks about inheritance, so a table naming a base class also matches services of its
        // subclasses.
        if (!className || !getMetaClass()->inheritsFrom(className->getCStringNoCopy()))
            return false;
    }
    if (!nameMatches(this, table->getObject(kIONameMatchKey))) return false;
    if (!propertiesMatch(this, table->getObject(kIOPropertyMatchKey))) return false;
    if (!resourceMatches(table->getObject(kIOResourceMatchKey))) return false;
    SInt32 unused = 0;
    // The subclass's own test comes last, once the general keys agree. It gets a score to write to
    // even when the caller passed none.
    return matchPropertyTable(table, score ? score : &unused);
}

namespace {

OSDictionary* matchingWith(const char* key, const char* value, OSDictionary* table) {
    if (!value) return nullptr;
    if (table) {
        // A table passed in comes back as the same object with one more reference, and a new one
        // has its creating reference. Either way the caller releases the result once and still
        // owns what it passed.
        table->retain();
    } else if (!(table = OSDictionary::withCapacity(2))) {
        return nullptr;
    }
    OSString* string = OSString::withCString(value);
    table->setObject(key, string);
    string->release();
    return table;
}

}  // namespace

OSDictionary* IOService::serviceMatching(const char* className, OSDictionary* table) {
    return matchingWith(kIOProviderClassKey, className, table);
}

OSDictionary* IOService::nameMatching(const char* name, OSDictionary* table) {
    return matchingWith(kIONameMatchKey, name, table);
}

OSDictionary* IOService::resourceMatching(const char* name, OSDictionary* table) {
    OSDictionary* matching = matchingWith(kIOResourceMatchKey, name, table);
    if (matching) {
        // Also names the provider class, so only the resource service is tested against the
        // resource key.
        OSString* resources = OSString::withCString(kIOResourcesClass);
        matching->setObject(kIOProviderClassKey, resources);
        resources->release();
    }
    return matching;
}

// --- Lookups

namespace {

// Published, active services matching, in registration order; retained.
OSArray* copyPublishedMatching(OSDictionary* matching, unsigned int limit) {
    OSArray* registered = copyRegistered();
    OSArray* found = OSArray::withCapacity(1);
    // Works on a snapshot without holding the registry lock, and stops as soon as the limit is
    // reached.
    for (unsigned int i = 0; i < registered->getCount() && found->getCount() < limit; ++i) {
        IOService* s = static_cast<IOService*>(registered->getObject(i));
        if (ServiceAccess::isPublished(s) && !s->isInactive() && s->passiveMatch(matching))
            found->setObject(s);
    }
    registered->release();
    return found;
}

IOService* takeFirst(OSArray* services) {
    IOService* first = static_cast<IOService*>(services->getObject(0));
    // Retained before the array goes, as the array may hold the last reference. An empty array
    // gives null.
    if (first) first->retain();
    services->release();
    return first;
}

}  // namespace

IOService* IOService::copyMatchingService(OSDictionary* matching) {
    return matching ? takeFirst(copyPublishedMatching(matching, 1)) : nullptr;
}

IOService* IOService::waitForMatchingService(OSDictionary* matching, uint64_t timeoutNs) {
    if (!matching) return nullptr;
    // Computed once, so wake-ups for services that don't match don't extend the timeout.
    const uint64_t deadline = deadlineAfter(timeoutNs);
    for (;;) {
        uint64_t generation;
        {
            std::lock_guard<std::mutex> guard(registryLock());
            // Read before the search. If it is 5 here and a service is published after the search
            // but before the wait, the count has changed and the wait ends at once, so that
            // service isn't missed.
            generation = publishGenerationLocked();
        }
        // Matched outside the lock: passiveMatch may call into a family.
        if (IOService* found = copyMatchingService(matching)) return found;
        std::unique_lock<std::mutex> lock(registryLock());
        bool published = publishedChanged().waitUntil(
            lock, deadline, [&] { return publishGenerationLocked() != generation; });
        // The deadline passed with no new publication since the last search.
        if (!published) return nullptr;
    }
}

OSIterator* IOService::getMatchingServices(OSDictionary* matching) {
    if (!matching) return nullptr;
    // No limit in practice: the iterator covers all services that match at this moment, not later
    // ones.
    OSArray* found = copyPublishedMatching(matching, UINT32_MAX);
    OSIterator* it = OSCollectionIterator::withCollection(found);
    found->release();
    return it;
}

IOReturn IOService::waitQuiet(uint64_t timeoutNs) {
    // Waits for the service threads as a whole, not only for work on this service.
    return waitServiceThreadsQuiet(deadlineAfter(timeoutNs)) ? kIOReturnSuccess : kIOReturnTimeout;
}

// --- Resources

IOService* IOService::getResourceService() { return resourceService(); }

void IOService::publishResource(const char* key, OSObject* value) {
    IOService* resources = resourceService();
    if (!resources || !key) return;
    // A resource published without a value is stored as true, since setProperty refuses null.
    resources->setProperty(key, value ? value : kOSBooleanTrue);
    // Registering again reruns matching, so drivers that waited for this resource get their
    // chance.
    resources->registerService();
}

OSDefineMetaClassAndStructors(IOResources, IOService)

bool IOResources::init(OSDictionary* dictionary) {
    if (!IOService::init(dictionary)) return false;
    setName(kIOResourcesClass);
    return setProperty(kIOKitResourceName, true);
}

// --- Termination

namespace {

using Services = std::vector<IOService*>;

// The pointers are borrowed from the array, which must be released only after the vector is no
// longer used.
Services snapshot(OSArray* array) {
    Services out;
    for (unsigned int i = 0; array && i < array->getCount(); ++i)
        out.push_back(static_cast<IOService*>(array->getObject(i)));
    return out;
}

bool allInactive(const Services& services) {
    // An empty list counts as all inactive.
    return std::all_of(services.begin(), services.end(),
                       [](const IOService* s) { return s->isInactive(); });
}

// Marks the clients of victims (breadth first) inactive once all their
// providers are; appends them, retained, to victims.
void collectClients(Services& victims) {
    // Goes by index because the vector grows inside the loop, which would invalidate iterators.
    // Clients added here are visited later for clients of their own.
    for (size_t i = 0; i < victims.size(); ++i) {
        OSArray* clients = victims[i]->copyChildren(gIOServicePlane);
        for (IOService* client : snapshot(clients)) {
            OSArray* providers = client->copyParents(gIOServicePlane);
            // A client of both A and B survives if only A goes. If B is a victim too, the client
            // is already collected on the visit to whichever comes first, as both are inactive by
            // then.
            bool orphaned = allInactive(snapshot(providers));
            providers->release();
            // markInactive succeeds once, so a client reached through several providers is listed
            // and retained once.
            if (orphaned && ServiceAccess::markInactive(client)) {
                client->retain();
                victims.push_back(client);
            }
        }
        clients->release();
    }
}

void tellClients(IOService* victim, IOOptionBits options) {
    OSArray* clients = victim->copyChildren(gIOServicePlane);
    for (IOService* client : snapshot(clients)) {
        // Each client hears the message before willTerminate, and both while it is still attached
        // to the victim.
        client->message(kIOMessageServiceIsTerminated, victim, nullptr);
        client->willTerminate(victim, options);
    }
    clients->release();
}

void detachFromProviders(IOService* victim, IOOptionBits options) {
    OSArray* providers = victim->copyParents(gIOServicePlane);
    for (IOService* provider : snapshot(providers)) {
        bool defer = false;
        victim->didTerminate(provider, options, &defer);
        // The victim is told and stopped while the provider is still attached, so its stop code
        // can use the provider. The detach comes last.
        ServiceAccess::stopClient(victim, provider);
        victim->detach(provider);
    }
    providers->release();
}

// Clients that live on through another provider only lose this one.
void detachSurvivingClients(IOService* victim) {
    // Victims further down the list have already detached themselves by now, so the clients found
    // here are those left outside this termination.
    OSArray* clients = victim->copyChildren(gIOServicePlane);
    for (IOService* client : snapshot(clients)) {
        ServiceAccess::stopClient(client, victim);
        client->detach(victim);
    }
    clients->release();
}

void finishTermination(const Services& victims, IOOptionBits options) {
    // A matching run still going on a victim ends before it is taken apart;
    // a new run sees the victim inactive and does nothing.
    for (IOService* victim : victims) {
        // Taking the lock is the whole wait. It is dropped at the end of each turn, so this loop
        // doesn't hold two victims' locks together.
        std::lock_guard<platform::SimRecursiveMutex> wait(ServiceAccess::matchLock(victim));
    }
    // All clients are told before the first victim is taken apart, so they hear it with the tree
    // still whole.
    for (IOService* victim : victims) tellClients(victim, options);
    // Leaves first; each may be freed here once it is taken apart.
    for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
        // Clients were appended after their providers, so going backwards takes a chain A, B, C
        // apart as C, B, A.
        detachFromProviders(*it, options);
        detachSurvivingClients(*it);
        removeRegistered(*it);
        (*it)->release();
    }
}

}  // namespace

bool IOService::terminate(IOOptionBits options) {
    // A second call returns false here, so each service goes through termination once.
    if (!ServiceAccess::markInactive(this)) return false;
    // Matches the release that finishTermination does for each victim; collectClients retains the
    // others.
    retain();
    Services victims{this};
    collectClients(victims);
    // Reported at once, before the possibly queued teardown, and only for services that had been
    // published.
    for (IOService* victim : victims)
        if (ServiceAccess::isPublished(victim)) noteServiceTerminated(victim);
    if (options & kIOServiceSynchronous) {
        finishTermination(victims, options);
    } else {
        // The job copies the list, and the references it stands for keep the victims alive until
        // it runs.
        queueTermination([victims, options] { finishTermination(victims, options); });
    }
    return true;
}

// --- Messages

IOReturn IOService::messageClient(UInt32 type, OSObject* client, void* argument, IOByteCount) {
    IOService* service = OSDynamicCast(IOService, client);
    // A client that is null or not a service gets no message, and the caller sees a bad argument.
    return service ? service->message(type, this, argument) : kIOReturnBadArgument;
}

IOReturn IOService::messageClients(UInt32 type, void* argument, IOByteCount argumentSize) {
    OSArray* clients = copyChildren(gIOServicePlane);
    // The snapshot lets a client detach itself while handling the message. The clients' answers
    // are dropped and the result is success regardless.
    for (IOService* client : snapshot(clients)) messageClient(type, client, argument, argumentSize);
    clients->release();
    return kIOReturnSuccess;
}

// --- Open and close

bool IOService::open(IOService* forClient, IOOptionBits options, void* argument) {
    if (!forClient || isInactive()) return false;
    IOService* holder = nullptr;
    bool opened;
    {
        std::lock_guard<std::mutex> guard(fOpenLock);
        // The handle methods run with the open lock held. It is not recursive, so an override must
        // not call open, close or isOpen on the same service.
        opened = handleOpen(forClient, options, argument);
        if (!opened && fOpenClient && fOpenClient != forClient) {
            holder = fOpenClient;
            // Retained under the lock, so the holder can't be freed before it gets the message
            // below.
            holder->retain();
        }
    }
    // Outside the lock: the holder may answer by closing.
    if (holder) {
        messageClient(kIOMessageServiceIsRequestingClose, holder);
        holder->release();
    }
    // Reports the attempt made above. Even if the holder closes in answer to the request, this
    // call returns false and the client has to open again.
    return opened;
}

void IOService::close(IOService* forClient, IOOptionBits options) {
    std::lock_guard<std::mutex> guard(fOpenLock);
    // A close from a client that doesn't hold the service is ignored.
    if (handleIsOpen(forClient)) handleClose(forClient, options);
}

bool IOService::isOpen(const IOService* forClient) const {
    std::lock_guard<std::mutex> guard(fOpenLock);
    return handleIsOpen(forClient);
}

bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*) {
    // The holder may open again, but opens aren't counted: one close ends them all.
    if (fOpenClient && fOpenClient != forClient) return false;
    fOpenClient = forClient;
    return true;
}

void IOService::handleClose(IOService* forClient, IOOptionBits) {
    if (fOpenClient == forClient) fOpenClient = nullptr;
}

bool IOService::handleIsOpen(const IOService* forClient) const {
    // With a client it asks whether that one holds the service, with null whether anyone does.
    return forClient ? fOpenClient == forClient : fOpenClient != nullptr;
}

// --- Work loop

IOWorkLoop* IOService::getWorkLoop() const {
    // Climbs the provider chain until a service overrides this with its own loop. The top of the
    // chain falls back to the shared one.
    if (IOService* provider = getProvider()) return provider->getWorkLoop();
    return sharedWorkLoop();
}

// --- Result texts

const char* IOService::stringFromReturn(IOReturn code) {
    switch (code) {
        case kIOReturnSuccess: return "success";
        case kIOReturnInvalid: return "invalid";
// The code list expands through this macro into one case per code, so the texts stay next to the
// codes and need no second table.
#define IORETURN_TEXT(name, low, text) \
    case name: return text;
        IORETURN_COMMON_CODES(IORETURN_TEXT)
#undef IORETURN_TEXT
        default: return "unknown result";
    }
}
