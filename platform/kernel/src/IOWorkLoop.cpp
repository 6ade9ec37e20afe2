/*
 * Serialises driver work behind one recursive gate and runs event sources on a dedicated thread. A
 * source signals its loop, which sets a pending flag; the thread wakes, closes the gate, asks each
 * source for work and then sleeps until the earliest deadline they report. Command gates use no
 * thread of their own: the caller's thread runs the action once it holds the same gate, so
 * commands and timer actions on one loop do not overlap. Two locks split the state: fWorkLock
 * covers the pending and stopping flags, fGateLock the gate's owner and depth.
 */
#include <IOKit/IOCommandGate.h>
#include <IOKit/IOTimerEventSource.h>
#include <IOKit/IOWorkLoop.h>

#include "SimClock.h"

#include <algorithm>

using platform::SimClock;

OSDefineMetaClassAndStructors(IOWorkLoop, OSObject)

IOWorkLoop* IOWorkLoop::workLoop() {
    IOWorkLoop* loop = new IOWorkLoop;
    if (!loop->init()) {
        loop->release();
        return nullptr;
    }
    return loop;
}

bool IOWorkLoop::init() {
    if (!OSObject::init()) return false;
    // Held while the thread is created: threadMain() takes this lock first, so it cannot run an
    // action before fThread and fThreadId are set, and onThread() gives the right answer from the
    // first pass.
    std::lock_guard<std::mutex> guard(fWorkLock);
    fThread = platform::SimThread([this] { threadMain(); });
    fThreadId = fThread.get_id();
    return true;
}

// --- Gate

void IOWorkLoop::closeGate() {
    std::unique_lock<std::mutex> lock(fGateLock);
    const std::thread::id self = std::this_thread::get_id();
    // The owner may close the gate again without blocking. An action that calls runAction() on its
    // own loop takes the depth from 1 to 2 and back to 1, and other threads stay out until it
    // reaches 0.
    if (fGateDepth && fGateOwner == self) {
        ++fGateDepth;
        return;
    }
    fGateOpened.wait(lock, [&] { return fGateDepth == 0; });
    fGateOwner = self;
    fGateDepth = 1;
}

void IOWorkLoop::openGate() {
    std::lock_guard<std::mutex> guard(fGateLock);
    if (!fGateDepth || fGateOwner != std::this_thread::get_id()) return;  // not ours to open
    if (--fGateDepth == 0) {
        fGateOwner = std::thread::id();
        fGateOpened.notifyAll();  // the loop thread waits here with other predicates
    }
}

// Does not wait for the gate: false means another thread holds it. Each true, nested or not, adds
// one to the depth and needs its own openGate().
bool IOWorkLoop::tryCloseGate() {
    std::lock_guard<std::mutex> guard(fGateLock);
    const std::thread::id self = std::this_thread::get_id();
    if (fGateDepth && fGateOwner != self) return false;
    fGateOwner = self;
    ++fGateDepth;
    return true;
}

bool IOWorkLoop::inGate() const {
    std::lock_guard<std::mutex> guard(fGateLock);
    return fGateDepth && fGateOwner == std::this_thread::get_id();
}

bool IOWorkLoop::onThread() const { return std::this_thread::get_id() == fThreadId; }

// The action runs on the calling thread, which blocks here until the gate is free. The action's
// own result is handed back.
IOReturn IOWorkLoop::runAction(Action action, OSObject* target, void* arg0, void* arg1,
                               void* arg2, void* arg3) {
    if (!action) return kIOReturnBadArgument;
    closeGate();
    IOReturn result = action(target, arg0, arg1, arg2, arg3);
    openGate();
    return result;
}

// --- Event sources

IOReturn IOWorkLoop::addEventSource(IOEventSource* source) {
    if (!source) return kIOReturnBadArgument;
    closeGate();
    // Adding a source twice succeeds but keeps a single entry and a single reference, so one
    // removal undoes it.
    if (std::find(fSources.begin(), fSources.end(), source) == fSources.end()) {
        source->retain();
        fSources.push_back(source);
        source->setWorkLoop(this);
    }
    openGate();
    // Wakes the thread so that a timer armed before it was added gets its deadline counted into
    // the next sleep.
    signalWorkAvailable();
    return kIOReturnSuccess;
}

// From another thread this waits for the current pass to end, because the pass holds the gate
// throughout. A null or unknown source is refused and loses no reference.
IOReturn IOWorkLoop::removeEventSource(IOEventSource* source) {
    closeGate();
    auto it = std::find(fSources.begin(), fSources.end(), source);
    bool found = it != fSources.end();
    if (found) {
        fSources.erase(it);
        source->setWorkLoop(nullptr);
    }
    openGate();
    if (!found) return kIOReturnBadArgument;
    // Drops the reference taken by addEventSource(), after the gate is open so that a source's
    // teardown does not run inside it.
    source->release();
    return kIOReturnSuccess;
}

