/*
 * Keeps the process-wide list of driver personalities that matching draws on. Personalities come
 * from a driver's property list or straight from an array, are copied into the list under one
 * lock, and each addition is followed by a new matching run. Readers get an array of their own.
 */
#include <platform/kernel/Catalogue.h>

#include <IOKit/IOKitKeys.h>
#include <libkern/c++/OSContainers.h>
#include <platform/kernel/PropertyList.h>

#include "Runtime.h"

#include <mutex>

namespace platform {
namespace kernel {
namespace {

struct CatalogueState {
    std::mutex lock;
    OSArray* personalities = nullptr;
};

CatalogueState& state() {
    // Allocated once and never deleted, so the state stays usable while other static objects are
    // destroyed at exit.
    static CatalogueState* s = new CatalogueState;
    return *s;
}

void setDefault(OSDictionary* personality, const char* key, OSObject* value) {
    // Fills gaps only: a key the personality already has wins, and a null value is ignored.
    if (value && !personality->getObject(key)) personality->setObject(key, value);
}

}  // namespace

bool Catalogue::addDriver(const std::string& plistPath, std::string* error) {
    OSObject* top = PropertyList::parseFile(plistPath, error);
    OSDictionary* info = OSDynamicCast(OSDictionary, top);
    OSDictionary* table =
        info ? OSDynamicCast(OSDictionary, info->getObject(kIOKitPersonalitiesKey)) : nullptr;
    if (!table) {
        // The message is written only if parsing gave an object. Otherwise the error string, which
        // parseFile was also given, is left as it is.
        if (error && top) *error = plistPath + ": no " kIOKitPersonalitiesKey " dictionary";
        OSSafeReleaseNULL(top);
        return false;
    }
    OSArray* personalities = OSArray::withCapacity(table->getCount());
    for (unsigned int i = 0; i < table->getCount(); ++i) {
        const OSString* name = table->getKey(i);
        OSDictionary* p = OSDynamicCast(OSDictionary, table->getObject(name));
        // Entries that are not dictionaries are skipped and don't fail the driver.
        if (!p) continue;
        setDefault(p, kIOPersonalityNameKey, const_cast<OSString*>(name));
        setDefault(p, kCFBundleIdentifierKey, info->getObject(kCFBundleIdentifierKey));
        personalities->setObject(p);
    }
    addPersonalities(personalities);
    personalities->release();
    top->release();
    return true;
}

void Catalogue::addPersonalities(const OSArray* personalities) {
    if (!personalities) return;
    {
        CatalogueState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.personalities) s.personalities = OSArray::withCapacity(8);
        for (unsigned int i = 0; i < personalities->getCount(); ++i) {
            const OSDictionary* p = OSDynamicCast(OSDictionary, personalities->getObject(i));
            if (!p) continue;
            // The list gets its own copy, so later changes to the caller's dictionary don't reach
            // it. The array retains the copy, and the release drops the creating reference.
            OSCollection* copy = p->copyCollection();
            s.personalities->setObject(copy);
            copy->release();
        }
    }
    // Called after the guard's scope ends, because the mutex is not recursive and
    // copyPersonalities takes it too.
    detail::rematchAll();
}

OSArray* Catalogue::copyPersonalities() {
    CatalogueState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The caller owns the result, which is an empty array when nothing was added. The array is new
    // but shares its dictionaries with the list.
    return s.personalities ? OSArray::withArray(s.personalities) : OSArray::withCapacity(1);
}

void Catalogue::reset() {
    OSArray* gone;
    {
        CatalogueState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        // Only the pointer is taken under the lock; the release, which may free many objects,
        // happens outside.
        gone = s.personalities;
        s.personalities = nullptr;
    }
    OSSafeReleaseNULL(gone);
}

}  // namespace kernel
}  // namespace platform
