// An iterator over a sequence of objects (collections, registry snapshots).
#pragma once

#include <libkern/c++/OSObject.h>

class OSIterator : public OSObject {
    OSDeclareAbstractStructors(OSIterator)

public:
    // The next object (not retained for the caller), or null at the end or
    // when the iterator became invalid.
    virtual OSObject* getNextObject() = 0;
    virtual void reset() = 0;
    // False once the underlying collection changed; reset() revalidates.
    virtual bool isValid() = 0;
};
