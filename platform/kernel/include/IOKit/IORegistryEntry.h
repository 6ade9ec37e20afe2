// An entry of the I/O registry: a property table, a name, an ID that is never
// reused, and parent/child links in planes (the service plane is the one in
// use). Attaching retains both entries until they are detached again.
// Lookups hand back entries NOT retained for the caller (they stay valid
// while the caller's own link or reference keeps them), copy* calls and
// iterators retained ones.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSContainers.h>

#include <mutex>
#include <string>
#include <vector>

class OSIterator;

// A plane of the registry. Compare planes by pointer.
class IORegistryPlane {
public:
    constexpr explicit IORegistryPlane(const char* name) : fName(name) {}
    const char* getName() const { return fName; }

private:
    const char* fName;
};

extern const IORegistryPlane* const gIOServicePlane;

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry)

public:
    // dictionary (retained, not copied) becomes the property table; null
    // starts an empty one.
    virtual bool init(OSDictionary* dictionary = nullptr);

    // The root of the registry, or null before the kernel has booted.
    static IORegistryEntry* getRegistryRoot();

    // --- Properties (each call is atomic with respect to the others)
    bool setProperty(const char* key, OSObject* object);
    bool setProperty(const OSString* key, OSObject* object);
    bool setProperty(const char* key, const char* string);
    bool setProperty(const char* key, bool value);
    bool setProperty(const char* key, unsigned long long value, unsigned int numberOfBits);
    bool setProperty(const char* key, const void* bytes, unsigned int length);
    // Not retained for the caller: it stays valid only while nobody replaces
    // or removes the property. Use copyProperty across threads.
    OSObject* getProperty(const char* key) const;
    OSObject* getProperty(const OSString* key) const;
    OSObject* copyProperty(const char* key) const;
    void removeProperty(const char* key);
    // The live table, not retained; dictionaryWithProperties() copies it.
    OSDictionary* getPropertyTable() const { return fProperties; }
    OSDictionary* dictionaryWithProperties() const;
    // From user space; refused unless a class allows it.
    virtual IOReturn setProperties(OSObject* properties);

    // --- Name and identity
    // The name set by setName, else the class name.
    virtual const char* getName(const IORegistryPlane* plane = nullptr) const;
    virtual void setName(const char* name, const IORegistryPlane* plane = nullptr);
    uint64_t getRegistryEntryID() const { return fEntryID; }

    // --- Topology
    virtual bool attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    virtual void detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    bool attachToChild(IORegistryEntry* child, const IORegistryPlane* plane);
    void detachFromChild(IORegistryEntry* child, const IORegistryPlane* plane);
    void detachAll(const IORegistryPlane* plane);
    bool inPlane(const IORegistryPlane* plane = nullptr) const;

    // First parent / first child (children in attach order), not retained.
    IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const;
    IORegistryEntry* getChildEntry(const IORegistryPlane* plane) const;
    IORegistryEntry* copyParentEntry(const IORegistryPlane* plane) const;
    IORegistryEntry* copyChildEntry(const IORegistryPlane* plane) const;
    // Iterators over a snapshot taken now; retained for the caller.
    OSIterator* getParentIterator(const IORegistryPlane* plane) const;
    OSIterator* getChildIterator(const IORegistryPlane* plane) const;
    // Snapshots as arrays, retained for the caller.
    OSArray* copyParents(const IORegistryPlane* plane) const;
    OSArray* copyChildren(const IORegistryPlane* plane) const;

protected:
    void free() override;

private:
    struct Links {
        const IORegistryPlane* plane;
        std::vector<IORegistryEntry*> parents;
        std::vector<IORegistryEntry*> children;
    };
    Links* linksLocked(const IORegistryPlane* plane, bool create);
    const Links* linksLocked(const IORegistryPlane* plane) const;
    OSArray* copyLinks(const IORegistryPlane* plane, bool parents) const;
    bool setPropertyOwned(const char* key, OSObject* created);

    OSDictionary* fProperties = nullptr;
    mutable std::mutex fPropertyLock;
    std::string fName;
    const uint64_t fEntryID = nextEntryID();
    std::vector<Links> fLinks;  // guarded by the registry lock

    static uint64_t nextEntryID();
};
