/*
 * A control whose value must be one of a list of selections, each a number with a description. The
 * list has its own lock, apart from the engine's gate, and validateValue checks each changed value
 * against it.
 */
#include <IOKit/audio/IOAudioSelectorControl.h>

OSDefineMetaClassAndStructors(IOAudioSelectorControl, IOAudioControl)

IOAudioSelectorControl* IOAudioSelectorControl::create(SInt32 initialValue, UInt32 channelID,
                                                       const char* channelName, UInt32 cntrlID,
                                                       UInt32 subType, UInt32 usage) {
    auto* control = new IOAudioSelectorControl;
    if (!control->init(kIOAudioControlTypeSelector, initialValue, channelID, channelName, cntrlID,
                       subType, usage)) {
        control->release();
        return nullptr;
    }
    return control;
}

// The caller must hold fLock, and must not use the returned pointer after letting it go, since an
// add may change the list.
const IOAudioSelectorControl::Selection* IOAudioSelectorControl::findLocked(SInt32 value) const {
    for (const Selection& s : fSelections)
        if (s.value == value) return &s;
    return nullptr;
}

IOReturn IOAudioSelectorControl::addAvailableSelection(SInt32 selectionValue,
                                                       const char* selectionDescription) {
    if (!selectionDescription) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> guard(fLock);
    // A value is listed once: adding it again fails and the first description stays.
    if (findLocked(selectionValue)) return kIOReturnError;
    fSelections.push_back(Selection{selectionValue, selectionDescription});
    return kIOReturnSuccess;
}

bool IOAudioSelectorControl::valueExists(SInt32 selectionValue) const {
    std::lock_guard<std::mutex> guard(fLock);
    return findLocked(selectionValue) != nullptr;
}

unsigned int IOAudioSelectorControl::getNumSelections() const {
    std::lock_guard<std::mutex> guard(fLock);
    return static_cast<unsigned int>(fSelections.size());
}

std::string IOAudioSelectorControl::getSelectionDescription(SInt32 selectionValue) const {
    std::lock_guard<std::mutex> guard(fLock);
    const Selection* s = findLocked(selectionValue);
    // Returned as a copy, made while the lock is held. An unknown value gives an empty string.
    return s ? s->description : std::string();
}

IOReturn IOAudioSelectorControl::validateValue(SInt32 newValue) {
    // Called on a value change before the handler. valueExists() takes fLock itself, so this must
    // not be called with it held. The value given to create() is not checked, as no selections
    // exist yet.
    return valueExists(newValue) ? kIOReturnSuccess : kIOReturnBadArgument;
}
