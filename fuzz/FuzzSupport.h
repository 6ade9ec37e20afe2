// What the fuzz targets share: an oracle's verdict, a scratch folder of the
// process, and waiting for a condition with a bound.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Eventually.h"

namespace muvx_fuzz {

// An oracle found a fault: says what and stops, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("fuzz oracle: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// A folder of this process's own under TMPDIR (or /tmp), made at the first
// call. Removed when the process exits normally; a crash leaves it for a look.
inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/muvx-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) fail("cannot make a scratch folder from %s", pattern.c_str());
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratchFolder(), ignored);
    }) == 0;
    (void)removedAtExit;
    return folder;
}

// The tests' eventually, looking every 200 us: false after `seconds`.
template <class Pred>
bool eventually(Pred pred, double seconds) {
    const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    return platform::testing::eventually(pred, bound, platform::testing::Pause{std::chrono::microseconds(200)});
}

}  // namespace muvx_fuzz
