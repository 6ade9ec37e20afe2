// A fresh simulated machine for one test: a machine root with fixture
// receipts and package database, a folder beside it that nothing may touch,
// and a way to run the uninstaller against it.
#pragma once

#include "PackageDatabase.h"
#include "TestSupport.h"

#include <string>
#include <vector>

namespace uninstaller::testing {

class Machine {
public:
    Machine();  // also makes the root this process's machine root

    const std::string& root() const { return root_; }
    const std::string& outside() const { return outside_; }  // beside the root
    const std::string& workingDir() const { return cwd_; }   // the uninstaller's

    std::string host(const std::string& macPath) const { return root_ + macPath; }
    void file(const std::string& macPath) const;
    void folder(const std::string& macPath) const;
    void link(const std::string& macPath, const std::string& hostTarget) const;
    bool has(const std::string& macPath) const;  // a link counts, followed or not

    // A receipt folder in /Library/Receipts with a bill of materials.
    void receipt(const std::string& name, const std::vector<std::string>& listed) const;
    void packages(const std::vector<platform::receipts::Package>& packages) const;
    std::vector<std::string> packageIds() const;
    // A shell script that plays the named tool when RunOptions::ownTools is set.
    void tool(const std::string& name, const std::string& script) const;

private:
    platform::testing::TempDir tmp_;
    std::string root_, outside_, cwd_;
};

struct RunOptions {
    std::string systemVersion = "0x1068";
    const char* answers = "1,1";  // null: the alerts read standard input
    std::string input;
    int authAnswer = 0;           // the authentication helper's exit status
    bool ownTools = false;        // the machine's tools: an rm that fails for paths holding "FAILS", and tool()
    std::vector<std::string> args;
    std::vector<std::string> env;  // applied last
};

struct RunResult {
    int exitStatus = -1;
    std::string err;
    std::vector<std::string> log;  // the lines that start "MUV X Uninstaller:"
    int authAsked = 0;             // times the authentication helper ran
};

RunResult runUninstaller(const Machine& machine, const RunOptions& options = {});

// The text an alert shows for its title and explanation.
std::string alertText(const std::string& explanation);

}  // namespace uninstaller::testing
