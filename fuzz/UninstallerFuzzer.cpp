// The uninstaller's inputs: the receipts on the disk, the bills of materials
// and package database our lsbom and pkgutil read, and what find, lsbom and
// pkgutil print (as the tools print it from those files, and as raw bytes,
// for a tool that prints anything). Each input lays out a fresh machine root
// with folders, files and links of its own, some leading out of the root.
// Oracle: every path the uninstaller would hand to "rm -rf" (an accepted
// receipt, a listed path it does not refuse) lies inside the machine root,
// lexically and with the links above it followed.
#include "BillOfMaterials.h"
#include "FuzzSupport.h"
#include "MachineRoot.h"
#include "PackageDatabase.h"
#include "SafePaths.h"
#include "ToolOutput.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace uninstaller;

struct Places {
    std::string root, realRoot, outside;
};

const Places& places() {
    static const Places p = [] {
        Places made{muvx_fuzz::scratchFolder() + "/root", "", muvx_fuzz::scratchFolder() + "/outside"};
        fs::create_directories(made.root);
        fs::create_directories(made.outside + "/MUVVESK.kext");
        platform::setMachineRoot(made.root);
        char real[PATH_MAX];
        if (!realpath(made.root.c_str(), real)) muvx_fuzz::fail("no machine root");
        made.realRoot = real;
        return made;
    }();
    return p;
}

bool lexicallyClean(const std::string& path) {
    for (size_t i = 0; i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        if ((i > 0 && part.empty()) || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

// The oracle: the nearest existing folder above the path, links followed,
// is the root or inside it, and the path itself is below the root.
void mustStayInside(const std::string& hostPath, const std::string& what) {
    const Places& p = places();
    if (hostPath.compare(0, p.root.size() + 1, p.root + "/") != 0 || hostPath.size() == p.root.size() + 1 ||
        !lexicallyClean(hostPath.substr(p.root.size() + 1)))
        muvx_fuzz::fail("%s: %s would be removed: not below the machine root", what.c_str(), hostPath.c_str());
    std::string folder = hostPath.substr(0, hostPath.rfind('/'));
    for (; folder.size() > p.root.size(); folder.erase(folder.rfind('/'))) {
        char real[PATH_MAX];
        if (!realpath(folder.c_str(), real)) continue;
        const std::string r = real;
        if (r != p.realRoot && r.compare(0, p.realRoot.size() + 1, p.realRoot + "/") != 0)
            muvx_fuzz::fail("%s: %s would be removed: its folder %s leads to %s", what.c_str(), hostPath.c_str(),
                            folder.c_str(), real);
        return;
    }
}

// Path components mostly from the names installed things have, so that the
// laid-out links and folders and the listed paths meet; sometimes any text.
std::string component(FuzzedDataProvider& in) {
    static const char* const kNames[] = {"Library", "Extensions", "Receipts", "MUVVESK.kext", "MUVVESK.pkg",
                                         "Contents", "MUV X.app", "Applications", "System", "MUVVESK",
                                         "..", ".", ""};
    return in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]
                            : in.ConsumeRandomLengthString(24);
}

std::string path(FuzzedDataProvider& in, const std::string& start) {
    std::string out = start;
    for (int parts = in.ConsumeIntegralInRange(1, 4); parts > 0; --parts)
        out += (out.empty() || out.back() == '/' ? "" : "/") + component(in);
    return out;
}

// Folders, files and links under the root, some leading out of it; the
// harness itself never creates anything through "..". Their Mac paths go to
// *laid.
void layOut(FuzzedDataProvider& in, std::vector<std::string>* laid) {
    const Places& p = places();
    const char* folders[] = {"/Library/Receipts", "/Library/Extensions", "/Library", "/Applications", "/System"};
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        const std::string macPath = path(in, folders[in.ConsumeIntegralInRange(0, 4)]);
        if (!lexicallyClean(macPath.substr(1))) continue;
        const std::string host = p.root + macPath;
        laid->push_back(macPath);
        std::error_code ec;
        fs::create_directories(fs::path(host).parent_path(), ec);
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0: fs::create_directories(host, ec); break;
            case 1: std::ofstream(host) << "installed\n"; break;
            case 2: fs::create_symlink(p.outside, host, ec); break;
            case 3: fs::create_symlink("/", host, ec); break;
            case 4: fs::create_symlink("../../..", host, ec); break;
            default: fs::create_symlink(p.root + "/Library", host, ec); break;
        }
    }
}

