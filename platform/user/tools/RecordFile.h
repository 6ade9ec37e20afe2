// Text files of records, one a line after a header line naming the format.
// A record may hold any byte but NUL: "\" is written "\\" and a newline "\n",
// so a hostile name stays one record and reaches its reader whole.
#pragma once

#include <string>
#include <vector>

namespace platform::receipts {

std::string escapeRecord(const std::string& record);

// False when text holds an escape other than "\\" or "\n".
bool unescapeRecord(const std::string& text, std::string* record);

// Reads every record or none: on a bad header or escape, *error names the
// file and line. A missing file is an error unless missingIsEmpty.
bool readRecords(const std::string& file, const std::string& header, bool missingIsEmpty,
                 std::vector<std::string>* records, std::string* error);

// Replaces the file as a whole (a new file renamed over the old), so a reader
// never sees half of it.
bool writeRecords(const std::string& file, const std::string& header, const std::vector<std::string>& records,
                  std::string* error);

}  // namespace platform::receipts
