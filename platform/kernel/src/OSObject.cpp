/*
 * Provides the reference counting and the run-time class information that the other libkern
 * classes build on. Each OSMetaClass enters itself by name in one process-wide table when it is
 * constructed, and points to its superclass. Casts walk that chain of superclasses, while creation
 * by name looks in the table and calls the class's allocator. An object lives until its last
 * release(), which calls free() and so deletes it.
 */
#include <libkern/c++/OSObject.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// The lock covers byName, which can be read while further metaclasses are being registered.
struct ClassTable {
    std::mutex lock;
    std::map<std::string, const OSMetaClass*> byName;
};

// Never destroyed: metaclasses register from static constructors in any
// order, and lookups may run while the process exits.
ClassTable& classTable() {
    static ClassTable* table = new ClassTable;
    return *table;
}

}  // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass,
                         AllocFunction alloc)
    : fClassName(className), fSuperClass(superClass), fAlloc(alloc) {
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // emplace keeps the first entry, so a second class of the same name is reported but is not
    // found by name.
    if (!table.byName.emplace(className, this).second)
        std::fprintf(stderr, "OSMetaClass: class %s is defined twice\n", className);
}

// A class registered without an allocator cannot be created this way and gives null.
OSObject* OSMetaClass::alloc() const { return fAlloc ? fAlloc() : nullptr; }

// A class counts as inheriting from itself. A null argument matches nothing, since the walk ends
// before comparing the null superclass of the root.
bool OSMetaClass::inheritsFrom(const OSMetaClass* other) const {
    for (const OSMetaClass* m = this; m; m = m->fSuperClass)
        if (m == other) return true;
    return false;
}

bool OSMetaClass::inheritsFrom(const char* className) const {
    if (!className) return false;
    for (const OSMetaClass* m = this; m; m = m->fSuperClass)
        if (std::strcmp(m->fClassName, className) == 0) return true;
    return false;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* className) {
    if (!className) return nullptr;
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.byName.find(className);
    return it == table.byName.end() ? nullptr : it->second;
}

OSObject* OSMetaClass::allocClassWithName(const char* className) {
    // The table lock is already released when the allocator runs, so a constructor may itself look
    // up classes. The new object has not had any init called.
    const OSMetaClass* meta = getMetaClassWithName(className);
    return meta ? meta->alloc() : nullptr;
}

// OSObject is the root, so its metaclass has no superclass.
const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, []() -> OSObject* {
    return new OSObject;
});
const OSMetaClass* const OSObject::metaClass = &OSObject::gMetaClass;

const OSMetaClass* OSObject::getMetaClass() const { return &gMetaClass; }

OSObject::OSObject() = default;
OSObject::~OSObject() = default;

bool OSObject::init() { return true; }

// Relaxed order is enough, because whoever calls this already holds a reference and nothing is
// published by the increment.
void OSObject::retain() const { fRetainCount.fetch_add(1, std::memory_order_relaxed); }

void OSObject::release() const {
    // The ordering makes writes done by other threads before their releases visible to the thread
    // that goes on to free the object. Exactly one caller can see the value go from 1 to 0, so
    // free() is called once.
    int before = fRetainCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        const_cast<OSObject*>(this)->free();
    } else if (before <= 0) {
        // An over-release is a fault in the caller; continuing would free twice.
        std::fprintf(stderr, "OSObject: over-release of a %s\n", getMetaClass()->getClassName());
        std::abort();
    }
}

// A snapshot that other threads may change at once, so it should not decide whether an object can
// be freed.
int OSObject::getRetainCount() const { return fRetainCount.load(std::memory_order_relaxed); }

// The default is identity; classes that hold a value override it.
bool OSObject::isEqualTo(const OSObject* other) const { return other == this; }

// Returns the same object without adding a reference, or null if its class does not descend from
// the one asked for.
OSObject* OSObject::metaCast(const OSMetaClass* toMeta) const {
    return getMetaClass()->inheritsFrom(toMeta) ? const_cast<OSObject*>(this) : nullptr;
}

OSObject* OSObject::metaCast(const char* className) const {
    return getMetaClass()->inheritsFrom(className) ? const_cast<OSObject*>(this) : nullptr;
}

void OSObject::free() { delete this; }
