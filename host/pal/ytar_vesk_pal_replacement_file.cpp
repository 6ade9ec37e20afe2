#include "ytar_vesk_pal_replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace ytar {
namespace vesk {
namespace {

constexpr char kTag[] = ".muvx-";
constexpr char kUnique[] = "XXXXXX";
constexpr size_t kUniqueSize = sizeof kUnique - 1;
constexpr mode_t kDefaultMode = 0644;
// A temporary that an abandoned one's remover took between its making and
// its lock is made anew; a few tries are plenty for so short a window.
constexpr int kOpenTries = 8;

mode_t existing_mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : kDefaultMode;
}

// The folder of path and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the file at path when it is a regular file that no writer locks,
// still the one that was opened.
void remove_if_unheld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        ::unlink(path.c_str());
    }
    ::close(fd);
}

// Locked, where the file system has locks (where it has none, no remover
// takes a temporary either), and still named.
bool held_and_named(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

replacement_file::replacement_file(const std::string& path) : m_path(path) { open(existing_mode(path)); }

replacement_file::replacement_file(const std::string& path, mode_t mode) : m_path(path) { open(mode); }

replacement_file::~replacement_file() {
    const int why = errno;
    if (m_fd >= 0) ::close(m_fd);
    if (!m_committed && !m_temporary.empty()) ::unlink(m_temporary.c_str());
    errno = why;
}

// Made, then locked; one that lost its name before the lock was taken was
// an abandoned one's remover's, and is made again.
void replacement_file::open(mode_t mode) {
    for (int tries = 0; tries < kOpenTries && m_fd < 0; ++tries) {
        m_temporary = m_path + kTag + kUnique;
        // Not handed to programs this one starts: their copy would hold the
        // lock past this writer's end.
        m_fd = ::mkostemp(&m_temporary[0], O_CLOEXEC);
        if (m_fd < 0 || held_and_named(m_fd)) break;
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd >= 0 && ::fchmod(m_fd, mode) != 0) {
        ::close(m_fd);
        ::unlink(m_temporary.c_str());
        m_fd = -1;
    }
    if (m_fd < 0) {
        m_temporary.clear();
        return;
    }
    remove_abandoned();
}

void replacement_file::remove_abandoned() const {
    const auto [folder, name] = split(m_path);
    const std::string prefix = name + kTag;
    const std::string own = split(m_temporary).second;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string found = entry->d_name;
        if (found.size() == prefix.size() + kUniqueSize && found.compare(0, prefix.size(), prefix) == 0 &&
            found != own)
            remove_if_unheld(folder + "/" + found);
    }
    ::closedir(dir);
}

bool replacement_file::write(const void* bytes, size_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t done = ::write(m_fd, at, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += done;
        n -= size_t(done);
    }
    return true;
}

// Renamed while the lock is held, so that no remover takes it first.
bool replacement_file::commit() {
    if (m_fd < 0 || ::fsync(m_fd) != 0) return false;
    m_committed = std::rename(m_temporary.c_str(), m_path.c_str()) == 0;
    const int why = errno;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    errno = why;
    return m_committed && closed;
}

}  // namespace vesk
}  // namespace ytar
