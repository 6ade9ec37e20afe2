// The package database: the file "/var/db/receipts/packages.db" under the
// machine root. After the header "MUVX-PKGDB 1" each package is a record
// "package ID" followed by one record "file PATH" for each of its files,
// paths relative to the root ("Library/Extensions/..."). A machine without
// the file has no packages.
#pragma once

#include <string>
#include <vector>

namespace platform::receipts {

struct Package {
    std::string id;
    std::vector<std::string> files;
};

// The database file's host path under the current machine root.
std::string packageDatabaseFile();

// All or nothing: a record that is neither kind, a file before any package or
// a package id given twice fails the whole read.
bool readPackageDatabase(const std::string& file, std::vector<Package>* packages, std::string* error);
bool writePackageDatabase(const std::string& file, const std::vector<Package>& packages, std::string* error);

}  // namespace platform::receipts
