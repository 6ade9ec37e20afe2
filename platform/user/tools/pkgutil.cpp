// pkgutil: reads and edits the package database (PackageDatabase.h).
//   pkgutil --packages       every package id, one a line
//   pkgutil --files ID       the package's files, relative to the root
//   pkgutil --forget ID      removes the package's record (not its files)
// The id is the argument after the command as it stands, even when it starts
// with "-", since callers pass ids straight from the database. A listed id
// or file holding a newline is refused (LineOutput.h).
#include "LineOutput.h"
#include "PackageDatabase.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::receipts::Package;

int usage() {
    std::fputs("usage: pkgutil --packages | --files ID | --forget ID\n", stderr);
    return 2;
}

bool load(std::vector<Package>* packages) {
    std::string error;
    if (platform::receipts::readPackageDatabase(platform::receipts::packageDatabaseFile(), packages, &error))
        return true;
    std::fprintf(stderr, "pkgutil: %s\n", error.c_str());
    return false;
}

std::vector<Package>::iterator find(std::vector<Package>& packages, const std::string& id) {
    return std::find_if(packages.begin(), packages.end(), [&](const Package& p) { return p.id == id; });
}

int noReceipt(const std::string& id) {
    std::fprintf(stderr, "pkgutil: No receipt for '%s' found.\n", id.c_str());
    return 1;
}

int finish() {
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int listPackages() {
    std::vector<Package> packages;
    if (!load(&packages)) return 1;
    std::vector<std::string> ids;
    for (const Package& p : packages) ids.push_back(p.id);
    return platform::receipts::printLines("pkgutil", ids) ? 0 : 1;
}

int listFiles(const std::string& id) {
    std::vector<Package> packages;
    if (!load(&packages)) return 1;
    auto it = find(packages, id);
    if (it == packages.end()) return noReceipt(id);
    return platform::receipts::printLines("pkgutil", it->files) ? 0 : 1;
}

int forget(const std::string& id) {
    std::vector<Package> packages;
    if (!load(&packages)) return 1;
    auto it = find(packages, id);
    if (it == packages.end()) return noReceipt(id);
    packages.erase(it);
    std::string error;
    if (!platform::receipts::writePackageDatabase(platform::receipts::packageDatabaseFile(), packages, &error)) {
        std::fprintf(stderr, "pkgutil: %s\n", error.c_str());
        return 1;
    }
    std::printf("Forgot package '%s'.\n", id.c_str());
    return finish();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--packages") return listPackages();
    if (args.size() == 2 && args[0] == "--files") return listFiles(args[1]);
    if (args.size() == 2 && args[0] == "--forget") return forget(args[1]);
    return usage();
}
