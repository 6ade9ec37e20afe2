// A file replaced whole: written beside its target under a temporary name of
// its own and renamed over the target once complete, so that a reader sees
// the old file or the new one, never a part.
//
// A writer holds a lock on its temporary for as long as it lives; the
// system drops the lock of a writer that is killed. So each new writer of a
// target removes the temporaries of that target that no one holds: those of
// earlier, killed writers, never one that a live writer still fills. A
// temporary is named "TARGET.muvx-" and six characters of mkstemp, a name
// no user file of the target's folder is taken for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ytar {
namespace vesk {

class replacement_file {
public:
    // The file made as the target's existing one is (0644 when there is
    // none), or with mode.
    explicit replacement_file(const std::string& path);
    replacement_file(const std::string& path, mode_t mode);
    // Removes the temporary unless it was committed; errno stays as it was.
    ~replacement_file();
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;

    // No temporary could be made.
    bool operator!() const { return m_fd < 0; }
    // All n bytes, or false.
    bool write(const void* bytes, size_t n);
    // Flushes the temporary to the disk and renames it over the target;
    // false when any step fails, with errno telling why.
    bool commit();

    // The temporary's name while it exists.
    const std::string& temporary() const { return m_temporary; }

private:
    void open(mode_t mode);
    void remove_abandoned() const;

    std::string m_path;
    std::string m_temporary;
    int m_fd = -1;
    bool m_committed = false;
};

}  // namespace vesk
}  // namespace ytar
