/*
 * Implements the nodes of the registry: entries with a property dictionary, a name and parent and
 * child links kept separately for each plane. Properties are guarded by a lock in each entry,
 * links by the one registry lock, because a link changes two entries together. Attaching adds both
 * ends and a reference on each entry, and detaching takes all of that back. The copy methods
 * return retained results or snapshots taken under the lock; the get methods for single entries
 * and properties return borrowed pointers.
 */
#include <IOKit/IORegistryEntry.h>

#include "Runtime.h"

#include <algorithm>
#include <atomic>

using platform::kernel::detail::registryLock;

namespace {
constexpr IORegistryPlane kServicePlane("IOService");

void releaseAll(const std::vector<IORegistryEntry*>& entries) {
    for (IORegistryEntry* e : entries) e->release();
}
}  // namespace

const IORegistryPlane* const gIOServicePlane = &kServicePlane;

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)

uint64_t IORegistryEntry::nextEntryID() {
    // The atomic increment gives each caller a different ID without a lock.
    static std::atomic<uint64_t> next{0x100000100ull};
    return next.fetch_add(1);
}

bool IORegistryEntry::init(OSDictionary* dictionary) {
    if (!OSObject::init()) return false;
    std::lock_guard<std::mutex> guard(fPropertyLock);
    if (fProperties) fProperties->release();
    if (dictionary) {
        // The caller's dictionary is shared, not copied, so properties set on the entry appear in
        // it too. Without one, the entry starts with an empty dictionary.
        dictionary->retain();
        fProperties = dictionary;
    } else {
        fProperties = OSDictionary::withCapacity(8);
    }
    return fProperties != nullptr;
}

IORegistryEntry* IORegistryEntry::getRegistryRoot() {
    return platform::kernel::detail::registryRoot();
}

// Every link holds a reference on both entries, so no entry is freed while
// it is still attached.
void IORegistryEntry::free() {
    if (fProperties) fProperties->release();
    fProperties = nullptr;
    OSObject::free();
}

// --- Properties

bool IORegistryEntry::setProperty(const char* key, OSObject* object) {
    // A null object is refused and does not delete the key; removeProperty does that.
    if (!key || !object) return false;
    OSObject* replaced = nullptr;
    bool ok;
    {
        // A replaced value is released outside the lock: its free() may read
        // this entry's properties.
        std::lock_guard<std::mutex> guard(fPropertyLock);
        if (!fProperties) fProperties = OSDictionary::withCapacity(8);
        // The dictionary drops its reference when the value is replaced. This extra one keeps the
        // old value alive until the lock is gone.
        if ((replaced = fProperties->getObject(key))) replaced->retain();
        ok = fProperties->setObject(key, object);
    }
    if (replaced) replaced->release();
    return ok;
}

bool IORegistryEntry::setProperty(const OSString* key, OSObject* object) {
    return key && setProperty(key->getCStringNoCopy(), object);
}

bool IORegistryEntry::setPropertyOwned(const char* key, OSObject* created) {
    if (!created) return false;
    // Takes over the creating reference whether or not the property could be set, so callers can
    // pass a fresh object and forget it. A null from a failed creation gives false.
    bool ok = setProperty(key, created);
    created->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* key, const char* string) {
    return string && setPropertyOwned(key, OSString::withCString(string));
}

bool IORegistryEntry::setProperty(const char* key, bool value) {
    // OSBoolean values are shared objects with no creating reference to hand over, so
    // setPropertyOwned is not used.
    return setProperty(key, OSBoolean::withBoolean(value));
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long value,
                                  unsigned int numberOfBits) {
    return setPropertyOwned(key, OSNumber::withNumber(value, numberOfBits));
}

bool IORegistryEntry::setProperty(const char* key, const void* bytes, unsigned int length) {
    return setPropertyOwned(key, OSData::withBytes(bytes, length));
}

OSObject* IORegistryEntry::getProperty(const char* key) const {
    std::lock_guard<std::mutex> guard(fPropertyLock);
    // The result is not retained. Where another thread may replace or remove the property, use
    // copyProperty.
    return fProperties ? fProperties->getObject(key) : nullptr;
}

