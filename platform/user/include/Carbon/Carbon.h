// Carbon as the product uses it: the standard alert, played on a terminal.
//
// The alert's texts and buttons go to standard error; the answer is the next
// entry of MUVX_ALERT_ANSWERS when that is set (comma-separated button
// numbers, each alert takes one and leaves the rest), else a line from
// standard input: a button number or title, or an empty line for the default
// button. End of input hits the cancel button when there is one, otherwise
// the default button, so an unattended run never confirms by accident.
#pragma once

#include <MacTypes.h>

typedef SInt16 AlertType;
enum {
    kAlertStopAlert = 0,
    kAlertNoteAlert = 1,
    kAlertCautionAlert = 2,
    kAlertPlainAlert = 3,
};

enum {
    kAlertStdAlertOKButton = 1,
    kAlertStdAlertCancelButton = 2,
    kAlertStdAlertOtherButton = 3,
    kAlertStdAlertHelpButton = 4,
};

enum {
    kWindowDefaultPosition = 0,
};

typedef void* ModalFilterUPP;

struct AlertStdAlertParamRec {
    Boolean movable;
    Boolean helpButton;
    ModalFilterUPP filterProc;
    ConstStringPtr defaultText;  // null: "OK"
    ConstStringPtr cancelText;   // null: no cancel button
    ConstStringPtr otherText;    // null: no third button
    SInt16 defaultButton;
    SInt16 cancelButton;
    UInt16 position;
};
typedef AlertStdAlertParamRec* AlertStdAlertParamPtr;

// Without a parameter record the alert has a single "OK" button. Returns
// paramErr (and leaves *outItemHit alone) when a set answer names no button.
OSErr StandardAlert(AlertType inAlertType, ConstStr255Param inError, ConstStr255Param inExplanation,
                    const AlertStdAlertParamRec* inAlertParam, SInt16* outItemHit);
