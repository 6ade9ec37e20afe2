/*
 * Maps kernel services to the views programs are shown, in a table guarded by m_Lock. matching()
 * and published() make a service's entry on first sight, with one view unless its class is held
 * back; publish() and terminate() add or drop single views, and terminated() drops the whole
 * entry. Entries and views each hold their own reference on the service. Registry queries and
 * table matching run before the lock is taken.
 */
#include "BridgeServices.h"

#include <libkern/c++/OSContainers.h>

namespace platform::host {

BridgeServices::BridgeServices(std::vector<std::string> heldBack) {
    for (const auto& name : heldBack) m_HeldBack.push_back(IOService::serviceMatching(name.c_str()));
}

BridgeServices::~BridgeServices() {
    // Views still held elsewhere stay usable, as each has a reference of its own.
    for (auto& [service, entry] : m_Entries) service->release();
    for (OSDictionary* table : m_HeldBack) table->release();
}

std::vector<IOService*> BridgeServices::registered(OSDictionary* table) {
    std::vector<IOService*> out;
    OSIterator* services = IOService::getMatchingServices(table);
    while (OSObject* o = services->getNextObject())
        if (IOService* s = OSDynamicCast(IOService, o)) {
            // The iterator is released below, so each service needs a reference that lasts until
            // the caller releases it.
            s->retain();
            out.push_back(s);
        }
    services->release();
    return out;
}

// Matching may call into a family: it runs before the lock is taken.
bool BridgeServices::heldBack(IOService* service) {
    for (OSDictionary* table : m_HeldBack)
        if (service->passiveMatch(table)) return true;
    return false;
}

BridgeServices::Entry* BridgeServices::entryOf(IOService* service) {
    auto it = m_Entries.find(service);
    if (it != m_Entries.end()) return &it->second;
    // The service may have been terminated between the registry query and the lock. An entry made
    // now could outlast the terminated() call meant to remove it.
    if (service->isInactive()) return nullptr;
    service->retain();
    return &(m_Entries[service] = Entry{service, {}});
}

std::vector<std::shared_ptr<ServiceView>> BridgeServices::matching(OSDictionary* table) {
    std::vector<std::shared_ptr<ServiceView>> out;
    for (IOService* service : registered(table)) {
        const bool back = heldBack(service);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // Must be read before entryOf(), which inserts the entry. A known service without
            // views, held back or emptied by terminate(), must not get a default view again.
            const bool seen = m_Entries.count(service) != 0;
            if (Entry* entry = entryOf(service)) {
                if (!seen && !back) entry->views.push_back(std::make_shared<ServiceView>(service));
                out.insert(out.end(), entry->views.begin(), entry->views.end());
            }
        }
        service->release();
    }
    return out;
}

std::shared_ptr<ServiceView> BridgeServices::published(IOService* service) {
    const bool back = heldBack(service);
    std::lock_guard<std::mutex> lock(m_Lock);
    const bool seen = m_Entries.count(service) != 0;
    Entry* entry = entryOf(service);
    if (!entry) return nullptr;
    if (!seen && !back) entry->views.push_back(std::make_shared<ServiceView>(service));
    return entry->views.empty() ? nullptr : entry->views.front();
}

std::vector<std::shared_ptr<ServiceView>> BridgeServices::terminated(IOService* service) {
    std::vector<std::shared_ptr<ServiceView>> views;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Entries.find(service);
        if (it == m_Entries.end()) return views;
        views.swap(it->second.views);
        m_Entries.erase(it);
    }
    for (auto& view : views) view->terminated = true;
    // Gives up the entry's reference only; the views returned keep theirs.
    service->release();
    return views;
}

std::vector<IOService*> BridgeServices::registered(const std::string& className) {
    OSDictionary* table = IOService::serviceMatching(className.c_str());
    std::vector<IOService*> services = registered(table);
    table->release();
    return services;
}

std::shared_ptr<ServiceView> BridgeServices::publish(const std::string& className, std::string* error) {
    std::vector<IOService*> services = registered(className);
    std::shared_ptr<ServiceView> view;
    if (!services.empty()) {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (Entry* entry = entryOf(services.front())) {
            view = std::make_shared<ServiceView>(services.front());
            entry->views.push_back(view);
        }
    }
    // The new view has retained its service by now, so the references from registered() can go.
    for (IOService* s : services) s->release();
    if (!view) *error = "no registered service of class " + className;
    return view;
}

std::shared_ptr<ServiceView> BridgeServices::terminate(const std::string& className, std::string* error) {
    std::vector<IOService*> services = registered(className);
    std::shared_ptr<ServiceView> view;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (auto it = services.rbegin(); it != services.rend() && !view; ++it) {
            auto entry = m_Entries.find(*it);
            if (entry == m_Entries.end() || entry->second.views.empty()) continue;
            view = entry->second.views.back();
            // The entry stays even when its last view goes, so that matching() still counts the
            // service as seen and makes no fresh view for it.
            entry->second.views.pop_back();
        }
    }
    for (IOService* s : services) s->release();
    if (view)
        view->terminated = true;
    else
        *error = "no published service of class " + className;
    return view;
}

}  // namespace platform::host
