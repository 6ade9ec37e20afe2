/*
 * Appends text to a file while counting its bytes, and starts a fresh file when the next write
 * would pass the limit. A failed restart leaves no file open, and writes are then dropped until
 * open() is called again.
 */
#include "RotatingLogFile.h"

#include <cerrno>
#include <cstring>

namespace platform {

bool RotatingLogFile::open(const std::string& path) {
    close();
    m_File = std::fopen(path.c_str(), "a");
    if (!m_File) return false;
    m_Path = path;
    // The position after opening for append is not fixed by the standard, so it seeks to the end.
    // Bytes from earlier runs then count towards the limit.
    std::fseek(m_File, 0, SEEK_END);
    const long size = std::ftell(m_File);
    m_Bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    return true;
}

void RotatingLogFile::close() {
    if (m_File) std::fclose(m_File);
    m_File = nullptr;
}

void RotatingLogFile::setLimits(uint64_t maxBytes, unsigned oldFiles) {
    m_MaxBytes = maxBytes ? maxBytes : 1;
    m_OldFiles = oldFiles;
}

void RotatingLogFile::write(const std::string& text) {
    if (!m_File) return;
    // An empty file is never rotated, or an overlong line would rotate for nothing.
    if (m_Bytes > 0 && m_Bytes + text.size() > m_MaxBytes) rotate();
    if (!m_File) return;
    std::fwrite(text.data(), 1, text.size(), m_File);
    std::fflush(m_File);
    m_Bytes += text.size();
}

void RotatingLogFile::rotate() {
    std::fclose(m_File);
    if (m_OldFiles > 0) {
        // rename replaces the oldest file.
        for (unsigned i = m_OldFiles - 1; i > 0; --i) std::rename(oldFile(i - 1).c_str(), oldFile(i).c_str());
        std::rename(m_Path.c_str(), oldFile(0).c_str());
    }
    // Without old files to keep, nothing was renamed and this truncates the log in place.
    m_File = std::fopen(m_Path.c_str(), "w");
    m_Bytes = 0;
    // Nowhere to say it but stderr: the log itself is what failed.
    if (!m_File) std::fprintf(stderr, "KernelLog: cannot start %s again: %s\n", m_Path.c_str(), std::strerror(errno));
}

}  // namespace platform
