#include "Machine.h"

#include "BillOfMaterials.h"
#include "MachineRoot.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace uninstaller::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::writeFile;

std::vector<std::string> logLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("MUV X Uninstaller:", 0) == 0) lines.push_back(line);
    return lines;
}

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// The paths are built from tmp_, which works because tmp_ is declared before them and members are
// initialized in that order.
Machine::Machine()
    : root_(tmp_.path() + "/root"), outside_(tmp_.path() + "/outside"), cwd_(tmp_.path() + "/cwd") {
    for (const std::string& dir : {root_, outside_, cwd_}) fs::create_directories(dir);
    platform::setMachineRoot(root_);
    writeFile(tmp_.path() + "/auth-helper",
              "#!/bin/sh\necho \"$1\" >> \"$MUVX_TEST_AUTH_LOG\"\nexit \"$MUVX_TEST_AUTH_ANSWER\"\n", true);
    // Looks at all arguments before it removes anything, so one path holding FAILS fails the whole
    // command. Other calls go on to the real rm by its full path, which keeps the script from
    // calling itself.
    tool("rm", "for a in \"$@\"; do case \"$a\" in *FAILS*) exit 1;; esac; done\nexec /bin/rm \"$@\"\n");
}

void Machine::file(const std::string& macPath) const {
    writeFile(host(macPath), "installed\n");
}

void Machine::folder(const std::string& macPath) const {
    fs::create_directories(host(macPath));
}

void Machine::link(const std::string& macPath, const std::string& hostTarget) const {
    fs::create_directories(fs::path(host(macPath)).parent_path());
    // The target is stored as given and need not exist, so a test can point a link outside the
    // root or at nothing.
    fs::create_symlink(hostTarget, host(macPath));
}

bool Machine::has(const std::string& macPath) const {
    struct stat info;
    return lstat(host(macPath).c_str(), &info) == 0;
}

void Machine::receipt(const std::string& name, const std::vector<std::string>& listed) const {
    std::string contents = host("/Library/Receipts/" + name + "/Contents");
    fs::create_directories(contents);
    std::string error;
    if (!platform::receipts::writeBillOfMaterials(contents + "/Archive.bom", listed, &error))
        throw std::runtime_error(error);
}

void Machine::packages(const std::vector<platform::receipts::Package>& packages) const {
    std::string file = platform::receipts::packageDatabaseFile();
    fs::create_directories(fs::path(file).parent_path());
    std::string error;
    if (!platform::receipts::writePackageDatabase(file, packages, &error)) throw std::runtime_error(error);
}

std::vector<std::string> Machine::packageIds() const {
    std::vector<platform::receipts::Package> packages;
    std::string error;
    if (!platform::receipts::readPackageDatabase(platform::receipts::packageDatabaseFile(), &packages, &error))
        throw std::runtime_error(error);
    std::vector<std::string> ids;
    for (const auto& p : packages) ids.push_back(p.id);
    return ids;
}

void Machine::tool(const std::string& name, const std::string& script) const {
    writeFile(tmp_.path() + "/tools/" + name, "#!/bin/sh\n" + script, true);
}

RunResult runUninstaller(const Machine& machine, const RunOptions& options) {
    std::string base = fs::path(machine.root()).parent_path().string();
    std::string authLog = base + "/auth.log";
    // One machine can serve several runs; without this, authAsked would include the calls of
    // earlier ones.
    fs::remove(authLog);

    platform::testing::ProgramOptions program;
    program.input = options.input;
    program.workingDir = machine.workingDir();
    // The child does not share this process's machine root setting, so it gets the root here. The
    // two optional variables are passed as bare names, without "=", when their option is off.
    program.env = {"MUVX_MACHINE_ROOT=" + machine.root(),
                   "MUVX_SYSTEM_VERSION=" + options.systemVersion,
                   "MUVX_AUTH_HELPER=" + base + "/auth-helper",
                   "MUVX_TEST_AUTH_LOG=" + authLog,
                   "MUVX_TEST_AUTH_ANSWER=" + std::to_string(options.authAnswer),
                   options.answers ? "MUVX_ALERT_ANSWERS=" + std::string(options.answers) : "MUVX_ALERT_ANSWERS",
                   options.ownTools ? "MUVX_TOOL_DIR=" + base + "/tools" : "MUVX_TOOL_DIR"};
    // Appended after the standard entries, so that a test's own settings come last.
    program.env.insert(program.env.end(), options.env.begin(), options.env.end());

    platform::testing::ProgramRun run = platform::testing::runProgram(MUVX_UNINSTALLER, options.args, program);
    RunResult result;
    result.exitStatus = run.exitStatus;
    result.err = run.err;
    result.log = logLines(run.err);
    result.authAsked = countLines(platform::testing::readFile(authLog));
    return result;
}

std::string alertText(const std::string& explanation) {
    return "MUV X Uninstaller\n" + explanation + "\n";
}

}  // namespace uninstaller::testing
