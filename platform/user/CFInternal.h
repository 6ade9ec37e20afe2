// The objects behind CoreFoundation's references, and what the IOKit
// stand-in needs of them. Not for product code.
#pragma once

#include "CoreFoundation.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Base of every object behind a CFTypeRef.
struct CFObject {
    virtual ~CFObject() = default;
    virtual bool equals(const CFObject* other) const { return this == other; }
    std::atomic<CFIndex> refs{1};
    bool immortal = false;  // the constant strings
};

struct __CFString : CFObject {
    explicit __CFString(std::string t) : text(std::move(t)) {}
    bool equals(const CFObject* other) const override;
    const std::string text;
};

// Text keys and values: the matching dictionaries of IOKit.
struct __CFDictionary : CFObject {
    std::vector<std::pair<std::string, std::string>> entries;
};

namespace platform::user::cf {

CFMutableDictionaryRef createDictionary();
void setText(CFMutableDictionaryRef dictionary, const std::string& key, const std::string& value);

// Signals the source and wakes every loop it is in.
void signalAndWake(CFRunLoopSourceRef source);

}  // namespace platform::user::cf
