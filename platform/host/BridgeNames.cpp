/*
 * Keeps a table from names to shared objects with a count of rights, and an index from an object's
 * identity back to its name, so that give() can find a known object again. The two maps must
 * change together, as they do in give(), erase() and removeAll(). Nothing here locks, so callers
 * must serialise access.
 */
#include "BridgeNames.h"

#include "SimHostProtocol.h"

namespace platform::host {

bool BridgeNames::setFirst(uint32_t first) {
    // The last name, first + kNamesPerLink - 1, must not pass UINT32_MAX: a link of 16 names could
    // start at UINT32_MAX - 15 at the latest.
    if (m_Used || first == 0 || first > UINT32_MAX - simhost::kNamesPerLink + 1) return false;
    m_Next = first;
    m_Last = first + (simhost::kNamesPerLink - 1);
    return true;
}

uint32_t BridgeNames::give(std::shared_ptr<BridgeObject> object) {
    if (const void* id = object->identity()) {
        auto known = m_ByIdentity.find(id);
        if (known != m_ByIdentity.end()) {
            m_Entries[known->second].rights += 1;
            return known->second;
        }
    }
    m_Used = true;
    if (m_Next == 0 || m_Next > m_Last) return 0;
    const uint32_t name = m_Next;
    // 0 marks the range as used up, and give() tests for it first.
    m_Next = name == m_Last ? 0 : name + 1;
    // Must precede the next line, which moves object away.
    if (const void* id = object->identity()) m_ByIdentity[id] = name;
    m_Entries[name] = {std::move(object), 1};
    return name;
}

std::shared_ptr<BridgeObject> BridgeNames::find(uint32_t name) const {
    auto it = m_Entries.find(name);
    return it == m_Entries.end() ? nullptr : it->second.object;
}

std::shared_ptr<BridgeObject> BridgeNames::erase(std::map<uint32_t, Entry>::iterator it) {
    std::shared_ptr<BridgeObject> object = std::move(it->second.object);
    if (const void* id = object->identity()) m_ByIdentity.erase(id);
    m_Entries.erase(it);
    return object;
}

bool BridgeNames::retain(uint32_t name) {
    auto it = m_Entries.find(name);
    if (it == m_Entries.end() || it->second.rights == UINT32_MAX) return false;
    it->second.rights += 1;
    return true;
}

std::shared_ptr<BridgeObject> BridgeNames::release(uint32_t name, bool* known) {
    auto it = m_Entries.find(name);
    *known = it != m_Entries.end();
    // The count drops only for a known name: from 2 to 1 returns null, from 1 to 0 erases.
    if (!*known || --it->second.rights > 0) return nullptr;
    return erase(it);
}

std::shared_ptr<BridgeObject> BridgeNames::remove(uint32_t name) {
    auto it = m_Entries.find(name);
    return it == m_Entries.end() ? nullptr : erase(it);
}

std::vector<std::shared_ptr<BridgeObject>> BridgeNames::removeAll() {
    std::vector<std::shared_ptr<BridgeObject>> out;
    for (auto& [name, entry] : m_Entries) out.push_back(std::move(entry.object));
    m_Entries.clear();
    m_ByIdentity.clear();
    return out;
}

}  // namespace platform::host
