#include <platform/kernel/KernelLog.h>

#include "SimClock.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace platform {
namespace {

struct LogState {
    std::mutex lock;
    std::condition_variable written;
    std::deque<std::string> lines;
    bool echo = false;
    std::FILE* file = nullptr;
};

// Never destroyed: threads may still log while the process exits.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

void emit(LogState& s, const std::string& line) {
    if (!s.echo && !s.file) return;
    uint64_t ns = SimClock::now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%6llu.%06llu] ",
                  static_cast<unsigned long long>(ns / SimClock::kNsPerSecond),
                  static_cast<unsigned long long>(ns % SimClock::kNsPerSecond / 1000));
    if (s.echo) std::fprintf(stderr, "%s%s\n", stamp, line.c_str());
    if (s.file) {
        std::fprintf(s.file, "%s%s\n", stamp, line.c_str());
        std::fflush(s.file);
    }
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
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            s.lines.push_back(text.substr(start, end - start));
            emit(s, s.lines.back());
            if (s.lines.size() > kMaxLines) s.lines.pop_front();
            start = end + 1;
        }
    }
    s.written.notify_all();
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

bool KernelLog::waitFor(const std::string& substring, uint64_t timeoutNs) {
    LogState& s = state();
    uint64_t now = SimClock::now();
    uint64_t deadline = timeoutNs > UINT64_MAX - now ? UINT64_MAX : now + timeoutNs;
    std::unique_lock<std::mutex> lock(s.lock);
    return SimClock::waitUntil(lock, s.written, deadline,
                               [&] { return anyLineContains(s, substring); });
}

void KernelLog::setEcho(bool on) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.echo = on;
}

bool KernelLog::setFile(const std::string& path) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.file) std::fclose(s.file);
    s.file = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
    return path.empty() || s.file;
}

}  // namespace platform
