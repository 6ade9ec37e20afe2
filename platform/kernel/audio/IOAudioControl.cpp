/*
 * Holds one integer value of an audio control and lets the driver accept or refuse a change. Both
 * setValue forms end in performValueChange, which runs under the engine's work loop gate, or
 * directly when there is no engine or loop. A new value goes through validateValue, then the
 * handler, and is stored only if both succeed.
 */
#include <IOKit/audio/IOAudioControl.h>

#include <IOKit/audio/IOAudioEngine.h>
#include <libkern/c++/OSNumber.h>

#include "AudioInternal.h"

using platform::kernel::audio::runGated;

OSDefineMetaClassAndStructors(IOAudioControl, OSObject)

bool IOAudioControl::init(UInt32 type, SInt32 initialValue, UInt32 channelID,
                          const char* channelName, UInt32 cntrlID, UInt32 subType, UInt32 usage) {
    if (!OSObject::init()) return false;
    fType = type;
    fValue = initialValue;
    fChannelID = channelID;
    fChannelName = channelName ? channelName : "";
    fControlID = cntrlID;
    fSubType = subType;
    fUsage = usage;
    return true;
}

void IOAudioControl::setValueChangeHandler(IntValueChangeHandler handler, OSObject* target) {
    IOAudioEngine* engine = getAudioEngine();
    // Handler and target are replaced under the gate that value changes use, so a change never
    // pairs the new handler with the old target.
    runGated(engine ? engine->getWorkLoop() : nullptr, [&] {
        fHandler = handler;
        fHandlerTarget = target;
        return kIOReturnSuccess;
    });
}

IOReturn IOAudioControl::setValue(OSObject* newValue) {
    const OSNumber* number = OSDynamicCast(OSNumber, newValue);
    if (!number) return kIOReturnBadArgument;
    // The low 32 bits are taken as signed: 0xFFFFFFFF becomes -1.
    return setValue(static_cast<SInt32>(number->unsigned32BitValue()));
}

IOReturn IOAudioControl::setValue(SInt32 newValue) {
    IOAudioEngine* engine = getAudioEngine();
    return runGated(engine ? engine->getWorkLoop() : nullptr,
                    [&] { return performValueChange(newValue); });
}

IOReturn IOAudioControl::performValueChange(SInt32 newValue) {
    const SInt32 oldValue = fValue.load();
    // Setting the present value succeeds without validation or a handler call.
    if (newValue == oldValue) return kIOReturnSuccess;
    IOReturn result = validateValue(newValue);
    // The handler runs before the store, so fValue still holds the old value during the call.
    if (result == kIOReturnSuccess && fHandler)
        result = fHandler(fHandlerTarget, this, oldValue, newValue);
    if (result == kIOReturnSuccess) fValue = newValue;
    return result;
}

IOReturn IOAudioControl::validateValue(SInt32) { return kIOReturnSuccess; }
