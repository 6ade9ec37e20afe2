// Run loops, their sources and observers. One lock guards every loop's
// modes and flags and every source's state; each loop waits on its own
// condition. Callbacks are called with the lock released and their objects
// retained.
#include "CFInternal.h"

#include "SimClock.h"
#include "SimCondition.h"

#include <algorithm>
#include <map>
#include <mutex>

// Holds a copy of the caller's context; when the last reference goes, info is handed to release if
// there is one. That is caller code and may call back into this API, so references to sources are
// dropped only with the lock released.
struct __CFRunLoopSource : CFObject {
    ~__CFRunLoopSource() override {
        if (context.release) context.release(context.info);
    }
    CFIndex order = 0;
    CFRunLoopSourceContext context{};
    bool signalled = false;
    bool valid = true;
    std::vector<CFRunLoopRef> loops;  // the loops it is in, not retained
};

// An observer with repeats false is called once: notifyObservers clears valid as it picks it.
struct __CFRunLoopObserver : CFObject {
    ~__CFRunLoopObserver() override {
        if (context.release) context.release(context.info);
    }
    CFOptionFlags activities = 0;
    bool repeats = true;
    CFIndex order = 0;
    CFRunLoopObserverCallBack callout = nullptr;
    CFRunLoopObserverContext context{};
    bool valid = true;
};

// One loop per thread, made by CFRunLoopGetCurrent. Other threads change its state under the lock
// and then notify changed, on which the owning thread waits.
struct __CFRunLoop : CFObject {
    struct Mode {
        std::vector<CFRunLoopSourceRef> sources;  // retained
        std::vector<CFRunLoopObserverRef> observers;  // retained
    };
    ~__CFRunLoop() override;

    platform::SimCondition changed;
    std::map<std::string, Mode> modes;
    std::vector<std::string> running;  // modes of the runs in progress, innermost last
    // Consumed by the run that returns kCFRunLoopRunStopped, so with nested runs one stop ends
    // only one of them.
    bool stopped = false;
    // Ends a single wait, not the run. Set while nobody waits, it makes the next wait return at
    // once.
    bool woken = false;
};

namespace {

using platform::SimClock;
using Lock = std::unique_lock<std::mutex>;

// The mutex is not recursive: calling a callback, or releasing an object whose destructor locks,
// while holding it would deadlock.
std::mutex& runLoopLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Never destroyed: loops on other threads may still run at exit.
CFStringRef constantString(const char* text) {
    auto* s = new __CFString(text);
    s->immortal = true;
    return s;
}

}  // namespace

