/*
 * Checks the two decisions that come before a removal. removalTarget turns a Mac path into the
 * host path to delete, or into an empty string when it refuses; acceptReceipt turns a host path
 * into a receipt or nothing. The tables pair an input with its expected verdict, and a fresh
 * Machine supplies the folders, files and links the path meets. The tests compare returned values
 * and remove nothing.
 */
#include "Machine.h"
#include "SafePaths.h"
#include "ToolOutput.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

using uninstaller::testing::Machine;

struct TargetCase {
    const char* macPath;
    const char* target;  // the Mac path removed, or null when refused
};

// gtest calls this to describe a failing case; without it the struct would be printed as raw
// bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.macPath; }

class RemovalTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RemovalTarget, StaysInsideTheMachineRoot) {
    Machine machine;
    machine.folder("/Library/Extensions");
    machine.link("/Library/Linked", machine.outside());
    machine.link("/Library/MUVVESKlink", machine.outside());
    const TargetCase& c = GetParam();
    // A null target stands for a refusal, which is an empty string; an accepted path comes back
    // cleaned up and as a host path of this machine.
    EXPECT_EQ(uninstaller::removalTarget(c.macPath), c.target ? machine.host(c.target) : "");
}

// Doubled slashes, "." and a trailing slash are folded away, and missing parents are no obstacle.
// A ".." component is refused even where the path would stay inside, as in "/Library/MUVVESK/..",
// while "MUVVESK..kext" merely contains dots. A link may be the last component but not a parent.
INSTANTIATE_TEST_SUITE_P(
    Paths, RemovalTarget,
    ::testing::Values(TargetCase{"/Library/Extensions/MUVVESK.kext", "/Library/Extensions/MUVVESK.kext"},
                      TargetCase{"//Library/./Extensions/MUVVESK.kext/", "/Library/Extensions/MUVVESK.kext"},
                      TargetCase{"/Library/MUVVESK..kext", "/Library/MUVVESK..kext"},
                      TargetCase{"/Missing/Deeper/MUVVESK.kext", "/Missing/Deeper/MUVVESK.kext"},
                      // rm removes the link itself, not what it points to.
                      TargetCase{"/Library/MUVVESKlink", "/Library/MUVVESKlink"},
                      TargetCase{"/MUVVESK/../../System", nullptr},
                      TargetCase{"/Library/MUVVESK/..", nullptr},
                      TargetCase{"Library/MUVVESK.kext", nullptr},
                      TargetCase{"/Library/Extensions/Other.kext", nullptr},
                      TargetCase{"/Library/Linked/MUVVESK.kext", nullptr},
                      TargetCase{"/Library/Linked/Deeper/MUVVESK.kext", nullptr}));

struct ReceiptCase {
    const char* name;
    enum Kind { folder, file, link, nested } kind;
    bool accepted;
};

// The name may hold a newline, so it is escaped to keep the failure message on one line.
void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << uninstaller::shown(c.name); }

class AcceptReceipt : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(AcceptReceipt, TakesOnlyRealReceiptFoldersByName) {
    Machine machine;
    const ReceiptCase& c = GetParam();
    // The nested case becomes /Library/Receipts/MUVVESKa.pkg/MUVVESKInner.pkg: a good name, one
    // level too deep.
    std::string macPath = std::string("/Library/Receipts/") + (c.kind == ReceiptCase::nested ? "MUVVESKa.pkg/" : "") +
                          c.name;
    if (c.kind == ReceiptCase::file) machine.file(macPath);
    else if (c.kind == ReceiptCase::link) machine.link(macPath, machine.outside());
    else machine.folder(macPath);

    auto receipt = uninstaller::acceptReceipt(machine.host(macPath));
    // Ends the test on a mismatch, so an empty optional is not dereferenced below.
    ASSERT_EQ(receipt.has_value(), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(receipt->macPath, macPath);
        EXPECT_EQ(receipt->hostPath, machine.host(macPath));
    }
}

INSTANTIATE_TEST_SUITE_P(Receipts, AcceptReceipt,
                         ::testing::Values(ReceiptCase{"MUVVESKDriver.pkg", ReceiptCase::folder, true},
                                           ReceiptCase{"MUVVESK a \"b\"; $(c).pkg", ReceiptCase::folder, true},
                                           ReceiptCase{"MUVVESKa\nvictim.pkg", ReceiptCase::folder, false},
                                           ReceiptCase{"MUVVESKLink.pkg", ReceiptCase::link, false},
                                           ReceiptCase{"MUVVESKFlat.pkg", ReceiptCase::file, false},
                                           ReceiptCase{"Other.pkg", ReceiptCase::folder, false},
                                           ReceiptCase{"MUVVESKDriver.pkg.old", ReceiptCase::folder, false},
                                           ReceiptCase{"MUVVESKInner.pkg", ReceiptCase::nested, false}));

TEST(AcceptReceipt, RefusesReceiptsOutsideTheReceiptsFolder) {
    Machine machine;
    machine.folder("/Library/Other/MUVVESKa.pkg");
    EXPECT_FALSE(uninstaller::acceptReceipt(machine.host("/Library/Other/MUVVESKa.pkg")));
    EXPECT_FALSE(uninstaller::acceptReceipt("MUVVESKa.pkg"));

    // A receipts folder that links elsewhere holds no receipt of this machine.
    Machine linked;
    // The link has to exist before the folder is made, so that the receipt's path runs through it.
    linked.link("/Library/Receipts", linked.outside());
    linked.folder("/Library/Receipts/MUVVESKa.pkg");
    EXPECT_FALSE(uninstaller::acceptReceipt(linked.host("/Library/Receipts/MUVVESKa.pkg")));
}

}  // namespace
