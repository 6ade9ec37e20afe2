// What the uninstaller may remove. Receipts and listed paths come from files
// on the disk, so each is checked before a privileged "rm -rf" sees it.
#pragma once

#include <optional>
#include <string>

namespace uninstaller {

// The prefix that the product's packages and the driver's files carry.
constexpr char kProductPrefix[] = "MUVVESK";
constexpr char kReceiptsFolder[] = "/Library/Receipts";
constexpr char kReceiptPattern[] = "MUVVESK*.pkg";

struct Receipt {
    std::string macPath;   // "/Library/Receipts/NAME"
    std::string hostPath;  // its place under the machine root
};

// A receipt that find printed, accepted only when it is a real directory (not
// a link) directly in the receipts folder, whose name matches kReceiptPattern
// and holds no newline.
std::optional<Receipt> acceptReceipt(const std::string& printed);

// The host path to remove for an absolute Mac path, or empty when the path
// is refused: relative, a ".." component, the root itself, no product prefix,
// or a place whose existing folders lead out of the machine root by links.
std::string removalTarget(const std::string& macPath);

}  // namespace uninstaller
