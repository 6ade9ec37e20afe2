/*
 * Reads and writes files of escaped lines under a fixed header line. Escaping leaves no raw
 * newline inside a record, so the reader can split on newlines first and unescape each line
 * afterwards. Reading fills a local list and hands it over only at the end; writing goes to a
 * temporary file that takes the real name once its data is complete.
 */
#include "RecordFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace platform::receipts {
namespace {

std::string failure(const std::string& file, const std::string& what) {
    return file + ": " + what;
}

bool writeAll(int fd, const std::string& data) {
    // write may take only part of the data, so the loop resumes after the bytes done; an
    // interrupted call is simply repeated.
    for (size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string escapeRecord(const std::string& record) {
    std::string out;
    for (char c : record) {
        // The backslash is doubled too, or a literal backslash followed by "n" would read back as
        // a newline.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

bool unescapeRecord(const std::string& text, std::string* record) {
    record->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *record += text[i];
            continue;
        }
        // Steps to the character after the backslash; a backslash that ends the text has none and
        // fails. The four characters a\nb become three: a, a newline and b.
        if (++i == text.size()) return false;
        if (text[i] == '\\') *record += '\\';
        else if (text[i] == 'n') *record += '\n';
        else return false;
    }
    return true;
}

bool readRecords(const std::string& file, const std::string& header, bool missingIsEmpty,
                 std::vector<std::string>* records, std::string* error) {
    // Cleared at once, so a failed read leaves the caller an empty list.
    records->clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (missingIsEmpty && errno == ENOENT) return true;
        *error = failure(file, std::strerror(errno));
        return false;
    }
    std::string line;
    if (!std::getline(in, line) || line != header) {
        *error = failure(file, "not a \"" + header + "\" file");
        return false;
    }
    std::vector<std::string> read;
    for (size_t number = 2; std::getline(in, line); ++number) {
        std::string record;
        if (line.find('\0') != std::string::npos || !unescapeRecord(line, &record)) {
            *error = failure(file, "line " + std::to_string(number) + ": bad record");
            return false;
        }
        read.push_back(record);
    }
    // getline stops at a read error as it does at the end of the file; without this check a
    // partial list would pass as whole.
    if (in.bad()) {
        *error = failure(file, "read error");
        return false;
    }
    *records = std::move(read);
    return true;
}

bool writeRecords(const std::string& file, const std::string& header, const std::vector<std::string>& records,
                  std::string* error) {
    std::string data = header + "\n";
    for (const std::string& r : records) data += escapeRecord(r) + "\n";

    // Placed beside the target, since rename cannot cross file systems.
    std::string temp = file + ".XXXXXX";
    // mkstemp replaces the X's in temp itself, which gives the rename and unlink below the actual
    // name.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        *error = failure(file, std::string("cannot create a new copy: ") + std::strerror(errno));
        return false;
    }
    // Synced before the rename, so the new name does not come to stand for data not yet flushed.
    bool ok = writeAll(fd, data) && fsync(fd) == 0;
    int savedErrno = errno;
    // close stands first, so the descriptor is released even when writing failed.
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), file.c_str()) == 0) return true;
    // ok still being true means the rename failed; its errno is kept before unlink can change it.
    if (ok) savedErrno = errno;
    unlink(temp.c_str());
    *error = failure(file, std::string("cannot write: ") + std::strerror(savedErrno));
    return false;
}

}  // namespace platform::receipts
