// A control whose value is one of a list of selections, each with a
// description (a clock-source selector, for example).
#pragma once

#include <IOKit/audio/IOAudioControl.h>

#include <mutex>
#include <string>
#include <vector>

class IOAudioSelectorControl : public IOAudioControl {
    OSDeclareDefaultStructors(IOAudioSelectorControl)

public:
    // A new control, retained for the caller, or null.
    static IOAudioSelectorControl* create(SInt32 initialValue, UInt32 channelID,
                                          const char* channelName = nullptr, UInt32 cntrlID = 0,
                                          UInt32 subType = 0, UInt32 usage = 0);

    // kIOReturnBadArgument without a description, kIOReturnError for a
    // value that is already a selection.
    virtual IOReturn addAvailableSelection(SInt32 selectionValue, const char* selectionDescription);
    bool valueExists(SInt32 selectionValue) const;
    unsigned int getNumSelections() const;
    // The selection's description, or "" when there is no such selection.
    std::string getSelectionDescription(SInt32 selectionValue) const;

protected:
    // Only a selection is accepted.
    IOReturn validateValue(SInt32 newValue) override;

private:
    struct Selection {
        SInt32 value;
        std::string description;
    };
    const Selection* findLocked(SInt32 value) const;

    mutable std::mutex fLock;
    std::vector<Selection> fSelections;
};
