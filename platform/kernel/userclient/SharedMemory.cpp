/*
 * Backs page-aligned memory with anonymous memory files and records each mapping by its start
 * address. allocate adds a record, release takes it out, and openFile searches the records to turn
 * an address range into a descriptor and an offset.
 */
#include "SharedMemory.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace kernel {
namespace {

struct Allocation {
    size_t length;  // whole pages
    int fd;
};

struct Allocations {
    std::mutex lock;
    // Ordered by start address, which the search in openFile needs.
    std::map<uintptr_t, Allocation> byAddress;
};

// Never destroyed: memory may be freed by threads that outlive main().
Allocations& allocations() {
    static Allocations* a = new Allocations;
    return *a;
}

// A read-only descriptor of the same file: a mapping through it cannot be
// made writable, so a program cannot write what it was given to read.
int reopenReadOnly(int fd) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

size_t SharedMemory::pageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void* SharedMemory::allocate(size_t size) {
    // Rounds up to whole pages: with 4096-byte pages, 1 becomes 4096 and 4097 becomes 8192. Size 0
    // still gets one page, since an empty mapping would fail.
    size_t length = (size ? size + pageSize() - 1 : pageSize()) / pageSize() * pageSize();
    int fd = ::memfd_create("IOMallocAligned", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(allocations().lock);
    // From here the record owns the descriptor, which stays open until release.
    allocations().byAddress[reinterpret_cast<uintptr_t>(address)] = {length, fd};
    return address;
}

bool SharedMemory::release(void* address) {
    Allocation a;
    {
        std::lock_guard<std::mutex> guard(allocations().lock);
        auto it = allocations().byAddress.find(reinterpret_cast<uintptr_t>(address));
        if (it == allocations().byAddress.end()) return false;
        a = it->second;
        // Erased before the unmapping, because a concurrent allocate could get the same address
        // and its new record would be lost.
        allocations().byAddress.erase(it);
    }
    ::munmap(address, a.length);
    ::close(a.fd);
    return true;
}

int SharedMemory::openFile(const void* address, size_t length, bool readOnly, uint64_t* offset) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> guard(allocations().lock);
    auto& map = allocations().byAddress;
    // Finds the first allocation starting after the address, so the one before it is the only
    // candidate.
    auto it = map.upper_bound(start);
    if (it == map.begin()) return -1;
    --it;
    const uintptr_t base = it->first;
    const Allocation& a = it->second;
    // Subtracting avoids overflow in start + length. At offset 4096 of 8192 bytes, a length of
    // 4096 passes and 4097 fails.
    if (start - base >= a.length || length > a.length - (start - base)) return -1;
    *offset = start - base;
    return readOnly ? reopenReadOnly(a.fd) : ::fcntl(a.fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace kernel
}  // namespace platform
