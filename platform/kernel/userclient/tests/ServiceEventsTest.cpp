// Service events: first publication and termination, once each, to every
// listener until it is removed.
#include <IOKit/IOService.h>

#include "KernelTestSupport.h"
#include "ServiceEvents.h"

#include <atomic>

namespace {

using platform::kernel::ServiceEvent;

// Listens from its construction to its end; other services are ignored.
struct Recorder : platform::kernel::ServiceEventListener {
    // The members are set before this body runs, so an event that arrives on another thread as
    // soon as the listener is added finds watched and journal ready.
    explicit Recorder(const IOService* service) : watched(service) {
        platform::kernel::addServiceEventListener(this);
    }
    // Runs before the members are destroyed, so the journal still exists until the listener is
    // out.
    ~Recorder() { platform::kernel::removeServiceEventListener(this); }
    // Compared by address only and never dereferenced, so the tests may release the service while
    // the recorder is still listening.
    const IOService* const watched;
    ktest::Journal journal;
    void serviceEvent(ServiceEvent event, IOService* service) override {
        // The kernel's own services raise events too; without this filter they would end up in the
        // exact lists that the tests compare.
        if (service == watched)
            journal.add(event == ServiceEvent::FirstPublished ? "published" : "terminated");
    }
};

class ServiceEvents : public ktest::BootedKernel {};

// The caller owns the returned reference and must release it. The check is an EXPECT because
// gtest's ASSERT macros only work in functions that return void.
IOService* newService() {
    IOService* s = new IOService;
    EXPECT_TRUE(s->init());
    return s;
}

TEST_F(ServiceEvents, PublicationAndTerminationAreToldOnce) {
    IOService* service = newService();
    Recorder recorder(service);
    service->registerService(kIOServiceSynchronous);
    // The second registration and the second termination must add nothing, so the journal holds
    // two entries after four calls.
    service->registerService(kIOServiceSynchronous);
    service->terminate(kIOServiceSynchronous);
    service->terminate(kIOServiceSynchronous);
    EXPECT_EQ(recorder.journal.entries(), (std::vector<std::string>{"published", "terminated"}));
    service->release();
}

TEST_F(ServiceEvents, ClientsTerminatedWithTheirProviderAreToldToo) {
    IOService* p = newService();
    IOService* c = newService();
    Recorder provider(p), client(c);
    ASSERT_TRUE(c->attach(p));
    p->registerService(kIOServiceSynchronous);
    c->registerService(kIOServiceSynchronous);
    // Only the provider is terminated here. The client's entry can come only from termination
    // spreading along the attachment made above, and the synchronous option has it recorded before
    // the journals are read.
    p->terminate(kIOServiceSynchronous);
    EXPECT_EQ(provider.journal.entries(), (std::vector<std::string>{"published", "terminated"}));
    EXPECT_EQ(client.journal.entries(), (std::vector<std::string>{"published", "terminated"}));
    c->release();
    p->release();
}

TEST_F(ServiceEvents, AServiceNeverPublishedIsNotToldTerminated) {
    IOService* service = newService();
    Recorder recorder(service);
    // registerService was never called, so there is no publication for a termination to pair with
    // and the journal stays empty.
    service->terminate(kIOServiceSynchronous);
    EXPECT_TRUE(recorder.journal.entries().empty());
    service->release();
}

TEST_F(ServiceEvents, ARemovedListenerHearsNothing) {
    // Counts only the test's own service: the booting kernel may publish its
    // own services on another thread while the listener is briefly in.
    IOService* service = newService();
    struct Counter : platform::kernel::ServiceEventListener {
        explicit Counter(const IOService* s) : watched(s) {}
        const IOService* const watched;
        std::atomic<int> calls{0};
        // The comparison adds 1 for the test's own service and 0 for others. The counter is atomic
        // because calls may come from another thread.
        void serviceEvent(ServiceEvent, IOService* s) override { calls += s == watched; }
    } counter(service);
    platform::kernel::addServiceEventListener(&counter);
    platform::kernel::removeServiceEventListener(&counter);
    service->registerService(kIOServiceSynchronous);
    service->terminate(kIOServiceSynchronous);
    EXPECT_EQ(counter.calls, 0);
    service->release();
}

}  // namespace
