// Counted objects, strings and dictionaries.
#include "CFInternal.h"

#include <cstring>

namespace {

const CFObject* objectOf(CFTypeRef cf) { return static_cast<const CFObject*>(cf); }

}  // namespace

bool __CFString::equals(const CFObject* other) const {
    const auto* s = dynamic_cast<const __CFString*>(other);
    return s && s->text == text;
}

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf && !objectOf(cf)->immortal) const_cast<CFObject*>(objectOf(cf))->refs++;
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (!cf || objectOf(cf)->immortal) return;
    CFObject* object = const_cast<CFObject*>(objectOf(cf));
    if (--object->refs == 0) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? objectOf(cf)->refs.load() : 0; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    if (cf1 == cf2) return true;
    return cf1 && cf2 && objectOf(cf1)->equals(objectOf(cf2));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding) {
    return cStr ? new __CFString(cStr) : nullptr;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding) {
    if (!theString || !buffer || bufferSize <= 0) return false;
    const std::string& text = theString->text;
    if (text.size() + 1 > static_cast<size_t>(bufferSize)) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // extern "C"

namespace platform::user::cf {

CFMutableDictionaryRef createDictionary() { return new __CFDictionary; }

void setText(CFMutableDictionaryRef dictionary, const std::string& key, const std::string& value) {
    for (auto& entry : dictionary->entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    dictionary->entries.emplace_back(key, value);
}

}  // namespace platform::user::cf
