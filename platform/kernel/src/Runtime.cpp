/*
 * Holds the process-wide state behind the service registry and runs its background work. Jobs and
 * terminations are counted while they are pending, so that a caller can wait until all is quiet or
 * stop the threads. The registry lock guards the list of registered services, the publish
 * generation and the matching fields that ServiceAccess changes inside the services. Calls out to
 * services, such as start, stop and the last release, are made after that lock is dropped.
 */
#include "Runtime.h"

#include <IOKit/IOWorkLoop.h>

#include "SimClock.h"
#include "SimCondition.h"
#include "SimThread.h"

#include <algorithm>
#include <deque>
#include <list>
#include <thread>

namespace platform {
namespace kernel {
namespace detail {
namespace {

// Matching jobs each get a thread; terminations share one, in order.
// Finished job threads are joined when the next job starts, or at stop.
class ServiceThreads {
public:
    void spawn(std::function<void()> job) {
        std::list<SimThread> done;
        {
            std::lock_guard<std::mutex> guard(fLock);
            // Counted before the thread exists, so a wait that begins right after spawn returns
            // cannot miss the job. A job that spawns another does so before its own finish(), so
            // the count does not touch 0 in between.
            ++fPending;
            takeFinishedLocked(done);
            // The new thread may run its job at once, but finish() needs fLock, so its id cannot
            // be recorded before the thread is in fJobs.
            fJobs.emplace_back([this, job = std::move(job)] {
                job();
                finish();
            });
        }
        // Joined without the lock, so that waiting for these threads to exit does not hold up
        // others.
        joinAll(done);
    }

    void queueTermination(std::function<void()> job) {
        std::lock_guard<std::mutex> guard(fLock);
        ++fPending;
        fTerminations.push_back(std::move(job));
        // The thread is started by the first termination and then reused until stop().
        if (!fTerminator.joinable()) fTerminator = SimThread([this] { terminatorMain(); });
        fChanged.notifyAll();
    }

    bool waitQuiet(uint64_t deadlineNs) {
        std::unique_lock<std::mutex> lock(fLock);
        return fChanged.waitUntil(lock, deadlineNs, [&] { return fPending == 0; });
    }

    // Must not be called from a job or a termination: its own work would still be pending, and the
    // first wait would not end.
    void stop() {
        waitQuiet(UINT64_MAX);
        std::list<SimThread> all;
        {
            std::lock_guard<std::mutex> guard(fLock);
            fStopping = true;
            fChanged.notifyAll();
            // The threads are moved out under the lock and joined outside it, because the
            // terminator needs the lock to wake up and see fStopping.
            if (fTerminator.joinable()) all.push_back(std::move(fTerminator));
            all.splice(all.end(), fJobs);
            fFinished.clear();
        }
        joinAll(all);
        std::lock_guard<std::mutex> guard(fLock);
        // Cleared once the old terminator is gone, so that one started later does not quit at
        // once.
        fStopping = false;
    }

private:
    void finish() {
        std::lock_guard<std::mutex> guard(fLock);
        --fPending;
        fFinished.push_back(std::this_thread::get_id());
        fChanged.notifyAll();
    }

    void takeFinishedLocked(std::list<SimThread>& done) {
        for (auto it = fJobs.begin(); it != fJobs.end();) {
            // Taken before the splice, which moves the node into the other list; stepping from it
            // afterwards would walk the wrong one.
            auto next = std::next(it);
            if (std::find(fFinished.begin(), fFinished.end(), it->get_id()) != fFinished.end())
                done.splice(done.end(), fJobs, it);
            it = next;
        }
        // Thread ids can be used again after a join, so an old id left here could match a thread
        // that is still running.
        fFinished.clear();
    }

    static void joinAll(std::list<SimThread>& threads) {
        for (SimThread& t : threads) t.join();
    }

    void terminatorMain() {
        std::unique_lock<std::mutex> lock(fLock);
        for (;;) {
            fChanged.wait(lock, [&] { return fStopping || !fTerminations.empty(); });
            // The queue is tested and not fStopping, so terminations already queued are still run
            // before the thread ends.
            if (fTerminations.empty()) return;
            std::function<void()> job = std::move(fTerminations.front());
            fTerminations.pop_front();
            // Jobs run unlocked, so a termination may queue further ones or spawn jobs.
            lock.unlock();
            job();
            job = nullptr;  // whatever it captured goes before the count drops
            lock.lock();
            --fPending;
            fChanged.notifyAll();
        }
    }

    std::mutex fLock;
    SimCondition fChanged;
    size_t fPending = 0;
    std::list<SimThread> fJobs;
    std::vector<std::thread::id> fFinished;
    std::deque<std::function<void()>> fTerminations;
    SimThread fTerminator;
    bool fStopping = false;
};

// Each entry in registered holds a reference, and so does sharedLoop. root and resources are plain
// pointers for which this code takes none.
struct KernelState {
    std::mutex registry;
    SimCondition published;
    uint64_t publishGeneration = 0;
    std::vector<IOService*> registered;
    IOService* root = nullptr;
    IOService* resources = nullptr;

    std::mutex sharedLoopLock;
    IOWorkLoop* sharedLoop = nullptr;

