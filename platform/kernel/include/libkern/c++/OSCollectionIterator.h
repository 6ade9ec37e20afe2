// Iterates a collection in its order (dictionary: its keys). Holds a
// reference on the collection; a change to the collection invalidates it.
#pragma once

#include <libkern/c++/OSCollection.h>
#include <libkern/c++/OSIterator.h>

class OSCollectionIterator : public OSIterator {
    OSDeclareDefaultStructors(OSCollectionIterator)

public:
    static OSCollectionIterator* withCollection(const OSCollection* collection);
    virtual bool initWithCollection(const OSCollection* collection);

    OSObject* getNextObject() override;
    void reset() override;
    bool isValid() override;

protected:
    void free() override;

private:
    const OSCollection* fCollection = nullptr;
    unsigned int fIndex = 0;
    unsigned int fStamp = 0;
};
