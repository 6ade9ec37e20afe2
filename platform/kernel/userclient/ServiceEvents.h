// Tells listeners when a service is first published (its registration's
// matching has run) and when it is terminated (it has just become
// inactive). The simulated host's bridge turns these into the IOKit
// matching notifications of user programs.
#pragma once

class IOService;

namespace platform {
namespace kernel {

enum class ServiceEvent { FirstPublished, Terminated };

class ServiceEventListener {
public:
    // On the thread that publishes or terminates the service, which may
    // hold driver locks: queue and return, never block. Must not add or
    // remove listeners.
    virtual void serviceEvent(ServiceEvent event, IOService* service) = 0;

protected:
    ~ServiceEventListener() = default;
};

void addServiceEventListener(ServiceEventListener* listener);
// Returns once no call to the listener is in progress.
void removeServiceEventListener(ServiceEventListener* listener);

}  // namespace kernel
}  // namespace platform
