// CoreServices as the product uses it: the system-information query and the
// conversion of C strings to length-prefixed strings.
#pragma once

#include <MacTypes.h>

enum {
    gestaltSystemVersion = 0x73797376,  // 'sysv'
};

enum {
    gestaltUnknownErr = -5550,
    gestaltUndefSelectorErr = -5551,
};

// Only the system version is known here: MUVX_SYSTEM_VERSION when set
// (hexadecimal BCD, "0x1058" or "1058"), else 10.6.8. A setting that is not
// such a number makes the query fail with gestaltUnknownErr, so tests can
// reach that path too.
OSErr Gestalt(OSType selector, SInt32* response);

// Copies src into dst as a length-prefixed string, cut at 255 bytes.
void CopyCStringToPascal(const char* src, Str255 dst);
