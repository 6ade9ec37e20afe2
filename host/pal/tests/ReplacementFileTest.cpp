// Files replaced whole: what a killed writer left beside its target goes
// with the next writer of that target, and nothing else does.
#include "ytar_vesk_pal_replacement_file.h"

#include "KilledWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace {

namespace fs = std::filesystem;
using ytar::vesk::replacement_file;
using ytar_vesk_test::killedWriter;

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path().filename().string());
    return found;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReplacementFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::path(::testing::TempDir()) / ("replacement-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        std::ofstream(target()) << "old";
    }
    void TearDown() override { fs::remove_all(m_folder); }
    std::string target() const { return (m_folder / "flash.bin").string(); }

    fs::path m_folder;
};

TEST_F(ReplacementFile, TheNextWriterRemovesWhatKilledWritersLeftButNoLiveWritersOrOtherFiles) {
    auto live = std::make_unique<replacement_file>(target());
    ASSERT_FALSE(!*live);
    const std::string killed = killedWriter(target());
    ASSERT_FALSE(killed.empty());
    ASSERT_TRUE(fs::exists(killed));  // a live writer's temporary stays too
    ASSERT_TRUE(fs::exists(live->temporary()));
    // Files a user or another target may have beside it.
    for (const char* name : {"flash.bin.backup", "flash.bin.muvx-abc", "flash.bin.muvx-abcdefg", "other.muvx-AbC123"})
        std::ofstream(m_folder / name) << "keep";
    fs::create_directory(m_folder / "flash.bin.muvx-Folder");
    fs::create_symlink("flash.bin", m_folder / "flash.bin.muvx-Linked");
    const std::set<std::string> kept = names(m_folder);

    {
        replacement_file next(target());
        ASSERT_FALSE(!next);
        EXPECT_FALSE(fs::exists(killed));
        EXPECT_TRUE(fs::exists(live->temporary()));
        ASSERT_TRUE(next.write("new", 3));
        ASSERT_TRUE(next.commit());
    }
    EXPECT_EQ(readFile(target()), "new");
    std::set<std::string> expected = kept;
    expected.erase(fs::path(killed).filename().string());
    EXPECT_EQ(names(m_folder), expected);

    // The live writer that outlasted it still finishes; the later one wins.
    expected.erase(fs::path(live->temporary()).filename().string());
    ASSERT_TRUE(live->write("last", 4));
    ASSERT_TRUE(live->commit());
    live.reset();
    EXPECT_EQ(readFile(target()), "last");
    EXPECT_EQ(names(m_folder), expected);
}

// One that is never committed leaves the target and nothing beside it.
TEST_F(ReplacementFile, AnUncommittedWriterLeavesTheTargetAsItWas) {
    const std::set<std::string> before = names(m_folder);
    {
        replacement_file file(target(), 0600);
        ASSERT_TRUE(file.write("half", 4));
        struct stat st;
        ASSERT_EQ(::stat(file.temporary().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(readFile(target()), "old");
    EXPECT_EQ(names(m_folder), before);
}

}  // namespace
