// CoreFoundation as the product uses it: counted objects, strings (the
// run-loop modes), the dictionaries IOServiceMatching makes, and run loops
// with their sources and observers.
//
// Run loops: each thread has one, made by its first CFRunLoopGetCurrent and
// kept until the thread ends. A run performs the signalled sources of its
// mode on the loop's thread and calls the mode's observers; it ends when
// CFRunLoopStop is called (from any thread; a stop while the loop is not
// running ends its next run at once), when its mode has no sources, or when
// its time is up. Waits follow the machine's clock. Callbacks run with no
// lock held, so they may add and remove sources, stop the loop or run it
// again in another mode.
#pragma once

#include "MacTypes.h"

#include <cstdint>

typedef const void* CFTypeRef;
typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef double CFTimeInterval;
typedef UInt32 CFStringEncoding;

typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFRunLoopObserver* CFRunLoopObserverRef;

#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

enum { kCFStringEncodingUTF8 = 0x08000100 };

typedef CFOptionFlags CFRunLoopActivity;
enum : CFOptionFlags {
    kCFRunLoopEntry = 1u << 0,
    kCFRunLoopBeforeWaiting = 1u << 5,
    kCFRunLoopAfterWaiting = 1u << 6,
    kCFRunLoopExit = 1u << 7,
    kCFRunLoopAllActivities = 0x0FFFFFFFu,
};

// Results of CFRunLoopRunInMode.
enum {
    kCFRunLoopRunFinished = 1,  // the mode has no sources
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

// A source signalled with CFRunLoopSourceSignal performs on the loop it was
// added to (after CFRunLoopWakeUp when the loop waits). Of its context,
// info, retain, release and perform are used.
struct CFRunLoopSourceContext {
    CFIndex version;  // 0
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFStringRef mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFStringRef mode);
    void (*perform)(void* info);
};

// Of an observer's context, info, retain and release are used.
struct CFRunLoopObserverContext {
    CFIndex version;  // 0
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};

typedef void (*CFRunLoopObserverCallBack)(CFRunLoopObserverRef observer,
                                          CFRunLoopActivity activity, void* info);

extern "C" {

// --- Objects
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
// Strings by their text, other objects by identity.
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

// --- Strings (UTF-8 text)
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
// False when the text and its NUL do not fit.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

// --- Run loops
extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;  // the default mode here

CFRunLoopRef CFRunLoopGetCurrent(void);
// Runs the current thread's loop in the default mode until it is stopped or
// the mode has no sources; enters it once for the whole run.
void CFRunLoopRun(void);
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
// The mode of the innermost run, retained for the caller; null while the
// loop is not running.
CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl);

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode);
void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode);

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                         CFRunLoopSourceContext* context);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Takes the source out of every loop; it never performs again.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

// Called for the activities in the mask, lowest order first; one that does
// not repeat is invalidated after its first call.
CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef allocator, CFOptionFlags activities,
                                             Boolean repeats, CFIndex order,
                                             CFRunLoopObserverCallBack callout,
                                             CFRunLoopObserverContext* context);
void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer);

}  // extern "C"
