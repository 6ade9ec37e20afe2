// A one-shot timer on a work loop. Its action runs on the loop's thread
// under the gate. Arming and cancelling take only the timer's own lock, so
// they never wait for the gate (a handler thread or another thread holding
// the gate may arm). Re-arming replaces the deadline. A cancel that returns
// before the timer fires, and any cancel from under the gate, means the
// action does not run for that arming. Deadlines read the machine's clock.
#pragma once

#include <IOKit/IOEventSource.h>

#include <mutex>

class IOTimerEventSource : public IOEventSource {
    OSDeclareDefaultStructors(IOTimerEventSource)

public:
    typedef void (*Action)(OSObject* owner, IOTimerEventSource* sender);

    // Retained for the caller; add it to a work loop to have it fire.
    static IOTimerEventSource* timerEventSource(OSObject* owner, Action action = nullptr);
    virtual bool init(OSObject* owner, Action action);
    void setAction(Action action);

    IOReturn setTimeoutUS(UInt32 microseconds);
    IOReturn setTimeoutMS(UInt32 milliseconds);
    IOReturn setTimeout(UInt32 interval, UInt32 scaleFactor);
    IOReturn setTimeout(uint64_t nanoseconds);
    // Fires when the uptime reaches absoluteTime (nanoseconds).
    IOReturn wakeAtTime(uint64_t absoluteTime);
    void cancelTimeout();
    bool isArmed() const;

    void setWorkLoop(IOWorkLoop* workLoop) override;

protected:
    bool checkForWork() override;
    uint64_t nextDeadline() const override;

private:
    mutable std::mutex fLock;
    Action fAction = nullptr;
    bool fArmed = false;
    uint64_t fDeadline = 0;
};
