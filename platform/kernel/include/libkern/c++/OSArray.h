// An ordered collection of objects.
#pragma once

#include <libkern/c++/OSCollection.h>

#include <vector>

class OSArray : public OSCollection {
    OSDeclareDefaultStructors(OSArray)

public:
    static OSArray* withCapacity(unsigned int capacity);
    static OSArray* withArray(const OSArray* array, unsigned int capacity = 0);
    virtual bool initWithCapacity(unsigned int capacity);

    unsigned int getCount() const override { return static_cast<unsigned int>(fItems.size()); }

    // Appends; false for a null object.
    bool setObject(const OSObject* object);
    // Inserts before index (index == getCount() appends); false past the end.
    bool setObject(unsigned int index, const OSObject* object);
    bool merge(const OSArray* other);
    void replaceObject(unsigned int index, const OSObject* object);
    void removeObject(unsigned int index);

    // Not retained for the caller; null past the end.
    OSObject* getObject(unsigned int index) const;
    OSObject* getLastObject() const;
    // The first index >= start holding object, or -1 (as unsigned).
    unsigned int getNextIndexOfObject(const OSObject* object, unsigned int start) const;

    void flushCollection() override;
    OSCollection* copyCollection() const override;
    OSObject* iteratorObjectAt(unsigned int index) const override { return getObject(index); }

    bool isEqualTo(const OSObject* other) const override;
    virtual bool isEqualTo(const OSArray* other) const;

protected:
    void free() override;

private:
    std::vector<OSObject*> fItems;
};
