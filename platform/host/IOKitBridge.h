// The simulated host's IOKit bridge: serves the IOKit frames of every
// program on the socket, one BridgeSession per connection, and passes the
// kernel's service events on to the sessions' matching notifications. It
// keeps the services as programs see them (BridgeServices) and the fault
// plan of user-client calls (BridgeFaults) for every session.
#pragma once

#include "BridgeFaults.h"
#include "BridgeServices.h"
#include "BridgeSession.h"
#include "ServiceEvents.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform::host {

class Connection;
class SimHostServer;

class IOKitBridge : private platform::kernel::ServiceEventListener {
public:
    // Services of the held-back classes are not published to programs until
    // the "service publish" command.
    explicit IOKitBridge(std::vector<std::string> heldBack = {});
    ~IOKitBridge();
    IOKitBridge(const IOKitBridge&) = delete;
    IOKitBridge& operator=(const IOKitBridge&) = delete;

    // Handles the IOKit frame kinds on server.
    void attach(SimHostServer& server);

    // The programs and what they hold, a line each (the "clients" command).
    std::string clientsText() const;
    // The published services, a line each (the "services" command).
    static std::string servicesText();

    // "service publish CLASS": a further published service of the class,
    // backed by its first registered one; "service terminate CLASS": the
    // newest published service of the class is terminated for programs.
    CommandResult serviceCommand(const std::vector<std::string>& words);
    static const char* serviceUsage();
    // "fault ...": see BridgeFaults.
    CommandResult faultCommand(const std::vector<std::string>& words) { return m_Faults.command(words); }

private:
    void handle(const std::shared_ptr<Connection>& connection, const platform::simhost::Frame& frame);
    std::shared_ptr<BridgeSession> sessionFor(const std::shared_ptr<Connection>& connection);
    void endSession(uint64_t connectionId);
    void serviceEvent(platform::kernel::ServiceEvent event, IOService* service) override;
    void tellSessions(platform::kernel::ServiceEvent event, const std::shared_ptr<ServiceView>& view,
                      bool closeClients);

    BridgeServices m_Services;
    BridgeFaults m_Faults;
    mutable std::mutex m_Lock;
    std::map<uint64_t, std::shared_ptr<BridgeSession>> m_Sessions;
};

}  // namespace platform::host
