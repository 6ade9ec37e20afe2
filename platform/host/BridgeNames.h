// The names one program holds on the simulated host's bridge: services,
// iterators, matching notifications, user-client connections and ports,
// as mach port names are held on a Mac. A kernel object keeps one name
// while the program holds it (every hand-out adds a right, every release
// takes one), and names are never reused on the link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace platform::host {

// What a name stands for; the kinds are the subclasses below.
struct BridgeObject {
    virtual ~BridgeObject() = default;
    // The object that gives the name its identity (a kernel object, or a
    // service as programs see it), or null when every hand-out is a new name.
    virtual const void* identity() const { return nullptr; }
};

class BridgeNames {
public:
    // The link's range of names starts here; only before the first name.
    bool setFirst(uint32_t first);

    // A name for object: its existing one (one more right) when its
    // identity already has a name, else a new one. 0 when the range is used up.
    uint32_t give(std::shared_ptr<BridgeObject> object);
    std::shared_ptr<BridgeObject> find(uint32_t name) const;
    template <class T>
    std::shared_ptr<T> findAs(uint32_t name) const {
        return std::dynamic_pointer_cast<T>(find(name));
    }
    // Adds one right to a name; false for an unknown name, or one whose
    // rights cannot grow.
    bool retain(uint32_t name);
    // Takes one right; the object is handed back when its last one went,
    // so that the caller lets go of it outside its own locks.
    std::shared_ptr<BridgeObject> release(uint32_t name, bool* known);
    // Forgets the name whatever its rights.
    std::shared_ptr<BridgeObject> remove(uint32_t name);
    std::vector<std::shared_ptr<BridgeObject>> removeAll();

    template <class T>
    std::vector<std::shared_ptr<T>> all() const {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& [name, entry] : m_Entries)
            if (auto t = std::dynamic_pointer_cast<T>(entry.object)) out.push_back(t);
        return out;
    }
    size_t size() const { return m_Entries.size(); }

private:
    struct Entry {
        std::shared_ptr<BridgeObject> object;
        uint32_t rights;
    };
    std::shared_ptr<BridgeObject> erase(std::map<uint32_t, Entry>::iterator it);

    uint32_t m_Next = 1;
    uint32_t m_Last = 1 + (1u << 24) - 1;
    bool m_Used = false;
    std::map<uint32_t, Entry> m_Entries;
    std::map<const void*, uint32_t> m_ByIdentity;
};

}  // namespace platform::host
