/*
 * Keeps one process-wide list of listeners and passes service events to them. The two detail
 * functions differ only in the event they send; both go through note, which calls the listeners
 * one after another on the caller's thread.
 */
#include "ServiceEvents.h"

#include "Runtime.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace platform {
namespace kernel {
namespace {

// Calls hold the lock shared, so that a removal waits for them.
struct Listeners {
    std::shared_mutex lock;
    std::vector<ServiceEventListener*> list;
};

Listeners& listeners() {
    static Listeners* l = new Listeners;
    return *l;
}

}  // namespace

void addServiceEventListener(ServiceEventListener* listener) {
    std::unique_lock<std::shared_mutex> guard(listeners().lock);
    listeners().list.push_back(listener);
}

void removeServiceEventListener(ServiceEventListener* listener) {
    std::unique_lock<std::shared_mutex> guard(listeners().lock);
    auto& list = listeners().list;
    // Drops every entry of a listener added twice, and does nothing for an unknown one.
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
}

namespace detail {
namespace {

void note(ServiceEvent event, IOService* service) {
    // A listener that added or removed one from its callback would wait forever for this lock,
    // held by its own thread.
    std::shared_lock<std::shared_mutex> guard(listeners().lock);
    for (ServiceEventListener* listener : listeners().list) listener->serviceEvent(event, service);
}

}  // namespace

void noteServiceFirstPublished(IOService* service) { note(ServiceEvent::FirstPublished, service); }

void noteServiceTerminated(IOService* service) { note(ServiceEvent::Terminated, service); }

}  // namespace detail
}  // namespace kernel
}  // namespace platform
