/*
 * Checks which path a tool name resolves to and what a spawned tool receives and returns. Both
 * tests steer the lookup through environment variables, which belong to the whole process and
 * outlive a test, so each clears those it depends on first. The spawn test drains each child's
 * output before waiting for it, since a child blocked on a full pipe would never exit.
 */
#include "MachineRoot.h"
#include "TestSupport.h"

#include <platform/user/Tools.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::testing::TempDir;

// Takes over fd and closes it. The loop ends at end of file, and also on a read error, since -1
// fails the test for > 0.
std::string readToEnd(int fd) {
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
}

TEST(ToolPath, FindsOursTheHostsAndTheOverrides) {
    unsetenv("MUVX_TOOL_DIR");
    EXPECT_EQ(platform::toolPath("/usr/sbin/pkgutil"), std::string(MUVX_USER_TOOL_DIR) + "/pkgutil");
    EXPECT_EQ(platform::toolPath("/usr/bin/lsbom"), std::string(MUVX_USER_TOOL_DIR) + "/lsbom");
    EXPECT_FALSE(platform::toolPath("/bin/rm").empty());
    EXPECT_FALSE(platform::toolPath("/usr/bin/find").empty());
    EXPECT_EQ(platform::toolPath("/usr/bin/env"), "") << "only the known tools";

    TempDir dir;
    platform::testing::writeFile(dir.path() + "/rm", "#!/bin/sh\n", true);
    setenv("MUVX_TOOL_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(platform::toolPath("/bin/rm"), dir.path() + "/rm");
    EXPECT_EQ(platform::toolPath("/usr/sbin/pkgutil"), std::string(MUVX_USER_TOOL_DIR) + "/pkgutil")
        << "a tool the folder lacks is found as before";
}

// The child sees this process's machine root even when it was set in-process.
TEST(SpawnTool, HandsTheMachineRootAndTheArgumentsOnWhole) {
    unsetenv("MUVX_TOOL_DIR");
    unsetenv("MUVX_MACHINE_ROOT");
    TempDir root;
    platform::setMachineRoot(root.path());
    // A shell would split this name at the space and semicolon and expand $(c), so it comes back
    // whole only if no shell parses it.
    platform::testing::writeFile(root.path() + "/a b;$(c)", "x");

    platform::SpawnedTool tool;
    platform::ToolOptions capture;
    capture.captureOutput = true;
    ASSERT_EQ(platform::spawnTool("/usr/bin/find", {root.path(), "-name", "a b;$(c)", "-printf", "%f\n"}, capture,
                                  &tool),
              0);
    EXPECT_EQ(readToEnd(tool.output), "a b;$(c)\n");
    int status = 0;
    ASSERT_EQ(waitpid(tool.pid, &status, 0), tool.pid);

    setenv("MUVX_TOOL_DIR", root.path().c_str(), 1);
    // The script's output is the variable's value as the child sees it.
    platform::testing::writeFile(root.path() + "/grep", "#!/bin/sh\necho \"$MUVX_MACHINE_ROOT\"\n", true);
    ASSERT_EQ(platform::spawnTool("/usr/bin/grep", {}, capture, &tool), 0);
    EXPECT_EQ(readToEnd(tool.output), root.path() + "\n");
    waitpid(tool.pid, &status, 0);

    // The error number is the return value itself, with 0 for success.
    EXPECT_EQ(platform::spawnTool("/usr/bin/nothing", {}, capture, &tool), ENOENT);
}

}  // namespace
