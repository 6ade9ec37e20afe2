// An immutable string.
#pragma once

#include <libkern/c++/OSObject.h>

#include <string>

// Wraps a std::string; the pointer from getCStringNoCopy() points into this object, so it must not
// be used after the object is freed.
class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString)

public:
    static OSString* withCString(const char* cString);
    static OSString* withString(const OSString* string);
    virtual bool initWithCString(const char* cString);

    const char* getCStringNoCopy() const { return fValue.c_str(); }
    unsigned int getLength() const { return static_cast<unsigned int>(fValue.size()); }
    // An index at or past the length gives 0: index 3 of "abc" is 0.
    char getChar(unsigned int index) const { return index < fValue.size() ? fValue[index] : 0; }

    bool isEqualTo(const OSObject* other) const override;
    virtual bool isEqualTo(const OSString* other) const;
    virtual bool isEqualTo(const char* cString) const;

private:
    std::string fValue;
};