void IOWorkLoop::signalWorkAvailable() {
    // Notified under the lock: the loop thread cannot finish a free (which
    // takes this lock first) while the signal is still being delivered.
    std::lock_guard<std::mutex> guard(fWorkLock);
    // The flag outlasts the notification, so a signal that arrives while the thread is busy with a
    // pass is still seen when it next goes to sleep.
    fWorkPending = true;
    fWorkSignal.notifyAll();
}

// --- Thread

// The thread's own close: gives up when the loop is stopping.
bool IOWorkLoop::closeGateForThread() {
    std::unique_lock<std::mutex> lock(fGateLock);
    // The stop flag prevents a deadlock: a thread may free the loop from inside runAction() and
    // then join this thread while still holding the gate. If the gate is free, the pass goes ahead
    // even when stopping.
    fGateOpened.wait(lock, [&] { return fGateDepth == 0 || fStopRequested; });
    if (fGateDepth) return false;
    fGateOwner = std::this_thread::get_id();
    fGateDepth = 1;
    return true;
}

// One pass over the sources under the gate; true when one wants another pass.
bool IOWorkLoop::runEventSources(uint64_t* nextDeadline) {
    bool more = false;
    *nextDeadline = UINT64_MAX;
    if (!closeGateForThread()) return false;
    // By index: an action may add or remove sources.
    for (size_t i = 0; i < fSources.size(); ++i) {
        IOEventSource* source = fSources[i];
        // An action may remove its own source; this reference keeps the source alive for the
        // nextDeadline() call that follows.
        source->retain();
        more |= source->checkForWork();
        *nextDeadline = std::min(*nextDeadline, source->nextDeadline());
        source->release();
    }
    openGate();
    return more;
}

void IOWorkLoop::threadMain() {
    std::unique_lock<std::mutex> lock(fWorkLock);
    while (!fStopping) {
        // Cleared before the pass, not after it, or a signal raised during the pass would be wiped
        // out.
        fWorkPending = false;
        // Actions may call signalWorkAvailable(), for instance by setting a timeout, and that
        // takes fWorkLock; holding it here would deadlock the thread on itself.
        lock.unlock();
        uint64_t next;
        bool more = runEventSources(&next);
        lock.lock();
        if (more) continue;
        // Sleeps to the earliest deadline found: with timers due at 5 ms and 8 ms, next is 5 ms.
        // UINT64_MAX means that no source has one.
        fWorkSignal.waitUntil(lock, next, [&] { return fWorkPending || fStopping; });
    }
    if (!fFreeOnExit) return;
    // The last reference went on this thread (see free()): finish here.
    lock.unlock();
    // The lock was dropped first because it lives in the object about to be freed. Nothing may
    // touch a member after OSObject::free().
    fThread.detach();
    releaseEventSources();
    OSObject::free();
}

// The thread may be waiting for work or for the gate, so each wait has its own flag. Each flag is
// set under the lock its waiter tests it with; otherwise the change could slip between the test
// and the sleep and be missed.
void IOWorkLoop::stopThread() {
    {
        std::lock_guard<std::mutex> guard(fWorkLock);
        fStopping = true;
    }
    fWorkSignal.notifyAll();
    std::lock_guard<std::mutex> guard(fGateLock);
    fStopRequested = true;
    fGateOpened.notifyAll();
}

void IOWorkLoop::releaseEventSources() {
    std::vector<IOEventSource*> sources;
    closeGate();
    // Empties the list under the gate, then releases from the local copy once the gate is open.
    sources.swap(fSources);
    for (IOEventSource* s : sources) s->setWorkLoop(nullptr);
    openGate();
    for (IOEventSource* s : sources) s->release();
}

void IOWorkLoop::free() {
    if (onThread()) {
        // Freed from one of its own actions: the thread cannot join itself,
        // so it finishes the pass and deletes the loop on its way out.
        fFreeOnExit = true;
        stopThread();
        return;
    }
    stopThread();
    // The join comes before the sources are released, since the thread may still be walking
    // fSources.
    if (fThread.joinable()) fThread.join();
    releaseEventSources();
    OSObject::free();
}

// --- IOEventSource

OSDefineMetaClassAndAbstractStructors(IOEventSource, OSObject)

bool IOEventSource::init(OSObject* owner) {
    fOwner = owner;
    return OSObject::init();
}

// Signals because passes skip a disabled source: a timer whose deadline went by meanwhile fires on
// the pass this causes.
void IOEventSource::enable() {
    fEnabled = true;
    signalWorkAvailable();
}

// Leaves a timer armed and does not wait for an action that is already running.
void IOEventSource::disable() { fEnabled = false; }

void IOEventSource::setWorkLoop(IOWorkLoop* workLoop) { fWorkLoop = workLoop; }

bool IOEventSource::onThread() const {
    // Loaded once, so that the null test and the call use the same pointer.
    IOWorkLoop* loop = fWorkLoop.load();
    return loop && loop->onThread();
}

void IOEventSource::signalWorkAvailable() {
    if (IOWorkLoop* loop = fWorkLoop.load()) loop->signalWorkAvailable();
}