const CFStringRef kCFRunLoopDefaultMode = constantString("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = constantString("kCFRunLoopCommonModes");

namespace {

// Common modes are the default mode here.
std::string modeName(CFStringRef mode) {
    // Modes are matched by text, so a caller's own string with the same characters names the same
    // mode. Null also means the default mode.
    if (!mode || mode->text == kCFRunLoopCommonModes->text) return kCFRunLoopDefaultMode->text;
    return mode->text;
}

template <class T>
void releaseAll(const std::vector<T>& objects) {
    // Call without the lock: the last release of a source or observer runs the caller's release
    // callback.
    for (T object : objects) CFRelease(object);
}

// The result tells the caller whether an entry was really removed, and so whether the reference
// that entry held must be released.
template <class T>
bool erase(std::vector<T>& list, T item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

bool inAnyMode(CFRunLoopRef rl, CFRunLoopSourceRef source) {
    for (const auto& [name, mode] : rl->modes)
        if (std::find(mode.sources.begin(), mode.sources.end(), source) != mode.sources.end())
            return true;
    return false;
}

// The thread's loop, released when the thread ends.
struct ThreadLoop {
    ~ThreadLoop() { CFRelease(loop); }
    CFRunLoopRef loop = nullptr;
};

// Calls the mode's observers of the activity (the lock is released meanwhile).
void notifyObservers(CFRunLoopRef rl, const std::string& mode, CFRunLoopActivity activity,
                     Lock& lock) {
    // Works on a copy, because callbacks run unlocked and may add or remove observers, which would
    // invalidate an iteration over the mode's own list.
    std::vector<CFRunLoopObserverRef> due;
    for (CFRunLoopObserverRef o : rl->modes[mode].observers)
        if (o->valid && (o->activities & activity)) due.push_back(o);
    if (due.empty()) return;
    // Stable, so observers of equal order keep the sequence in which they were added.
    std::stable_sort(due.begin(), due.end(), [](auto a, auto b) { return a->order < b->order; });
    for (CFRunLoopObserverRef o : due) {
        // The extra reference keeps the observer alive if a callback removes it. One-shot
        // observers are switched off before unlocking, so a nested run inside a callback doesn't
        // call them again.
        CFRetain(o);
        if (!o->repeats) o->valid = false;
    }
    lock.unlock();
    for (CFRunLoopObserverRef o : due) o->callout(o, activity, o->context.info);
    releaseAll(due);
    lock.lock();
}

// Performs the mode's signalled sources, lowest order first; true when any did.
bool performSources(CFRunLoopRef rl, const std::string& mode, Lock& lock) {
    std::vector<CFRunLoopSourceRef> due;
    for (CFRunLoopSourceRef s : rl->modes[mode].sources)
        if (s->valid && s->signalled) due.push_back(s);
    if (due.empty()) return false;
    std::stable_sort(due.begin(), due.end(), [](auto a, auto b) { return a->order < b->order; });
    for (CFRunLoopSourceRef s : due) {
        // Cleared before the callback, so a signal sent while it runs leads to another pass. The
        // flag belongs to the source, not the loop: of several loops holding it, the first to get
        // here performs it.
        s->signalled = false;
        CFRetain(s);
    }
    lock.unlock();
    for (CFRunLoopSourceRef s : due)
        if (s->context.perform) s->context.perform(s->context.info);
    releaseAll(due);
    lock.lock();
    return true;
}

bool anySignalled(CFRunLoopRef rl, const std::string& mode) {
    const auto& sources = rl->modes[mode].sources;
    return std::any_of(sources.begin(), sources.end(),
                       [](CFRunLoopSourceRef s) { return s->valid && s->signalled; });
}

bool hasSources(CFRunLoopRef rl, const std::string& mode) {
    // Looks the mode up with find, so asking about an unknown mode doesn't create it.
    auto it = rl->modes.find(mode);
    return it != rl->modes.end() && !it->second.sources.empty();
}

uint64_t deadlineAfter(CFTimeInterval seconds) {
    const uint64_t now = SimClock::now();
    if (seconds <= 0) return now;
    const double ns = seconds * double(SimClock::kNsPerSecond);
    // The sum is capped instead of wrapping: 0.5 seconds adds half of kNsPerSecond to now, while a
    // huge interval gives UINT64_MAX. Zero or negative intervals return now above, so the run
    // makes one pass without waiting.
    return ns >= double(UINT64_MAX - now) ? UINT64_MAX : now + static_cast<uint64_t>(ns);
}

// Runs one mode until a source was handled (if asked for), a stop, the loss of its last source, or
// the deadline, tested in that order after each pass. The lock is held throughout except during
// callbacks and the wait, so state must be read afresh after each of those.
SInt32 runLoop(CFRunLoopRef rl, const std::string& mode, uint64_t deadline,
               bool returnAfterSourceHandled) {
    Lock lock(runLoopLock());
    // These two returns come before the mode is entered, so observers see neither entry nor exit.
    if (!hasSources(rl, mode)) return kCFRunLoopRunFinished;
    if (rl->stopped) {
        rl->stopped = false;
        return kCFRunLoopRunStopped;
    }
    // Nested runs stack up here, and CFRunLoopCopyCurrentMode reports the last one. Every push is
    // matched by the pop at the end.
    rl->running.push_back(mode);
    notifyObservers(rl, mode, kCFRunLoopEntry, lock);
    SInt32 result = 0;
    while (!result) {
        bool handled = performSources(rl, mode, lock);
        // Tested before stopped, so a stop requested by the handled source's callback stays
        // pending for the next run.
        if (handled && returnAfterSourceHandled) {
            result = kCFRunLoopRunHandledSource;
        } else if (rl->stopped) {
            rl->stopped = false;
            result = kCFRunLoopRunStopped;
        } else if (!hasSources(rl, mode)) {
            result = kCFRunLoopRunFinished;
        } else if (SimClock::now() >= deadline) {
            result = kCFRunLoopRunTimedOut;
        } else if (!handled) {
            // Reached only when the pass performed nothing; after a handled source the loop goes
            // round again first, picking up sources signalled meanwhile.
            notifyObservers(rl, mode, kCFRunLoopBeforeWaiting, lock);
            // The condition tests state rather than the notification itself, so a signal, stop or
            // wake-up that arrived while the observers ran unlocked still ends the wait.
            rl->changed.waitUntil(lock, deadline, [&] {
                return rl->woken || rl->stopped || anySignalled(rl, mode) || !hasSources(rl, mode);
            });
            rl->woken = false;
            notifyObservers(rl, mode, kCFRunLoopAfterWaiting, lock);
        }
    }
    notifyObservers(rl, mode, kCFRunLoopExit, lock);
    rl->running.pop_back();
    return result;
}

}  // namespace

// Sources point back to their loops without retaining them, so this loop must take itself out of
// each source's list. The references are gathered under the lock and released after it, because a
// source's or observer's destructor calls caller code.
__CFRunLoop::~__CFRunLoop() {
    std::vector<CFTypeRef> held;
    {
        Lock lock(runLoopLock());
        for (auto& [name, mode] : modes) {
            for (CFRunLoopSourceRef s : mode.sources) {
                erase(s->loops, this);
                held.push_back(s);
            }
            held.insert(held.end(), mode.observers.begin(), mode.observers.end());
        }
        modes.clear();
    }
    releaseAll(held);
}

extern "C" {

CFRunLoopRef CFRunLoopGetCurrent(void) {
    thread_local ThreadLoop current;
    // Created on a thread's first call. The thread owns the reference, so callers that keep the
    // loop longer must retain it.
    if (!current.loop) current.loop = new __CFRunLoop;
    return current.loop;
}

void CFRunLoopRun(void) {
    // With this deadline the run doesn't time out in practice; it ends on a stop or when the
    // default mode has no sources left.
    runLoop(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode->text, UINT64_MAX, false);
}

SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled) {
    return runLoop(CFRunLoopGetCurrent(), modeName(mode), deadlineAfter(seconds),
                   returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (!rl) return;
    Lock lock(runLoopLock());
    rl->stopped = true;
    rl->changed.notifyAll();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (!rl) return;
    Lock lock(runLoopLock());
    rl->woken = true;
    rl->changed.notifyAll();
}

CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl) {
    if (!rl) return nullptr;
    Lock lock(runLoopLock());
    // The caller owns the new string; null means that no run is in progress.
    return rl->running.empty() ? nullptr : new __CFString(rl->running.back());
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    if (!rl || !source) return;
    Lock lock(runLoopLock());
    if (!source->valid) return;
    auto& sources = rl->modes[modeName(mode)].sources;
    // A source is in a mode at most once, so a repeated add takes no second reference.
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) return;
    CFRetain(source);
    sources.push_back(source);
    // The loop is listed once however many of its modes hold the source.
    if (std::find(source->loops.begin(), source->loops.end(), rl) == source->loops.end())
        source->loops.push_back(rl);
    // The source may have been signalled before it was added, so a waiting loop has to look again.
    rl->changed.notifyAll();
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    if (!rl || !source) return;
    {
        Lock lock(runLoopLock());
        if (!erase(rl->modes[modeName(mode)].sources, source)) return;
        // The back pointer goes only when no other mode of this loop still holds the source.
        if (!inAnyMode(rl, source)) erase(source->loops, rl);
        // Wakes a waiting run so that it can finish if this was the mode's last source.
        rl->changed.notifyAll();
    }
    // Outside the lock, since this may be the last reference and run the release callback.
    CFRelease(source);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    if (!rl || !source) return false;
    Lock lock(runLoopLock());
    const auto& sources = rl->modes[modeName(mode)].sources;
    return std::find(sources.begin(), sources.end(), source) != sources.end();
}

void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode) {
    if (!rl || !observer) return;
    Lock lock(runLoopLock());
    auto& observers = rl->modes[modeName(mode)].observers;
    if (!observer->valid ||
        std::find(observers.begin(), observers.end(), observer) != observers.end())
        return;
    CFRetain(observer);
    observers.push_back(observer);
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode) {
    if (!rl || !observer) return;
    {
        Lock lock(runLoopLock());
        if (!erase(rl->modes[modeName(mode)].observers, observer)) return;
    }
    CFRelease(observer);
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order,
                                         CFRunLoopSourceContext* context) {
    if (!context) return nullptr;
    auto* source = new __CFRunLoopSource;
    source->order = order;
    source->context = *context;
    // What retain returns replaces info, and it is this pointer that perform and release later
    // receive.
    if (context->retain) source->context.info = const_cast<void*>(context->retain(context->info));
    return source;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
    if (!source) return;
    Lock lock(runLoopLock());
    // Only sets the flag. A loop already waiting is not notified; callers follow with
    // CFRunLoopWakeUp, or use signalAndWake.
    source->signalled = true;
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    if (!source) return;
    std::vector<CFTypeRef> held;
    {
        Lock lock(runLoopLock());
        source->valid = false;
        // Takes the source out of every mode of every loop holding it, noting one reference per
        // removal: a source in two modes is released twice after unlocking. Each loop is notified,
        // as its run may now have no sources.
        for (CFRunLoopRef rl : source->loops) {
            for (auto& [name, mode] : rl->modes)
                if (erase(mode.sources, source)) held.push_back(source);
            rl->changed.notifyAll();
        }
        source->loops.clear();
    }
    releaseAll(held);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
    if (!source) return false;
    Lock lock(runLoopLock());
    return source->valid;
}

CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities,
                                             Boolean repeats, CFIndex order,
                                             CFRunLoopObserverCallBack callout,
                                             CFRunLoopObserverContext* context) {
    if (!callout) return nullptr;
    auto* observer = new __CFRunLoopObserver;
    observer->activities = activities;
    observer->repeats = repeats;
    observer->order = order;
    observer->callout = callout;
    if (context) {
        observer->context = *context;
        // As with sources, the retained pointer replaces info; without a context it stays null and
        // is passed to the callout that way.
        if (context->retain)
            observer->context.info = const_cast<void*>(context->retain(context->info));
    }
    return observer;
}

void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer) {
    if (!observer) return;
    Lock lock(runLoopLock());
    // The observer stays in its modes, still retained, but notifyObservers passes over it from now
    // on.
    observer->valid = false;
}

}  // extern "C"

namespace platform::user::cf {

void signalAndWake(CFRunLoopSourceRef source) {
    Lock lock(runLoopLock());
    source->signalled = true;
    // The wait's condition sees the signalled flag, so woken is not needed. A loop running a mode
    // without this source goes on waiting.
    for (CFRunLoopRef rl : source->loops) rl->changed.notifyAll();
}

}  // namespace platform::user::cf