OSObject* IORegistryEntry::getProperty(const OSString* key) const {
    return key ? getProperty(key->getCStringNoCopy()) : nullptr;
}

OSObject* IORegistryEntry::copyProperty(const char* key) const {
    std::lock_guard<std::mutex> guard(fPropertyLock);
    OSObject* object = fProperties ? fProperties->getObject(key) : nullptr;
    // Retained while the lock is held, so the value can't be freed between lookup and return. The
    // caller releases it.
    if (object) object->retain();
    return object;
}

void IORegistryEntry::removeProperty(const char* key) {
    OSObject* gone = nullptr;
    {
        // Released outside the lock: the value's free() may read properties.
        std::lock_guard<std::mutex> guard(fPropertyLock);
        // A missing key ends here, so the release below always has an object.
        if (!fProperties || !(gone = fProperties->getObject(key))) return;
        gone->retain();
        fProperties->removeObject(key);
    }
    gone->release();
}

OSDictionary* IORegistryEntry::dictionaryWithProperties() const {
    std::lock_guard<std::mutex> guard(fPropertyLock);
    // A new dictionary over the same value objects, owned by the caller. Adding or removing keys
    // in it doesn't change the entry.
    return fProperties ? OSDictionary::withDictionary(fProperties) : OSDictionary::withCapacity(1);
}

// The default refuses changes from outside; a subclass that accepts them overrides it.
IOReturn IORegistryEntry::setProperties(OSObject*) { return kIOReturnUnsupported; }

// --- Name

const char* IORegistryEntry::getName(const IORegistryPlane*) const {
    // An entry without a name of its own goes by its class name. The plane is ignored, so the name
    // is the same in all planes.
    return fName.empty() ? getMetaClass()->getClassName() : fName.c_str();
}

void IORegistryEntry::setName(const char* name, const IORegistryPlane*) {
    // Null clears the name, which brings the class name back.
    fName = name ? name : "";
}

// --- Topology

IORegistryEntry::Links* IORegistryEntry::linksLocked(const IORegistryPlane* plane, bool create) {
    // The caller must hold the registry lock, and must not keep the returned pointer after letting
    // it go.
    for (Links& l : fLinks)
        if (l.plane == plane) return &l;
    // Lookups pass false so that asking about a plane doesn't add an empty record for it.
    if (!create) return nullptr;
    fLinks.push_back(Links{plane, {}, {}});
    return &fLinks.back();
}

const IORegistryEntry::Links* IORegistryEntry::linksLocked(const IORegistryPlane* plane) const {
    for (const Links& l : fLinks)
        if (l.plane == plane) return &l;
    return nullptr;
}

bool IORegistryEntry::attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
    // An entry can't be its own parent. Longer cycles are not looked for.
    if (!parent || !plane || parent == this) return false;
    std::lock_guard<std::mutex> guard(registryLock());
    Links* mine = linksLocked(plane, true);
    auto& parents = mine->parents;
    // Attaching twice succeeds without a second link or more references, so one detach undoes it.
    if (std::find(parents.begin(), parents.end(), parent) != parents.end()) return true;
    parents.push_back(parent);
    // This may add a record to the parent, never to this entry, so the reference to our own parent
    // list stays valid.
    parent->linksLocked(plane, true)->children.push_back(this);
    // Each side of the link keeps the other alive until the detach.
    parent->retain();
    retain();
    return true;
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
    if (!parent) return;
    {
        std::lock_guard<std::mutex> guard(registryLock());
        Links* mine = linksLocked(plane, false);
        Links* theirs = parent->linksLocked(plane, false);
        if (!mine || !theirs) return;
        auto p = std::find(mine->parents.begin(), mine->parents.end(), parent);
        // Returning before the releases matters: a detach of something not attached must not drop
        // references it doesn't hold.
        if (p == mine->parents.end()) return;
        mine->parents.erase(p);
        auto& children = theirs->children;
        // The search needs no check for failure, since attachToParent adds both ends under the
        // same lock.
        children.erase(std::find(children.begin(), children.end(), this));
    }
    // Released after the lock: either release may free an entry.
    parent->release();
    // Last, because this may free the entry itself and no member can be used afterwards.
    release();
}

