// A control of an audio engine with an integer value. The audio service
// (or the driver) changes the value with setValue: under the engine's
// work-loop gate, a value that differs from the current one and that the
// control accepts goes to the value-change handler, and the control takes
// it when the handler succeeds.
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/audio/IOAudioTypes.h>
#include <libkern/c++/OSObject.h>

#include <atomic>
#include <string>

class IOAudioEngine;

class IOAudioControl : public OSObject {
    OSDeclareDefaultStructors(IOAudioControl)

public:
    typedef IOReturn (*IntValueChangeHandler)(OSObject* target, IOAudioControl* audioControl,
                                              SInt32 oldValue, SInt32 newValue);

    virtual bool init(UInt32 type, SInt32 initialValue, UInt32 channelID, const char* channelName,
                      UInt32 cntrlID, UInt32 subType, UInt32 usage);

    // target is passed to the handler; it is not retained.
    virtual void setValueChangeHandler(IntValueChangeHandler handler, OSObject* target);

    // newValue must be an OSNumber (else kIOReturnBadArgument). Returns the
    // handler's result, kIOReturnBadArgument for a value the control does
    // not accept, success for the current value (without the handler).
    virtual IOReturn setValue(OSObject* newValue);
    virtual IOReturn setValue(SInt32 newValue);
    SInt32 getIntValue() const { return fValue.load(); }

    UInt32 getType() const { return fType; }
    UInt32 getSubType() const { return fSubType; }
    UInt32 getUsage() const { return fUsage; }
    UInt32 getChannelID() const { return fChannelID; }
    UInt32 getControlID() const { return fControlID; }
    const char* getChannelName() const { return fChannelName.c_str(); }

    // The engine it is a default control of, or null; its gate is the
    // handler's.
    IOAudioEngine* getAudioEngine() const { return fEngine.load(); }
    // Set by IOAudioEngine::addDefaultAudioControl and its removal.
    void setAudioEngine(IOAudioEngine* engine) { fEngine = engine; }

protected:
    // Whether the control accepts the value; the base accepts any.
    virtual IOReturn validateValue(SInt32 newValue);

private:
    IOReturn performValueChange(SInt32 newValue);

    UInt32 fType = 0;
    UInt32 fSubType = 0;
    UInt32 fUsage = 0;
    UInt32 fChannelID = 0;
    UInt32 fControlID = 0;
    std::string fChannelName;
    std::atomic<SInt32> fValue{0};
    std::atomic<IOAudioEngine*> fEngine{nullptr};
    IntValueChangeHandler fHandler = nullptr;  // on the gate
    OSObject* fHandlerTarget = nullptr;
};
