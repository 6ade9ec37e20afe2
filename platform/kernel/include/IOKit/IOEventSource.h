// Base of the work loop's event sources. A source belongs to one work loop
// at a time; its work runs under that loop's gate.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

#include <atomic>

class IOWorkLoop;

class IOEventSource : public OSObject {
    OSDeclareAbstractStructors(IOEventSource)

public:
    // owner is passed to the source's action; it is not retained.
    virtual bool init(OSObject* owner);

    virtual void enable();
    virtual void disable();
    bool isEnabled() const { return fEnabled.load(); }

    OSObject* getOwner() const { return fOwner; }
    IOWorkLoop* getWorkLoop() const { return fWorkLoop.load(); }
    // Set by IOWorkLoop::addEventSource / removeEventSource.
    virtual void setWorkLoop(IOWorkLoop* workLoop);
    bool onThread() const;

protected:
    friend class IOWorkLoop;
    // Runs on the loop's thread under the gate: does any due work and
    // returns true when it wants to be called again at once.
    virtual bool checkForWork() = 0;
    // When the source next has work without being signalled (UINT64_MAX:
    // never). Must not wait for the gate.
    virtual uint64_t nextDeadline() const { return UINT64_MAX; }
    void signalWorkAvailable();

private:
    OSObject* fOwner = nullptr;
    std::atomic<IOWorkLoop*> fWorkLoop{nullptr};
    std::atomic<bool> fEnabled{true};
};
