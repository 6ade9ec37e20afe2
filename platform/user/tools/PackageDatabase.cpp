/*
 * Turns the flat records of the database file into packages with their files, and back. Reading
 * depends on order: a package record opens a package, and the file records after it belong to that
 * one until the next package record. The result is built aside and handed over only when every
 * record fits, so a failed read leaves the caller's packages as they were.
 */
#include "PackageDatabase.h"

#include "MachineRoot.h"
#include "RecordFile.h"

#include <set>

namespace platform::receipts {
namespace {

constexpr char kHeader[] = "MUVX-PKGDB 1";
const std::string kPackage = "package ";
const std::string kFile = "file ";

// A string shorter than the prefix compares unequal, so it needs no length check.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Adds one record to the packages read so far; false with *problem set when it does not fit.
bool addRecord(const std::string& record, std::set<std::string>& ids, std::vector<Package>& packages,
               std::string* problem) {
    if (startsWith(record, kPackage)) {
        std::string id = record.substr(kPackage.size());
        // insert reports whether the id was new, so one call both tests for a duplicate and
        // remembers the id.
        if (id.empty() || !ids.insert(id).second) {
            *problem = "package id \"" + id + "\" is empty or given twice";
            return false;
        }
        packages.push_back({id, {}});
        return true;
    }
    // With no package open, a file record has no owner and falls through to the error.
    if (startsWith(record, kFile) && !packages.empty()) {
        packages.back().files.push_back(record.substr(kFile.size()));
        return true;
    }
    *problem = "record \"" + record + "\" is neither a package nor one of its files";
    return false;
}

}  // namespace

std::string packageDatabaseFile() {
    return machinePath("/var/db/receipts/packages.db");
}

bool readPackageDatabase(const std::string& file, std::vector<Package>* packages, std::string* error) {
    std::vector<std::string> records;
    if (!readRecords(file, kHeader, true, &records, error)) return false;
    std::vector<Package> read;
    std::set<std::string> ids;
    std::string problem;
    for (const std::string& record : records) {
        if (!addRecord(record, ids, read, &problem)) {
            *error = file + ": " + problem;
            return false;
        }
    }
    *packages = std::move(read);
    return true;
}

bool writePackageDatabase(const std::string& file, const std::vector<Package>& packages, std::string* error) {
    std::vector<std::string> records;
    for (const Package& p : packages) {
        // A package "a" with the file "b" gives "package a", then "file b", the order addRecord
        // needs.
        records.push_back(kPackage + p.id);
        for (const std::string& f : p.files) records.push_back(kFile + f);
    }
    return writeRecords(file, kHeader, records, error);
}

}  // namespace platform::receipts
