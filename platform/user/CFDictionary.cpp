// Mutable dictionaries with text keys: what matching is written in.
#include "CFInternal.h"

namespace {

const void* retainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void releaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }

// The key's text, or null for a key that is no string.
const std::string* keyText(const void* key) {
    // The key must be null or point to a CFObject, since the cast from void cannot check that; the
    // dynamic cast then tells strings from other objects.
    const auto* s = dynamic_cast<const __CFString*>(static_cast<const CFObject*>(key));
    return s ? &s->text : nullptr;
}

}  // namespace

__CFDictionary::~__CFDictionary() {
    // Gives back the one reference each entry holds on its value.
    for (auto& entry : entries) CFRelease(entry.second);
}

extern "C" {

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, retainValue, releaseValue,
                                                                nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainValue, releaseValue,
                                                                    nullptr, nullptr};

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    // The tables are compared by address, not by content. Entries are always text keys with
    // retained values, so other callbacks could not be honoured and yield null.
    if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks ||
        valueCallBacks != &kCFTypeDictionaryValueCallBacks)
        return nullptr;
    return platform::user::cf::createDictionary();
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    const std::string* text = theDict && value ? keyText(key) : nullptr;
    if (!text) return;
    // Adding never replaces: after "a" is added with one value, adding "a" with another keeps the
    // first.
    for (const auto& entry : theDict->entries)
        if (entry.first == *text) return;
    // The key's text is copied, so the key object is not retained.
    theDict->entries.emplace_back(*text, CFRetain(value));
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    const std::string* text = theDict && value ? keyText(key) : nullptr;
    if (text) platform::user::cf::setValue(theDict, *text, value);
}

}  // extern "C"

namespace platform::user::cf {

CFMutableDictionaryRef createDictionary() { return new __CFDictionary; }

void setValue(CFMutableDictionaryRef dictionary, const std::string& key, CFTypeRef value) {
    // Retained before the old value is released: if both are the same object and the dictionary
    // holds its last reference, releasing first would destroy it.
    CFRetain(value);
    for (auto& entry : dictionary->entries) {
        if (entry.first == key) {
            CFRelease(entry.second);
            entry.second = value;
            return;
        }
    }
    dictionary->entries.emplace_back(key, value);
}

}  // namespace platform::user::cf
