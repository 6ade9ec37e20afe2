// One program's side of the simulated host's IOKit bridge: the names it
// holds, its notification ports, its matching notifications, its
// user-client connections and the FireWire devices it has open. Requests arrive one at a time on the program's
// connection thread; service events arrive on kernel threads. Every reply
// and async message leaves through the connection's queue, so nothing here
// waits for the program.
#pragma once

#include "BridgeNames.h"
#include "BridgeServices.h"
#include "ServiceEvents.h"
#include "SimHostProtocol.h"

#include <IOKit/IOUserClient.h>

#include <memory>
#include <mutex>
#include <string>

namespace platform::host {

class BridgeFaults;
class Connection;
struct NotificationObject;
struct PortObject;

class BridgeSession {
public:
    // services and faults are the bridge's, shared by every session.
    BridgeSession(std::weak_ptr<Connection> connection, BridgeServices& services, BridgeFaults& faults);
    ~BridgeSession();
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    // Answers one request of the program.
    void handle(const platform::simhost::Frame& request);
    // A service was first published or terminated. A view that the host
    // terminated while its kernel service goes on also closes the user
    // clients opened through it, as the service's end would.
    void serviceEvent(platform::kernel::ServiceEvent event, const std::shared_ptr<ServiceView>& view,
                      bool closeClients);
    // The program is gone: its user clients are told so (clientDied) and
    // everything it held is let go.
    void close();
    // One line for the host's "clients" command.
    std::string describe() const;

private:
    using Reader = platform::simhost::PayloadReader;
    using Writer = platform::simhost::PayloadWriter;

    IOReturn dispatch(const platform::simhost::Frame& request, Writer& reply,
                      std::shared_ptr<const platform::simhost::FrameFile>* file);
    IOReturn hello(Reader& in);
    IOReturn getMatchingServices(Reader& in, Writer& out);
    IOReturn addMatchingNotification(Reader& in, Writer& out);
    IOReturn iteratorNext(Reader& in, Writer& out);
    IOReturn objectRelease(Reader& in);
    IOReturn portCreate(Writer& out);
    IOReturn portDestroy(Reader& in);
    IOReturn serviceOpen(Reader& in, Writer& out);
    IOReturn serviceClose(Reader& in);
    IOReturn setNotificationPort(Reader& in);
    IOReturn callMethod(Reader& in, Writer& out);
    IOReturn mapMemory(Reader& in, Writer& out,
                       std::shared_ptr<const platform::simhost::FrameFile>* file);
    IOReturn objectRetain(Reader& in);
    // The FireWire device interface.
    IOReturn fireWireOpen(Reader& in, Writer& out);
    IOReturn fireWireClose(Reader& in);
    IOReturn fireWireRead(Reader& in, Writer& out);
    IOReturn fireWireWrite(Reader& in);

    // Gives the program a name for the object.
    IOReturn name(std::shared_ptr<BridgeObject> object, Writer& out);
    IOReturn lookupName(uint32_t name, std::shared_ptr<BridgeObject>* object) const;
    template <class T>
    IOReturn lookup(uint32_t name, std::shared_ptr<T>* object) const;
    // The request's one name, of a T, which the program no longer holds.
    template <class T>
    IOReturn takeName(Reader& in, std::shared_ptr<T>* object);
    // A live port of this program; name 0 is no port.
    IOReturn lookupPort(uint32_t name, ipc_port** port) const;
    void fire(NotificationObject& notification);

    const std::weak_ptr<Connection> m_Connection;
    BridgeServices& m_Services;
    BridgeFaults& m_Faults;
    task_t const m_Task;
    mutable std::mutex m_Lock;  // the names and everything behind them
    BridgeNames m_Names;
    bool m_Hello = false;
    bool m_Closed = false;
    // Destroyed ports: a user client may still hold one, so they stay
    // (refusing every delivery) until the program is gone.
    std::vector<std::shared_ptr<PortObject>> m_DeadPorts;
};

}  // namespace platform::host
