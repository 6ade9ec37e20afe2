// The services as user programs see them. Each registered kernel service
// shows as one published view of it, as on a Mac, until it is terminated.
// For tests, the host can also hold the services of a class back at start,
// publish a further view of a service (a second service backed by the same
// driver instance, as the driver itself runs only one) and terminate a view
// while the kernel service goes on: programs then see services of that
// class published and terminated at run time.
#pragma once

#include <IOKit/IOService.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::host {

struct ServiceView {
    explicit ServiceView(IOService* s) : service(s) { s->retain(); }
    ~ServiceView() { service->release(); }
    ServiceView(const ServiceView&) = delete;
    ServiceView& operator=(const ServiceView&) = delete;

    IOService* const service;
    // Set once; a terminated view is never published again.
    std::atomic<bool> terminated{false};
};

class BridgeServices {
public:
    // Services of these classes (or subclasses) get no view of their own.
    explicit BridgeServices(std::vector<std::string> heldBack = {});
    ~BridgeServices();
    BridgeServices(const BridgeServices&) = delete;
    BridgeServices& operator=(const BridgeServices&) = delete;

    // The live views of the registered services that match the table, in
    // registration order, each service's views in publication order.
    std::vector<std::shared_ptr<ServiceView>> matching(OSDictionary* table);
    // The kernel published the service: its first view, or null when held back.
    std::shared_ptr<ServiceView> published(IOService* service);
    // The kernel terminated the service: its views, now terminated.
    std::vector<std::shared_ptr<ServiceView>> terminated(IOService* service);

    // A further view of the first registered service of the class.
    std::shared_ptr<ServiceView> publish(const std::string& className, std::string* error);
    // Terminates the newest live view of a service of the class.
    std::shared_ptr<ServiceView> terminate(const std::string& className, std::string* error);

private:
    struct Entry {
        IOService* service;  // retained while it has an entry
        std::vector<std::shared_ptr<ServiceView>> views;
    };
    // The service's entry, made with its default view on first sight; null
    // for a service that is already inactive. The lock is held.
    Entry* entryOf(IOService* service);
    bool heldBack(IOService* service);
    // The registered services that match, each retained for the caller.
    static std::vector<IOService*> registered(OSDictionary* table);
    static std::vector<IOService*> registered(const std::string& className);

    std::vector<OSDictionary*> m_HeldBack;
    std::mutex m_Lock;
    std::map<IOService*, Entry> m_Entries;
};

}  // namespace platform::host