// --- IOTimerEventSource

OSDefineMetaClassAndStructors(IOTimerEventSource, IOEventSource)

IOTimerEventSource* IOTimerEventSource::timerEventSource(OSObject* owner, Action action) {
    IOTimerEventSource* timer = new IOTimerEventSource;
    if (!timer->init(owner, action)) {
        timer->release();
        return nullptr;
    }
    return timer;
}

bool IOTimerEventSource::init(OSObject* owner, Action action) {
    fAction = action;
    return IOEventSource::init(owner);
}

void IOTimerEventSource::setAction(Action action) {
    std::lock_guard<std::mutex> guard(fLock);
    fAction = action;
}

IOReturn IOTimerEventSource::setTimeoutUS(UInt32 microseconds) {
    // Widened before multiplying: 5,000,000 us is 5,000,000,000 ns, which does not fit in 32 bits.
    return setTimeout(static_cast<uint64_t>(microseconds) * 1000);
}

IOReturn IOTimerEventSource::setTimeoutMS(UInt32 milliseconds) {
    return setTimeout(static_cast<uint64_t>(milliseconds) * 1000000);
}

// The scale factor is the number of nanoseconds per unit: 10 with a factor of 1,000,000 is 10 ms.
IOReturn IOTimerEventSource::setTimeout(UInt32 interval, UInt32 scaleFactor) {
    return setTimeout(static_cast<uint64_t>(interval) * scaleFactor);
}

IOReturn IOTimerEventSource::setTimeout(uint64_t nanoseconds) {
    uint64_t now = SimClock::now();
    // Saturates instead of wrapping, as a wrapped sum would be a time in the past and fire at
    // once.
    return wakeAtTime(nanoseconds > UINT64_MAX - now ? UINT64_MAX : now + nanoseconds);
}

// A timer holds one deadline, so arming it again replaces the old one. The signal makes the thread
// work out its sleep anew: if it sleeps until 50 ms and this asks for 10 ms, it would otherwise
// wake too late. Without a loop the timer just stays armed until it is added to one.
IOReturn IOTimerEventSource::wakeAtTime(uint64_t absoluteTime) {
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (!fAction) return kIOReturnNoResources;
        fArmed = true;
        fDeadline = absoluteTime;
    }
    signalWorkAvailable();
    return kIOReturnSuccess;
}

// No signal is needed: the thread may still wake at the old deadline, but it finds the timer
// unarmed. An action already under way is not stopped.
void IOTimerEventSource::cancelTimeout() {
    std::lock_guard<std::mutex> guard(fLock);
    fArmed = false;
}

bool IOTimerEventSource::isArmed() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fArmed;
}

void IOTimerEventSource::setWorkLoop(IOWorkLoop* workLoop) {
    // Disarmed on removal, so that an old deadline does not fire after the timer is added to
    // another loop.
    if (!workLoop) cancelTimeout();
    IOEventSource::setWorkLoop(workLoop);
}

bool IOTimerEventSource::checkForWork() {
    if (!isEnabled()) return false;
    Action action;
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (!fArmed || fDeadline > SimClock::now()) return false;
        // Disarmed before the action runs, so that the action can set the next timeout without
        // having it cleared afterwards. The lock is released before the call for the same reason,
        // as setTimeout() takes it.
        fArmed = false;
        action = fAction;
    }
    if (action) action(getOwner(), this);
    // A timer re-armed by its action asks for no extra pass; nextDeadline(), read straight after
    // this, reports the new time.
    return false;
}

uint64_t IOTimerEventSource::nextDeadline() const {
    std::lock_guard<std::mutex> guard(fLock);
    // A disabled timer reports no deadline; a passed one would keep waking the thread for work
    // that checkForWork() refuses.
    return fArmed && isEnabled() ? fDeadline : UINT64_MAX;
}

// --- IOCommandGate

OSDefineMetaClassAndStructors(IOCommandGate, IOEventSource)

IOCommandGate* IOCommandGate::commandGate(OSObject* owner, Action action) {
    IOCommandGate* gate = new IOCommandGate;
    if (!gate->init(owner, action)) {
        gate->release();
        return nullptr;
    }
    return gate;
}

bool IOCommandGate::init(OSObject* owner, Action action) {
    fAction = action;
    return IOEventSource::init(owner);
}

IOReturn IOCommandGate::runCommand(void* arg0, void* arg1, void* arg2, void* arg3) {
    return runAction(fAction, arg0, arg1, arg2, arg3);
}

// The checks come before the gate is closed, so a refused command does not wait for it.
IOReturn IOCommandGate::runAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3) {
    IOWorkLoop* loop = getWorkLoop();
    if (!loop) return kIOReturnNotReady;
    if (!isEnabled()) return kIOReturnNotPermitted;
    if (!action) return kIOReturnBadArgument;
    return loop->runAction(action, getOwner(), arg0, arg1, arg2, arg3);
}
