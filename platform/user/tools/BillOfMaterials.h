// A receipt's bill of materials, "Contents/Archive.bom" inside the receipt:
// the header "MUVX-BOM 1", then each installed path as the installer lists it
// ("." for the root, "./Library/Extensions/..." below it).
#pragma once

#include <string>
#include <vector>

namespace platform::receipts {

bool readBillOfMaterials(const std::string& file, std::vector<std::string>* paths, std::string* error);
bool writeBillOfMaterials(const std::string& file, const std::vector<std::string>& paths, std::string* error);

}  // namespace platform::receipts
