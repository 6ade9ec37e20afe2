// Collections retain what they hold and release it when it leaves them.
// They are not locked: whoever shares one between threads serialises it.
#pragma once

#include <libkern/c++/OSObject.h>

class OSCollection : public OSObject {
    OSDeclareAbstractStructors(OSCollection)

public:
    virtual unsigned int getCount() const = 0;
    virtual void flushCollection() = 0;

    // A copy whose nested collections are copied too; other members are
    // shared (they are immutable values or objects in their own right).
    virtual OSCollection* copyCollection() const = 0;

    // Iteration protocol of OSCollectionIterator: the member at position
    // index in iteration order (a dictionary yields its keys), or null past
    // the end. The stamp changes whenever the collection changes.
    virtual OSObject* iteratorObjectAt(unsigned int index) const = 0;
    unsigned int updateStamp() const { return fUpdateStamp; }

protected:
    void haveUpdated() { ++fUpdateStamp; }

private:
    unsigned int fUpdateStamp = 0;
};
