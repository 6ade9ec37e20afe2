// Page-aligned kernel memory lives in a shared file: a second mapping of
// that file sees the same bytes, and a read-only one cannot be written.
#include <IOKit/IOLib.h>

#include "SharedMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using platform::kernel::SharedMemory;

// Maps from the start of the file, whatever offset openFile reported. A failure becomes null, so
// callers can test it like an allocation, and errno is left for them to read.
void* mapFile(int fd, size_t length, int protection) {
    void* p = ::mmap(nullptr, length, protection, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

TEST(SharedMemory, AnotherMappingOfTheFileSharesTheBytes) {
    // Three whole pages and a part of a fourth: with 4096-byte pages that is 12388 bytes, so the
    // last byte tests that the partial page is shared too.
    const size_t size = 3 * SharedMemory::pageSize() + 100;
    auto* kernel = static_cast<uint8_t*>(IOMallocAligned(size, 4096));
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel) % SharedMemory::pageSize(), 0u);
    EXPECT_EQ(kernel[size - 1], 0);

    // Starts at a value that is not the expected one, so the check below proves that openFile
    // wrote it.
    uint64_t offset = 1;
    // The range starts 10 bytes into the allocation and ends with it, so the reported offset must
    // be 10.
    int fd = SharedMemory::openFile(kernel + 10, size - 10, false, &offset);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(offset, 10u);
    auto* user = static_cast<uint8_t*>(mapFile(fd, size, PROT_READ | PROT_WRITE));
    ASSERT_NE(user, nullptr);
    kernel[size - 1] = 0x5a;
    // The mapping begins at the file's start, so index 7 is the same byte in both views although
    // the requested range began at 10. One write goes each way.
    user[7] = 0xa5;
    EXPECT_EQ(user[size - 1], 0x5a);
    EXPECT_EQ(kernel[7], 0xa5);

    // The program's mapping outlives the kernel's allocation.
    IOFreeAligned(kernel, size);
    EXPECT_EQ(user[size - 1], 0x5a);
    ::munmap(user, size);
    ::close(fd);
}

TEST(SharedMemory, AReadOnlyFileCannotBeMappedWritable) {
    // Volatile makes each access below a real load or store, so a change made through one mapping
    // is looked for in the other.
    auto* flag = static_cast<volatile uint32_t*>(IOMallocAligned(4, 4096));
    ASSERT_NE(flag, nullptr);
    *flag = 1;
    uint64_t offset;
    int fd = SharedMemory::openFile(const_cast<uint32_t*>(flag), 4, true, &offset);
    ASSERT_GE(fd, 0);
    // Cleared first, so the EACCES below must come from this mapping attempt: a shared writable
    // mapping needs a descriptor open for writing.
    errno = 0;
    EXPECT_EQ(mapFile(fd, 4, PROT_READ | PROT_WRITE), nullptr);
    EXPECT_EQ(errno, EACCES);
    auto* view = static_cast<const volatile uint32_t*>(mapFile(fd, 4, PROT_READ));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(*view, 1u);
    *flag = 0;
    EXPECT_EQ(*view, 0u);
    ::munmap(const_cast<uint32_t*>(view), 4);
    ::close(fd);
    IOFreeAligned(const_cast<uint32_t*>(flag), 4);
}

TEST(SharedMemory, OnlyRangesInsideOneAllocationHaveAFile) {
    const size_t page = SharedMemory::pageSize();
    auto* shared = static_cast<uint8_t*>(IOMallocAligned(page, page));
    void* small = IOMallocAligned(64, 64);
    uint8_t local[16];
    uint64_t offset;
    // One byte too long for the allocation; the next case starts exactly at its end. Both must
    // fail, since a range has to lie wholly inside.
    EXPECT_LT(SharedMemory::openFile(shared, page + 1, false, &offset), 0);
    EXPECT_LT(SharedMemory::openFile(shared + page, 1, false, &offset), 0);
    // An allocation aligned to only 64 bytes has no file, and neither has stack memory.
    EXPECT_LT(SharedMemory::openFile(small, 64, false, &offset), 0);
    EXPECT_LT(SharedMemory::openFile(local, sizeof local, false, &offset), 0);
    IOFreeAligned(shared, page);
    // Freeing also ends the lookup: the same address, valid a moment ago, no longer has a file.
    // The pointer is only used as a number here.
    EXPECT_LT(SharedMemory::openFile(shared, 1, false, &offset), 0);
    IOFreeAligned(small, 64);
}

}  // namespace
