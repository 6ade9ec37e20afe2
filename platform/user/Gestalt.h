// The system-information query. Only the system version is known here.
//
// The version reported is MUVX_SYSTEM_VERSION when set (hexadecimal BCD,
// "0x1058" or "1058"), else 10.6.8. A setting that is not such a number makes
// the query fail with gestaltUnknownErr, so tests can reach that path too.
#pragma once

#include <MacTypes.h>

enum {
    gestaltSystemVersion = 0x73797376,  // 'sysv'
};

enum {
    gestaltUnknownErr = -5550,
    gestaltUndefSelectorErr = -5551,
};

OSErr Gestalt(OSType selector, SInt32* response);
