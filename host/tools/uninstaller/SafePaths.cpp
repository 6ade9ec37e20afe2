#include "SafePaths.h"

#include <platform/user/MachineDisk.h>

#include <climits>
#include <cstdlib>
#include <fnmatch.h>
#include <sys/stat.h>
#include <vector>

namespace uninstaller {
namespace {

// The path's components, without empty and "." ones.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    for (size_t i = 0; i <= path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool within(const std::string& path, const std::string& folder) {
    // The slash test keeps "/rootX" from counting as inside "/root". A folder of "/" needs its own
    // case because it already ends in the separator.
    return path == folder || folder == "/" ||
           (path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// True when the nearest existing folder above hostPath resolves, links
// followed, into the machine root. The last component is not followed:
// rm removes a link, never what it points to.
bool parentsInsideRoot(const std::string& root, const std::string& hostPath) {
    std::string realRoot = resolved(root);
    if (realRoot.empty()) return false;
    std::string folder = hostPath.substr(0, hostPath.rfind('/'));
    while (folder.size() > root.size()) {
        // A missing folder resolves to an empty string, so the walk drops one component and tries
        // its parent: for "/m/A/B/f" with only "/m/A" present, "/m/A/B" fails and "/m/A" decides.
        std::string real = resolved(folder);
        if (!real.empty()) return within(real, realRoot);
        folder.erase(folder.rfind('/'));
    }
    return true;  // the root itself
}

}  // namespace

std::string removalTarget(const std::string& macPath) {
    if (macPath.empty() || macPath[0] != '/' || macPath.find(kProductPrefix) == std::string::npos) return {};
    std::vector<std::string> parts = components(macPath);
    if (parts.empty()) return {};
    std::string clean;
    for (const std::string& part : parts) {
        // Refused rather than folded away: after a link, ".." leads to the parent of the link's
        // target, which the text alone cannot tell.
        if (part == "..") return {};
        clean += "/" + part;
    }
    std::string host = platform::disk::hostPath(clean);
    if (host.empty() || !platform::disk::contains(host)) return {};
    return parentsInsideRoot(platform::disk::root(), host) ? host : std::string();
}

std::optional<Receipt> acceptReceipt(const std::string& printed) {
    const std::string folder = platform::disk::hostPath(kReceiptsFolder) + "/";
    if (printed.find('\n') != std::string::npos || printed.compare(0, folder.size(), folder) != 0)
        return std::nullopt;
    std::string name = printed.substr(folder.size());
    if (name.find('/') != std::string::npos || fnmatch(kReceiptPattern, name.c_str(), 0) != 0)
        return std::nullopt;
    struct stat info;
    if (lstat(printed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    Receipt receipt{std::string(kReceiptsFolder) + "/" + name, {}};
    receipt.hostPath = removalTarget(receipt.macPath);
    if (receipt.hostPath.empty()) return std::nullopt;
    return receipt;
}

}  // namespace uninstaller
