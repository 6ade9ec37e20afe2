// Counted objects and strings.
#include "CFInternal.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

// The cast adjusts no address, so it relies on CFObject being the first base of every type behind
// a reference.
const CFObject* objectOf(CFTypeRef cf) { return static_cast<const CFObject*>(cf); }

}  // namespace

bool __CFString::equals(const CFObject* other) const {
    const auto* s = dynamic_cast<const __CFString*>(other);
    return s && s->text == text;
}

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
    // Immortal objects are not counted at all, so their count stays at 1.
    if (cf && !objectOf(cf)->immortal) const_cast<CFObject*>(objectOf(cf))->refs++;
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (!cf || objectOf(cf)->immortal) return;
    CFObject* object = const_cast<CFObject*>(objectOf(cf));
    // The decrement is atomic, so of several threads releasing at once only the one that reaches
    // zero deletes.
    if (--object->refs == 0) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? objectOf(cf)->refs.load() : 0; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    if (cf1 == cf2) return true;
    // The first object's type decides what equality means; types that don't override equals
    // compare by identity.
    return cf1 && cf2 && objectOf(cf1)->equals(objectOf(cf2));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding) {
    return cStr ? new __CFString(cStr) : nullptr;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding) {
    if (!theString || !buffer || bufferSize <= 0) return false;
    const std::string& text = theString->text;
    // The terminator needs room too: "abc" fits a buffer of 4, while a size of 3 returns false and
    // leaves the buffer untouched.
    if (text.size() + 1 > static_cast<size_t>(bufferSize)) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

CFStringRef __CFStringMakeConstantString(const char* cStr) {
    if (!cStr) return nullptr;
    // Never destroyed: constants outlive every object that holds them.
    static auto* lock = new std::mutex;
    static auto* constants = new std::map<std::string, CFStringRef>;
    std::lock_guard<std::mutex> guard(*lock);
    // A new text gets a null entry here, filled in below; later calls with equal text return the
    // same object.
    CFStringRef& constant = (*constants)[cStr];
    if (!constant) {
        auto* s = new __CFString(cStr);
        s->immortal = true;
        constant = s;
    }
    return constant;
}

}  // extern "C"
