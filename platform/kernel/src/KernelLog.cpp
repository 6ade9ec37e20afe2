/*
 * Keeps recent log lines in memory for searching and waiting, and copies them to stderr and a
 * rotating file when those are on. Each text is split into lines, stored, then passed on for
 * output, where identical lines in a row are collapsed into a count. That count is written when a
 * different line arrives, when an output changes, on flush, or by a background thread once its
 * time window ends. A single lock guards all of this state, and the helpers that take the state
 * expect it to be held.
 */
#include <platform/kernel/KernelLog.h>

#include "RotatingLogFile.h"
#include "SimClock.h"
#include "SimCondition.h"
#include "SimThread.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace platform {
namespace {

struct LogState {
    std::mutex lock;
    SimCondition written;
    std::deque<std::string> lines;
    bool echo = false;
    RotatingLogFile file{KernelLog::kDefaultFileBytes, KernelLog::kDefaultOldFiles};

    // Repeats of the line last written out, counted instead of written; a
    // burst is numbered so that the flusher knows it is still the same one.
    std::string previous;
    // Tells "no previous line" from an empty one; without it a first empty line would match the
    // empty string and be counted as a repeat.
    bool havePrevious = false;
    uint64_t repeats = 0;
    uint64_t burst = 0;
    uint64_t burstStartNs = 0;
    uint64_t lastRepeatNs = 0;
    SimCondition burstStarted;
    bool flusherStarted = false;
};

// Never destroyed: threads may still log while the process exits.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

// The stamp is seconds and microseconds: 12,345,678,901 ns gives 12.345678, padded on the left.
// Output made here is not added to the lines in memory.
void writeOut(LogState& s, uint64_t ns, const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%6llu.%06llu] ",
                  static_cast<unsigned long long>(ns / SimClock::kNsPerSecond),
                  static_cast<unsigned long long>(ns % SimClock::kNsPerSecond / 1000));
    if (s.echo) std::fprintf(stderr, "%s%s\n", stamp, line.c_str());
    s.file.write(stamp + line + "\n");
}

void flushRepeats(LogState& s) {
    if (s.repeats == 0) return;
    // Stamped with the time of the last repeat, not of the flush. Four equal lines in a row give
    // the line itself and then "repeated 3 times".
    writeOut(s, s.lastRepeatNs, "last message repeated " + std::to_string(s.repeats) + " times");
    s.repeats = 0;
}

// A count waits at most kRepeatWindowNs for a line that is not a repeat.
void flusherMain(LogState& s) {
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        s.burstStarted.wait(lock, [&] { return s.repeats > 0; });
        const uint64_t burst = s.burst;
        // Ends early if a new burst starts, since the count of the old one was then already
        // written.
        s.burstStarted.waitUntil(lock, s.burstStartNs + KernelLog::kRepeatWindowNs,
                                 [&] { return s.burst != burst || s.repeats == 0; });
        // Only the burst that was waited for is flushed; a newer one gets its own full window.
        if (s.burst == burst) flushRepeats(s);
    }
}

void countRepeat(LogState& s, uint64_t ns) {
    s.lastRepeatNs = ns;
    // Only the first repeat opens a window. Later ones raise the count without extending it, so a
    // steady stream is still reported regularly.
    if (s.repeats++ > 0) return;
    ++s.burst;
    s.burstStartNs = ns;
    if (!s.flusherStarted) {
        SimThread([&s] { flusherMain(s); }).detach();
        s.flusherStarted = true;
    }
    s.burstStarted.notifyAll();
}

// Identical lines in a row reach stderr and the file once, then as a count.
void emit(LogState& s, const std::string& line) {
    // With no output on, repeats are not tracked either; the line is only kept in memory.
    if (!s.echo && !s.file.isOpen()) return;
    const uint64_t ns = SimClock::now();
    if (s.havePrevious && line == s.previous) return countRepeat(s, ns);
    // The owed count goes out first, so that it stands directly after the line it refers to.
    flushRepeats(s);
    s.previous = line;
    s.havePrevious = true;
    writeOut(s, ns, line);
}

// Before stderr or the file change: the next line starts afresh.
void endRepeats(LogState& s) {
    // The count belongs to the old output. Forgetting the previous line makes the new output begin
    // with a full line and not with a count of something it does not contain.
    flushRepeats(s);
    s.havePrevious = false;
}

bool anyLineContains(const LogState& s, const std::string& substring) {
    for (const std::string& line : s.lines)
        if (line.find(substring) != std::string::npos) return true;
    return false;
}

}  // namespace

void KernelLog::write(const std::string& text) {
    LogState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        size_t start = 0;
        // "a\nb\n" yields a and b, with no empty line for the final newline, while "a\n\nb" keeps
        // the empty one between. Text without a newline counts as a whole line; a later call does
        // not continue it.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            s.lines.push_back(text.substr(start, end - start));
            emit(s, s.lines.back());
            if (s.lines.size() > kMaxLines) s.lines.pop_front();
            start = end + 1;
        }
    }
    s.written.notifyAll();
}

std::vector<std::string> KernelLog::lines() {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return std::vector<std::string>(s.lines.begin(), s.lines.end());
}

void KernelLog::clear() {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
}

bool KernelLog::contains(const std::string& substring) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return anyLineContains(s, substring);
}

// Lines already in memory count, so this can return at once for something logged earlier. The
// deadline saturates for huge timeouts instead of wrapping.
bool KernelLog::waitFor(const std::string& substring, uint64_t timeoutNs) {
    LogState& s = state();
    uint64_t now = SimClock::now();
    uint64_t deadline = timeoutNs > UINT64_MAX - now ? UINT64_MAX : now + timeoutNs;
    std::unique_lock<std::mutex> lock(s.lock);
    return s.written.waitUntil(lock, deadline, [&] { return anyLineContains(s, substring); });
}

void KernelLog::setEcho(bool on) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    endRepeats(s);
    s.echo = on;
}

bool KernelLog::setFile(const std::string& path) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    endRepeats(s);
    s.file.close();
    // An empty path just closes the current file and counts as success.
    return path.empty() || s.file.open(path);
}

void KernelLog::setFileRotation(uint64_t fileBytes, unsigned oldFiles) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.file.setLimits(fileBytes, oldFiles);
}

void KernelLog::flush() {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    flushRepeats(s);
}

}  // namespace platform
