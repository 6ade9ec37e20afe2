// A work loop: one thread and a recursive gate. Event sources (timers,
// command gates) do their work under the gate; the thread runs the timers.
// runAction() runs an action under the gate on the CALLER's thread: inline
// when the caller already holds the gate, else after waiting for it.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// The wait and the thread the machine's clock sees, by their place beside
// this tree: the machinery is on no driver's include path.
#include "../../../common/SimCondition.h"
#include "../../../common/SimThread.h"

class IOEventSource;

class IOWorkLoop : public OSObject {
    OSDeclareDefaultStructors(IOWorkLoop)

public:
    typedef IOReturn (*Action)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

    // A running loop, retained for the caller; its thread ends when it is freed.
    static IOWorkLoop* workLoop();
    bool init() override;

    // The gate is recursive: each close needs its open.
    void closeGate();
    void openGate();
    bool tryCloseGate();
    bool inGate() const;
    // True on the loop's own thread.
    bool onThread() const;

    IOReturn runAction(Action action, OSObject* target, void* arg0 = nullptr,
                       void* arg1 = nullptr, void* arg2 = nullptr, void* arg3 = nullptr);

    // The loop retains its event sources until they are removed (or it is
    // freed). Removing a timer cancels it.
    IOReturn addEventSource(IOEventSource* source);
    IOReturn removeEventSource(IOEventSource* source);

    // Wakes the thread to look at its event sources again; never blocks.
    void signalWorkAvailable();

protected:
    void free() override;

private:
    void threadMain();
    bool closeGateForThread();
    bool runEventSources(uint64_t* nextDeadline);
    void stopThread();
    void releaseEventSources();

    // Gate
    mutable std::mutex fGateLock;
    platform::SimCondition fGateOpened;
    std::thread::id fGateOwner;
    unsigned int fGateDepth = 0;

    // Thread
    std::mutex fWorkLock;
    platform::SimCondition fWorkSignal;
    bool fWorkPending = false;
    bool fStopping = false;
    // Also seen by the thread while it waits for the gate, so that a loop
    // freed by a thread holding its gate can still stop.
    std::atomic<bool> fStopRequested{false};
    bool fFreeOnExit = false;
    platform::SimThread fThread;
    std::thread::id fThreadId;

    std::vector<IOEventSource*> fSources;  // changed only under the gate
};