bool IORegistryEntry::attachToChild(IORegistryEntry* child, const IORegistryPlane* plane) {
    return child && child->attachToParent(this, plane);
}

void IORegistryEntry::detachFromChild(IORegistryEntry* child, const IORegistryPlane* plane) {
    if (child) child->detachFromParent(this, plane);
}

void IORegistryEntry::detachAll(const IORegistryPlane* plane) {
    // Works from snapshots because each detach changes the live lists. The arrays' references also
    // keep the neighbours alive until the loops are done.
    OSArray* parents = copyParents(plane);
    OSArray* children = copyChildren(plane);
    for (unsigned int i = 0; parents && i < parents->getCount(); ++i)
        detachFromParent(static_cast<IORegistryEntry*>(parents->getObject(i)), plane);
    for (unsigned int i = 0; children && i < children->getCount(); ++i)
        detachFromChild(static_cast<IORegistryEntry*>(children->getObject(i)), plane);
    OSSafeReleaseNULL(parents);
    OSSafeReleaseNULL(children);
}

bool IORegistryEntry::inPlane(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> guard(registryLock());
    // A record stays behind after its last link is removed, so its presence proves nothing and the
    // lists are checked. A null plane asks about all planes.
    for (const Links& l : fLinks)
        if ((!plane || l.plane == plane) && (!l.parents.empty() || !l.children.empty()))
            return true;
    return false;
}

IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> guard(registryLock());
    const Links* l = linksLocked(plane);
    // The earliest attached parent still linked, not retained; copyParentEntry gives a pointer
    // that outlasts a detach.
    return l && !l->parents.empty() ? l->parents.front() : nullptr;
}

IORegistryEntry* IORegistryEntry::getChildEntry(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> guard(registryLock());
    const Links* l = linksLocked(plane);
    return l && !l->children.empty() ? l->children.front() : nullptr;
}

IORegistryEntry* IORegistryEntry::copyParentEntry(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> guard(registryLock());
    const Links* l = linksLocked(plane);
    if (!l || l->parents.empty()) return nullptr;
    // The link's reference keeps the parent alive only while the lock is held, so the caller's is
    // taken here.
    l->parents.front()->retain();
    return l->parents.front();
}

IORegistryEntry* IORegistryEntry::copyChildEntry(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> guard(registryLock());
    const Links* l = linksLocked(plane);
    if (!l || l->children.empty()) return nullptr;
    l->children.front()->retain();
    return l->children.front();
}

OSArray* IORegistryEntry::copyLinks(const IORegistryPlane* plane, bool parents) const {
    std::vector<IORegistryEntry*> snapshot;
    {
        std::lock_guard<std::mutex> guard(registryLock());
        if (const Links* l = linksLocked(plane)) snapshot = parents ? l->parents : l->children;
        // These references bridge the gap between leaving the lock and the array taking its own.
        // Building the array outside keeps the registry lock short.
        for (IORegistryEntry* e : snapshot) e->retain();
    }
    OSArray* array = OSArray::withCapacity(static_cast<unsigned int>(snapshot.size()));
    for (IORegistryEntry* e : snapshot) array->setObject(e);
    // The array now holds its own references, so the temporary ones go.
    releaseAll(snapshot);
    return array;
}

OSArray* IORegistryEntry::copyParents(const IORegistryPlane* plane) const {
    return copyLinks(plane, true);
}

OSArray* IORegistryEntry::copyChildren(const IORegistryPlane* plane) const {
    return copyLinks(plane, false);
}

namespace {
OSIterator* iteratorOver(OSArray* array) {
    // The iterator retains the array, so the release leaves it as the only owner.
    OSIterator* it = OSCollectionIterator::withCollection(array);
    array->release();
    return it;
}
}  // namespace

OSIterator* IORegistryEntry::getParentIterator(const IORegistryPlane* plane) const {
    // Walks a snapshot, so attaching or detaching during the walk doesn't disturb it. The caller
    // releases the iterator.
    return iteratorOver(copyParents(plane));
}

OSIterator* IORegistryEntry::getChildIterator(const IORegistryPlane* plane) const {
    return iteratorOver(copyChildren(plane));
}
