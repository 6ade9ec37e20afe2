// An unordered collection of distinct objects (by identity); iteration
// follows insertion order.
#pragma once

#include <libkern/c++/OSCollection.h>

#include <vector>

class OSArray;

class OSSet : public OSCollection {
    OSDeclareDefaultStructors(OSSet)

public:
    static OSSet* withCapacity(unsigned int capacity);
    virtual bool initWithCapacity(unsigned int capacity);

    unsigned int getCount() const override { return static_cast<unsigned int>(fItems.size()); }

    // True when the object was added or was already a member.
    bool setObject(const OSObject* object);
    bool merge(const OSArray* array);
    bool merge(const OSSet* set);
    void removeObject(const OSObject* object);
    bool containsObject(const OSObject* object) const;
    bool member(const OSObject* object) const { return containsObject(object); }
    OSObject* getAnyObject() const;

    void flushCollection() override;
    OSCollection* copyCollection() const override;
    OSObject* iteratorObjectAt(unsigned int index) const override;

    bool isEqualTo(const OSObject* other) const override;
    virtual bool isEqualTo(const OSSet* other) const;

protected:
    void free() override;

private:
    std::vector<OSObject*> fItems;
};
