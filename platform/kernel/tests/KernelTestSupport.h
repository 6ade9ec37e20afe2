// Helpers shared by the kernel layer's tests.
#pragma once

#include <IOKit/IOService.h>
#include <platform/kernel/Catalogue.h>
#include <platform/kernel/Kernel.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"

namespace ktest {

using platform::testing::eventually;

// An ordered record of what happened, written from any thread.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(fLock);
        fEntries.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> guard(fLock);
        return fEntries;
    }
    bool has(const std::string& entry) const {
        std::lock_guard<std::mutex> guard(fLock);
        for (const auto& e : fEntries)
            if (e == entry) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(fLock);
        fEntries.clear();
    }

private:
    mutable std::mutex fLock;
    std::vector<std::string> fEntries;
};

// Boots the kernel for one test and shuts it down after it.
class BootedKernel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::kernel::Kernel::boot()); }
    void TearDown() override { platform::kernel::Kernel::shutdown(); }
};

inline std::string dataPath(const char* name) { return std::string(MUVX_KERNEL_TEST_DATA) + "/" + name; }

}  // namespace ktest
