// Kernel memory that a user program can map: page-aligned allocations
// (IOMallocAligned with page alignment) live in a shared memory file, so
// that the simulated host can hand the file to a program that maps it with
// IOConnectMapMemory. Both sides then see one set of pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
namespace kernel {

class SharedMemory {
public:
    static size_t pageSize();

    // Zeroed, page-aligned memory of at least size bytes; null on failure.
    static void* allocate(size_t size);
    // Frees memory from allocate(); false (and nothing done) for other memory.
    static bool release(void* address);

    // A new descriptor of the file behind [address, address + length),
    // opened read-only when asked, with the range's offset in the file;
    // -1 when the range does not lie inside one allocation. The caller
    // closes it.
    static int openFile(const void* address, size_t length, bool readOnly, uint64_t* offset);
};

}  // namespace kernel
}  // namespace platform
