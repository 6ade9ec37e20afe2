// A collection of objects by string key, in insertion order. Replacing the
// object of a key keeps the key's place.
#pragma once

#include <libkern/c++/OSCollection.h>
#include <libkern/c++/OSString.h>

#include <utility>
#include <vector>

class OSDictionary : public OSCollection {
    OSDeclareDefaultStructors(OSDictionary)

public:
    static OSDictionary* withCapacity(unsigned int capacity);
    static OSDictionary* withDictionary(const OSDictionary* dictionary, unsigned int capacity = 0);
    virtual bool initWithCapacity(unsigned int capacity);

    unsigned int getCount() const override { return static_cast<unsigned int>(fEntries.size()); }

    // False for a null key or object.
    bool setObject(const OSString* key, const OSObject* object);
    bool setObject(const char* key, const OSObject* object);
    // Not retained for the caller; null when absent.
    OSObject* getObject(const OSString* key) const;
    OSObject* getObject(const char* key) const;
    void removeObject(const OSString* key);
    void removeObject(const char* key);
    // Sets every entry of other here (replacing equal keys).
    bool merge(const OSDictionary* other);

    // The key at position index in insertion order, or null.
    const OSString* getKey(unsigned int index) const;

    void flushCollection() override;
    OSCollection* copyCollection() const override;
    OSObject* iteratorObjectAt(unsigned int index) const override;

    bool isEqualTo(const OSObject* other) const override;
    virtual bool isEqualTo(const OSDictionary* other) const;

protected:
    void free() override;

private:
    using Entry = std::pair<const OSString*, OSObject*>;
    std::vector<Entry>::const_iterator find(const char* key) const;
    std::vector<Entry> fEntries;
};