    ServiceThreads threads;
};

// Never destroyed: service threads may outlive main() in a process that
// never shut the kernel down.
KernelState& state() {
    static KernelState* s = new KernelState;
    return *s;
}

}  // namespace

// A plain mutex that cannot be locked twice by one thread, so a caller holding it must not call
// the functions here that lock it themselves.
std::mutex& registryLock() { return state().registry; }

void spawnServiceJob(std::function<void()> job) { state().threads.spawn(std::move(job)); }

void queueTermination(std::function<void()> job) {
    state().threads.queueTermination(std::move(job));
}

bool waitServiceThreadsQuiet(uint64_t deadlineNs) { return state().threads.waitQuiet(deadlineNs); }

void stopServiceThreads() { state().threads.stop(); }

void addRegistered(IOService* service) {
    KernelState& s = state();
    std::lock_guard<std::mutex> guard(s.registry);
    // A service is listed once and retained once, however often it is added.
    if (std::find(s.registered.begin(), s.registered.end(), service) != s.registered.end()) return;
    service->retain();
    s.registered.push_back(service);
}

void removeRegistered(IOService* service) {
    KernelState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.registry);
        auto it = std::find(s.registered.begin(), s.registered.end(), service);
        if (it == s.registered.end()) return;
        s.registered.erase(it);
    }
    // This may be the last reference, and a free() that asks for the registry lock would deadlock
    // if it were still held.
    service->release();
}

// A snapshot that the caller must release. The array retains its members, so they stay alive even
// if they are removed from the registry meanwhile.
OSArray* copyRegistered() {
    KernelState& s = state();
    std::lock_guard<std::mutex> guard(s.registry);
    OSArray* array = OSArray::withCapacity(static_cast<unsigned int>(s.registered.size()));
    for (IOService* service : s.registered) array->setObject(service);
    return array;
}

// The caller holds registryLock(). Comparing a remembered number with the current one shows
// whether anything was published in between.
uint64_t publishGenerationLocked() { return state().publishGeneration; }

SimCondition& publishedChanged() { return state().published; }

void notePublished(IOService* service) {
    KernelState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.registry);
        // The flag and the generation change under one lock, so a waiter that checks both sees
        // them agree.
        ServiceAccess::setPublished(service);
        ++s.publishGeneration;
    }
    s.published.notifyAll();
    noteServiceFirstPublished(service);
}

// No reference is added for the caller.
IOService* registryRoot() {
    std::lock_guard<std::mutex> guard(state().registry);
    return state().root;
}

IOService* resourceService() {
    std::lock_guard<std::mutex> guard(state().registry);
    return state().resources;
}

void setKernelObjects(IOService* root, IOService* resources) {
    std::lock_guard<std::mutex> guard(state().registry);
    state().root = root;
    state().resources = resources;
}

// Made on first use. The caller borrows the loop and must retain it to keep it past
// releaseSharedWorkLoop(), after which the next call makes a new one.
IOWorkLoop* sharedWorkLoop() {
    KernelState& s = state();
    std::lock_guard<std::mutex> guard(s.sharedLoopLock);
    if (!s.sharedLoop) s.sharedLoop = IOWorkLoop::workLoop();
    return s.sharedLoop;
}

void releaseSharedWorkLoop() {
    IOWorkLoop* loop;
    {
        std::lock_guard<std::mutex> guard(state().sharedLoopLock);
        loop = state().sharedLoop;
        // Cleared under the lock so that only one caller gets to release it; the release itself
        // runs outside.
        state().sharedLoop = nullptr;
    }
    if (loop) loop->release();
}

uint64_t deadlineAfter(uint64_t timeoutNs) {
    uint64_t now = SimClock::now();
    // Adding could wrap round to a deadline in the past, so it stops at UINT64_MAX. With now at
    // 100, a timeout of UINT64_MAX - 50 is more than the UINT64_MAX - 100 that is left, so the
    // result is UINT64_MAX.
    return timeoutNs > UINT64_MAX - now ? UINT64_MAX : now + timeoutNs;
}

bool ServiceAccess::categoryTaken(IOService* provider, const std::string& category) {
    std::lock_guard<std::mutex> guard(registryLock());
    const auto& taken = provider->fTakenCategories;
    return std::find(taken.begin(), taken.end(), category) != taken.end();
}

bool ServiceAccess::startClient(IOService* client, IOService* provider,
                                const std::string& category) {
    // start() runs without the lock, as it is the service's own code. A client that refuses leaves
    // no trace: no provider is recorded and no category is taken.
    if (!client->start(provider)) return false;
    std::lock_guard<std::mutex> guard(registryLock());
    client->fStartedOn = provider;
    client->fMatchCategory = category;
    if (!category.empty()) provider->fTakenCategories.push_back(category);
    return true;
}

void ServiceAccess::stopClient(IOService* client, IOService* provider) {
    {
        std::lock_guard<std::mutex> guard(registryLock());
        // Only a client that startClient recorded on this provider goes further. As the field is
        // cleared under the same lock, two calls at once lead to a single stop().
        if (client->fStartedOn != provider) return;
        client->fStartedOn = nullptr;
        auto& taken = provider->fTakenCategories;
        auto it = std::find(taken.begin(), taken.end(), client->fMatchCategory);
        // Empty categories are never put in the list, so a client without one finds nothing to
        // erase.
        if (it != taken.end()) taken.erase(it);
        client->fMatchCategory.clear();
    }
    client->stop(provider);
}

}  // namespace detail
}  // namespace kernel
}  // namespace platform
