/*
 * Prints names one a line, carrying on past a refused name so that the rest still appear.
 */
#include "LineOutput.h"

#include "RecordFile.h"

#include <cstdio>

namespace platform::receipts {

bool printLines(const char* tool, const std::vector<std::string>& names) {
    bool all = true;
    for (const std::string& name : names) {
        if (name.find('\n') == std::string::npos) {
            std::fwrite(name.data(), 1, name.size(), stdout);
            std::fputc('\n', stdout);
            continue;
        }
        // Escaped, so the message itself stays on one line.
        std::fprintf(stderr, "%s: refusing to list \"%s\": it holds a newline\n", tool, escapeRecord(name).c_str());
        all = false;
    }
    // The flush comes first, so it runs even after a refusal.
    return std::fflush(stdout) == 0 && all;
}

}  // namespace platform::receipts
