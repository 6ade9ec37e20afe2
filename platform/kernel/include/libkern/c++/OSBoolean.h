// The two boolean values. They are singletons: retain and release do
// nothing, and comparing with kOSBooleanTrue/kOSBooleanFalse by pointer works.
#pragma once

#include <libkern/c++/OSObject.h>

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean)

public:
    static OSBoolean* withBoolean(bool value);

    bool isTrue() const { return fValue; }
    bool isFalse() const { return !fValue; }
    bool getValue() const { return fValue; }

    void retain() const override {}
    void release() const override {}
    bool isEqualTo(const OSObject* other) const override { return other == this; }
    virtual bool isEqualTo(const OSBoolean* other) const { return other == this; }

private:
    friend OSBoolean* libkernMakeBoolean(bool value);
    bool fValue = false;
};

extern OSBoolean* const kOSBooleanTrue;
extern OSBoolean* const kOSBooleanFalse;