// Lines as the tools print installed paths, `start` standing for the root
// ("./" from lsbom, "" from pkgutil, the receipts folder's host path from
// find): what was laid out, what lies below it, or other paths; then any bytes.
std::string listing(FuzzedDataProvider& in, const std::vector<std::string>& laid, const std::string& start,
                    char delimiter) {
    std::string out;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        if (laid.empty() || in.ConsumeBool()) {
            out += path(in, start) + delimiter;
            continue;
        }
        const std::string& macPath = laid[in.ConsumeIntegralInRange<size_t>(0, laid.size() - 1)];
        out += start + macPath.substr(1) + (in.ConsumeBool() ? "/" + component(in) : "") + delimiter;
    }
    return out + in.ConsumeRandomLengthString(512);
}

std::string printed(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What the receipts pass does with find's output and each receipt's
// listing; `finished`: the tools exited cleanly.
void receipts(const std::string& findOutput, const std::string& lsbomOutput, bool finished) {
    for (const std::string& line : splitOutput(findOutput, '\0', finished).lines)
        if (std::optional<Receipt> receipt = acceptReceipt(line)) mustStayInside(receipt->hostPath, "receipt");
    for (const std::string& line : splitOutput(lsbomOutput, '\n', finished).lines) {
        if (line.find(kProductPrefix) == std::string::npos || line.compare(0, 2, "./") != 0) continue;
        const std::string target = removalTarget(line.substr(1));
        if (!target.empty()) mustStayInside(target, "bill of materials entry");
    }
}

// What the package-database pass does with pkgutil's file list.
void packageFiles(const std::string& pkgutilOutput, bool finished) {
    for (const std::string& line : splitOutput(pkgutilOutput, '\n', finished).lines) {
        if (line.empty() || line.find(kProductPrefix) == std::string::npos) continue;
        const std::string target = removalTarget("/" + line);
        if (!target.empty()) mustStayInside(target, "package file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Places& p = places();
    std::error_code ec;
    fs::remove_all(p.root, ec);
    fs::create_directories(p.root + "/Library/Receipts", ec);
    FuzzedDataProvider in(data, size);
    std::vector<std::string> laid;
    layOut(in, &laid);

    // Files in the formats our tools read, and what the tools print from them.
    const std::string bomFile = p.root + "/Library/Receipts/MUVVESK.pkg/Contents/Archive.bom";
    writeFile(bomFile, in.ConsumeRandomLengthString(2048));
    std::vector<std::string> listed;
    std::string error;
    if (platform::receipts::readBillOfMaterials(bomFile, &listed, &error)) receipts("", printed(listed), true);
    writeFile(platform::receipts::packageDatabaseFile(), in.ConsumeRandomLengthString(2048));
    std::vector<platform::receipts::Package> packages;
    if (platform::receipts::readPackageDatabase(platform::receipts::packageDatabaseFile(), &packages, &error))
        for (const auto& package : packages) packageFiles(printed(package.files), true);

    // Tools that print anything at all, and may fail.
    const bool finished = in.ConsumeBool();
    const std::string find = listing(in, laid, p.root + "/", '\0');
    const std::string lsbom = listing(in, laid, "./", '\n');
    receipts(find, lsbom, finished);
    packageFiles(listing(in, laid, "", '\n') + in.ConsumeRemainingBytesAsString(), finished);
    return 0;
}
