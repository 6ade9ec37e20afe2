// Runs actions under its work loop's gate on the caller's thread.
#pragma once

#include <IOKit/IOEventSource.h>

class IOCommandGate : public IOEventSource {
    OSDeclareDefaultStructors(IOCommandGate)

public:
    typedef IOReturn (*Action)(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

    static IOCommandGate* commandGate(OSObject* owner, Action action = nullptr);
    virtual bool init(OSObject* owner, Action action);

    // The default action / the given one, with the owner as target.
    // kIOReturnNotReady without a work loop, kIOReturnNotPermitted while
    // disabled, kIOReturnBadArgument without an action.
    IOReturn runCommand(void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                        void* arg3 = nullptr);
    IOReturn runAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr,
                       void* arg2 = nullptr, void* arg3 = nullptr);

protected:
    bool checkForWork() override { return false; }

private:
    Action fAction = nullptr;
};
