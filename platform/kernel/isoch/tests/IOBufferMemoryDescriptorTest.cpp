/*
 * Checks the buffer descriptor from the outside: alignment derived from the physical mask, the
 * requests it refuses, and the shared lifetime of a buffer and its map.
 */
#include <IOKit/IOBufferMemoryDescriptor.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(IOBufferMemoryDescriptor, HonoursTheMasksLowBitsAsAlignment) {
    struct Case {
        UInt64 mask;
        uintptr_t alignment;
    };
    // The lowest set bits are 4096, 1 and 65536. The middle mask asks for no alignment, so any
    // address passes.
    for (const Case& c : {Case{0xFFFFF000ull, 4096}, Case{0xFFFFFFFFull, 1}, Case{0xFFFF0000ull, 65536}}) {
        // Sizes 100 to 103 are not multiples of the larger alignments, so the length check also
        // shows that internal rounding does not leak out. One lucky address is less likely to hide
        // a failure over four rounds.
        for (int i = 0; i < 4; ++i) {
            IOBufferMemoryDescriptor* md =
                IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, 3, 100 + i, c.mask);
            ASSERT_NE(md, nullptr);
            auto address = reinterpret_cast<uintptr_t>(md->getBytesNoCopy());
            EXPECT_EQ(address % c.alignment, 0u) << std::hex << c.mask;
            EXPECT_EQ(md->getLength(), 100u + i);
            md->release();
        }
    }
}

TEST(IOBufferMemoryDescriptor, RefusesWhatItCannotGive) {
    // Any pointer other than kernel_task will do; the task is only compared, never dereferenced.
    task_t otherTask = reinterpret_cast<task_t>(&otherTask);
    EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(otherTask, 3, 64, ~0ull), nullptr);
    EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, 3, 0, ~0ull), nullptr);
    EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, 3, 64, 0), nullptr);
    // The lowest set bit is 1 << 21, one doubling above the largest alignment accepted.
    EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, 3, 64, 0xFFE00000ull),
              nullptr)
        << "2 MiB alignment";
}

TEST(IOBufferMemoryDescriptor, AMapShowsTheBufferAndKeepsItAlive) {
    // The contiguity flag is passed along to show that getDirection returns the direction bits
    // alone.
    IOBufferMemoryDescriptor* md = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
        kernel_task, kIODirectionOutIn | kIOMemoryPhysicallyContiguous, 5000, 0xFFFFF000ull);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->getDirection(), kIODirectionOutIn);
    EXPECT_EQ(md->prepare(kIODirectionOutIn), kIOReturnSuccess);
    IOMemoryMap* map = md->map();
    ASSERT_NE(map, nullptr);
    auto* bytes = reinterpret_cast<uint8_t*>(map->getVirtualAddress());
    EXPECT_EQ(bytes, md->getBytesNoCopy());
    EXPECT_EQ(map->getLength(), 5000u);
    uint8_t zeros[5000] = {};
    EXPECT_EQ(std::memcmp(bytes, zeros, sizeof zeros), 0);

    EXPECT_EQ(md->complete(kIODirectionOutIn), kIOReturnSuccess);
    // Drops the creator's reference; the map's own must now keep the buffer alive. The write to
    // the last of the 5000 bytes relies on that.
    md->release();
    bytes[4999] = 0x5A;  // still mapped
    EXPECT_EQ(map->getMemoryDescriptor()->getLength(), 5000u);
    map->release();
}

}  // namespace
