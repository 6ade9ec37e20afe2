// A log file kept as a system log keeps it: when the next line would take
// the file past its bound, it becomes path.0 (path.0 becomes path.1, and so
// on; the oldest goes) and a new file starts. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

class RotatingLogFile {
public:
    // Bytes a file may hold (a longer line still gets a file of its own)
    // and older files kept beside it.
    RotatingLogFile(uint64_t maxBytes, unsigned oldFiles) { setLimits(maxBytes, oldFiles); }
    ~RotatingLogFile() { close(); }
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Appends to path; false when it cannot be opened.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return m_File != nullptr; }

    void setLimits(uint64_t maxBytes, unsigned oldFiles);

    void write(const std::string& text);

private:
    void rotate();
    std::string oldFile(unsigned i) const { return m_Path + "." + std::to_string(i); }

    std::string m_Path;
    std::FILE* m_File = nullptr;
    uint64_t m_Bytes = 0;
    uint64_t m_MaxBytes = 1;
    unsigned m_OldFiles = 0;
};

}  // namespace platform
