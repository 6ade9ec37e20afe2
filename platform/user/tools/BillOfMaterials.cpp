/*
 * Keeps a bill of materials as a record file, one path a record under its own header.
 */
#include "BillOfMaterials.h"

#include "RecordFile.h"

namespace platform::receipts {
namespace {
constexpr char kHeader[] = "MUVX-BOM 1";
}

bool readBillOfMaterials(const std::string& file, std::vector<std::string>* paths, std::string* error) {
    // False makes a missing file an error, not an empty list.
    return readRecords(file, kHeader, false, paths, error);
}

bool writeBillOfMaterials(const std::string& file, const std::vector<std::string>& paths, std::string* error) {
    return writeRecords(file, kHeader, paths, error);
}

}  // namespace platform::receipts
