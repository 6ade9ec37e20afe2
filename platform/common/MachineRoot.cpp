/*
 * Turns absolute machine paths into host paths under one root folder, and tests whether a host
 * path falls in that folder. The root is worked out afresh on each request from an override or the
 * environment, so a later change affects paths built afterwards but not strings already returned.
 * The mutex guards the override; both path functions get the root through machineRoot() and take
 * no lock themselves.
 */
#include "MachineRoot.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex gMutex;
std::string gOverride;

std::string defaultRoot() {
    if (const char* env = std::getenv("MUVX_MACHINE_ROOT"); env && *env)
        return env;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/muvx/machine";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/muvx/machine";
}

// Lexical normalisation of an absolute path; empty when ".." would climb above "/".
std::string normalise(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    // A trailing slash leaves one last empty part, skipped like those of doubled slashes:
    // "/a//b/../c/" gives "/a/c".
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace

std::string machineRoot() {
    std::lock_guard<std::mutex> lock(gMutex);
    // An empty override counts as none, so setMachineRoot("") goes back to the environment.
    std::string root = gOverride.empty() ? defaultRoot() : gOverride;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

void setMachineRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(gMutex);
    gOverride = root;
}

std::string machinePath(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath[0] != '/') return {};
    for (size_t i = 0; i < absolutePath.size();) {
        size_t j = absolutePath.find('/', i);
        if (j == std::string::npos) j = absolutePath.size();
        if (absolutePath.compare(i, j - i, "..") == 0 && j - i == 2) return {};
        i = j + 1;
    }
    return machineRoot() + absolutePath;
}

bool insideMachineRoot(const std::string& hostPath) {
    if (hostPath.empty() || hostPath[0] != '/') return false;
    std::string root = normalise(machineRoot());
    std::string path = normalise(hostPath);
    if (root.empty() || path.empty()) return false;
    if (root == "/") return true;
    // The slash after the prefix keeps "/r/machine2/x" out of a root "/r/machine"; that root
    // itself is not inside, since the path must be longer.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

}  // namespace platform
