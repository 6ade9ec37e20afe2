// The Mac's command-line tools, started directly (never through a shell).
//
// A tool is named by its Mac path. It is looked up, by the path's last
// component, first in the folder MUVX_TOOL_DIR when that is set; then our own
// stand-ins ("/usr/bin/lsbom", "/usr/sbin/pkgutil") in the build tree's tool
// folder, and the host's own programs for the system tools ("/usr/bin/find",
// "/usr/bin/grep", "/bin/rm"). Other Mac paths name no tool. Every tool runs
// with MUVX_MACHINE_ROOT set to this process's machine root, so our stand-ins
// read and write the same simulated disk.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// The host program that plays the tool at macPath; empty when there is none.
std::string toolPath(const std::string& macPath);

struct ToolOptions {
    bool captureOutput = false;  // standard output into SpawnedTool::output
    bool discardErrors = false;  // standard error to /dev/null
};

struct SpawnedTool {
    pid_t pid = -1;
    int output = -1;  // read end of the tool's standard output, or -1
};

// Starts the tool with args (not including the tool itself). Returns 0, or an
// errno value when the tool is unknown (ENOENT) or cannot be executed; the
// caller then has no child to wait for.
int spawnTool(const std::string& macPath, const std::vector<std::string>& args,
              const ToolOptions& options, SpawnedTool* tool);

}  // namespace platform
