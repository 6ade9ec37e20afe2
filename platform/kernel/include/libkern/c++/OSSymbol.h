// A string used as a key. Symbols compare by value here (they are not
// uniqued), so compare them with isEqualTo, never by pointer.
#pragma once

#include <libkern/c++/OSString.h>

class OSSymbol : public OSString {
    OSDeclareDefaultStructors(OSSymbol)

public:
    static const OSSymbol* withCString(const char* cString);
    static const OSSymbol* withString(const OSString* string);
};
