// The simulated host's IOKit bridge: serves the IOKit frames of every
// program on the socket, one BridgeSession per connection, and passes the
// kernel's service events on to the sessions' matching notifications.
#pragma once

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
    IOKitBridge();
    ~IOKitBridge();
    IOKitBridge(const IOKitBridge&) = delete;
    IOKitBridge& operator=(const IOKitBridge&) = delete;

    // Handles the IOKit frame kinds on server.
    void attach(SimHostServer& server);

    // The programs and what they hold, a line each (the "clients" command).
    std::string clientsText() const;
    // The published services, a line each (the "services" command).
    static std::string servicesText();

private:
    void handle(const std::shared_ptr<Connection>& connection, const platform::simhost::Frame& frame);
    std::shared_ptr<BridgeSession> sessionFor(const std::shared_ptr<Connection>& connection);
    void endSession(uint64_t connectionId);
    void serviceEvent(platform::kernel::ServiceEvent event, IOService* service) override;

    mutable std::mutex m_Lock;
    std::map<uint64_t, std::shared_ptr<BridgeSession>> m_Sessions;
};

}  // namespace platform::host
