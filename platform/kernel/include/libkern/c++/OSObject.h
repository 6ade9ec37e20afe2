// The root of the kernel's reference-counted objects. An object starts with a
// retain count of 1; the release that brings the count to 0 calls free(),
// whose base form deletes the object. Subclasses release what they hold in
// free() and then call their superclass's free().
#pragma once

#include <libkern/c++/OSMetaClass.h>

#include <atomic>

class OSObject;
typedef OSObject OSMetaClassBase;

class OSObject {
public:
    static const OSMetaClass gMetaClass;
    static const OSMetaClass* const metaClass;
    virtual const OSMetaClass* getMetaClass() const;

    OSObject();
    OSObject(const OSObject&) = delete;
    OSObject& operator=(const OSObject&) = delete;

    virtual bool init();

    virtual void retain() const;
    virtual void release() const;
    virtual int getRetainCount() const;

    // Equality for collections and matching: identity here, values in the
    // value classes (OSString, OSNumber, OSData, OSBoolean, collections).
    virtual bool isEqualTo(const OSObject* other) const;

    // This object when its class is, or derives from, the given one; else null.
    OSObject* metaCast(const OSMetaClass* toMeta) const;
    OSObject* metaCast(const char* className) const;

protected:
    virtual ~OSObject();
    virtual void free();

private:
    mutable std::atomic<int> fRetainCount{1};
};

#define OSSafeReleaseNULL(object)   \
    do {                            \
        if (object) {               \
            (object)->release();    \
            (object) = nullptr;     \
        }                           \
    } while (0)
