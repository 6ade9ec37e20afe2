// The uninstaller run as a program, each test on a fresh temporary machine.
#include "Machine.h"
#include "ToolOutput.h"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using uninstaller::testing::alertText;
using uninstaller::testing::Machine;
using uninstaller::testing::RunOptions;
using uninstaller::testing::RunResult;
using uninstaller::testing::runUninstaller;

// The alerts as the tests look for them in r.err: the question first, then one of three results. A
// run whose authentication is refused shows none of the results.
const std::string kConfirm =
    alertText("This will remove the MUV X driver and software installation!\n\nDo you wish to proceed?");
const std::string kRemoved = alertText("MUV X drivers have been removed.");
const std::string kNotFound = alertText(
    "No MUV X installation was found!\n\nThis uninstaller recognizes driver versions 3.0.0 and later. If you are "
    "uninstalling versions earlier than that please consult the driver installation documents.");
const std::string kIncomplete = alertText(
    "The MUV X driver and software could not be removed completely.\n\nThe uninstaller's log lists what went wrong.");
const std::string kIncompleteLog = "MUV X Uninstaller: The MUV X installation could not be removed completely";

// Most log checks compare whole lines, so the character after the colon matters: general lines
// have a space there, and lines about an entry or the receipt of the package being processed have
// a tab.
std::string logged(const std::string& text) { return "MUV X Uninstaller: " + text; }
std::string item(const std::string& text) { return "MUV X Uninstaller:\t" + text; }

// Takes a host path, for files that lie outside the machine root. symlink_status does not follow
// links, so a link whose target is missing still counts as existing.
bool exists(const std::string& hostPath) {
    return std::filesystem::symlink_status(hostPath).type() != std::filesystem::file_type::not_found;
}

// At this version the package database pass is skipped, as the SystemVersion cases show, so the
// log holds the receipts pass alone.
RunOptions receiptsOnly() {
    RunOptions options;
    options.systemVersion = "0x1058";
    return options;
}

// A path goes only if the receipt lists it, it carries the product's name and its entry starts
// with "./". The files made here each miss one of these conditions or meet them all, which shows
// that no condition stands in for another.
TEST(Uninstaller, RemovesOnlyTheListedProductPathsOfAReceipt) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {".", "./Library", "./Library/Extensions", "./Library/Extensions/MUVVESK.kext",
                                    "./Library/Extensions/MUVVESK.kext/Contents/Info.plist",
                                    "./Library/Extensions/Neighbour.kext", "Library/MUVVESKRelative"});
    m.file("/Library/Extensions/MUVVESK.kext/Contents/Info.plist");
    m.file("/Library/Extensions/Neighbour.kext/Contents/Info.plist");
    // Carries the product's name but is not in the receipt, so it has to survive.
    m.file("/Library/Extensions/MUVVESKUnlisted.kext");
    m.file("/Library/MUVVESKRelative");
    m.folder("/Library/Receipts/Other.pkg");

    RunResult r = runUninstaller(m, receiptsOnly());

    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(m.has("/Library/Extensions/MUVVESK.kext"));
    EXPECT_FALSE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    for (const char* kept : {"/Library/Extensions/Neighbour.kext/Contents/Info.plist",
                             "/Library/Extensions/MUVVESKUnlisted.kext", "/Library/MUVVESKRelative",
                             "/Library/Receipts/Other.pkg"})
        EXPECT_TRUE(m.has(kept)) << kept;
    const std::string receipts = m.host("/Library/Receipts");
    // ElementsAre fixes the whole log and its order. Entries without the product's name are passed
    // over silently, while the entry lacking "./" is logged as not removed. Info.plist is logged
    // after its kext has already gone, so removing a path that no longer exists counts as success.
    // The receipt goes last, once its files are dealt with.
    EXPECT_THAT(r.log, ElementsAre(logged("system version is 0x1058"),
                                   logged("command: \"/usr/bin/find " + receipts +
                                       " -maxdepth 1 -name MUVVESK*.pkg -print0\""),
                                   logged("Now Processing: /Library/Receipts/MUVVESKDriver.pkg"),
                                   logged("command: \"/usr/bin/lsbom -s " + receipts +
                                       "/MUVVESKDriver.pkg/Contents/Archive.bom\""),
                                   item("Removing /Library/Extensions/MUVVESK.kext"),
                                   item("Removing /Library/Extensions/MUVVESK.kext/Contents/Info.plist"),
                                   item("Not removing: Library/MUVVESKRelative"),
                                   item("Removing package receipt for /Library/Receipts/MUVVESKDriver.pkg")));
    EXPECT_THAT(r.err, HasSubstr(kConfirm));
    EXPECT_THAT(r.err, HasSubstr(kRemoved));
    // The question has to come before the result, not merely appear somewhere in the output.
    EXPECT_LT(r.err.find(kConfirm), r.err.find(kRemoved));
    EXPECT_EQ(r.authAsked, 1);
}

// Both passes run here and share a kext: the receipts pass removes it, and the database pass then
// lists it again without failing. Authentication is asked for once and serves both passes.
TEST(Uninstaller, PackageDatabasePassRemovesFilesThenForgetsAndAuthenticatesOnce) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {"./Library/Extensions/MUVVESK.kext"});
    // Database paths have no leading "./" or "/"; the uninstaller puts the slash in front, so
    // "Library/Extensions/MUVVESK.kext" is logged as "/Library/Extensions/MUVVESK.kext". Plain
    // parents such as "Applications" are listed too and must stay, as they lack the product's
    // name.
    m.packages({{"com.ytar.MUVVESK.driver",
                 {"Library", "Library/Extensions", "Library/Extensions/MUVVESK.kext",
                  "Library/Extensions/MUVVESK.kext/Contents"}},
                {"com.other.app", {"Library/Extensions/Other.kext"}},
                {"com.ytar.MUVVESK.panel", {"Applications", "Applications/MUVVESK Panel.app"}}});
    m.file("/Library/Extensions/MUVVESK.kext/Contents/Info.plist");
    m.file("/Library/Extensions/Other.kext/Contents/Info.plist");
    m.file("/Applications/MUVVESK Panel.app/Contents/Info.plist");

    RunResult r = runUninstaller(m);

    EXPECT_FALSE(m.has("/Library/Extensions/MUVVESK.kext"));
    EXPECT_FALSE(m.has("/Applications/MUVVESK Panel.app"));
    EXPECT_TRUE(m.has("/Library/Extensions/Other.kext/Contents/Info.plist"));
    EXPECT_TRUE(m.has("/Applications"));
    EXPECT_THAT(m.packageIds(), ElementsAre("com.other.app"));
    EXPECT_EQ(r.authAsked, 1);
    // Guards the index and the iterator arithmetic below, which would run past the end of a
    // shorter log.
    ASSERT_GE(r.log.size(), 7u);
    EXPECT_EQ(r.log[0], logged("system version is 0x1068"));
    // The first six lines are the version, the find command, the receipt being processed, its
    // lsbom command, one removal and the removed receipt, so the database pass starts at index 6.
    EXPECT_THAT(std::vector<std::string>(r.log.begin() + 6, r.log.end()),
                ElementsAre(logged("command: \"/usr/sbin/pkgutil --packages\""),
                            logged("Now Processing: com.ytar.MUVVESK.driver"),
                            logged("command: \"/usr/sbin/pkgutil --files com.ytar.MUVVESK.driver\""),
                            item("Removing /Library/Extensions/MUVVESK.kext"),
                            item("Removing /Library/Extensions/MUVVESK.kext/Contents"),
                            item("Removing package receipt for com.ytar.MUVVESK.driver"),
                            logged("Now Processing: com.ytar.MUVVESK.panel"),
                            logged("command: \"/usr/sbin/pkgutil --files com.ytar.MUVVESK.panel\""),
                            item("Removing /Applications/MUVVESK Panel.app"),
                            item("Removing package receipt for com.ytar.MUVVESK.panel")));
    EXPECT_THAT(r.err, HasSubstr(kRemoved));
}

// The setting is handed to the run as its system version; logged is the first log line expected
// from it, without the program's prefix.
struct VersionCase {
    const char* setting;
    const char* logged;
    bool databasePass;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.setting; }

class SystemVersion : public ::testing::TestWithParam<VersionCase> {};

// The installation exists in the package database alone, so the pass decides the whole outcome:
// with it the file and the package go and the run reports success, without it both stay and the
// run reports that nothing was found.
TEST_P(SystemVersion, DecidesThePackageDatabasePass) {
    Machine m;
    m.packages({{"com.ytar.MUVVESK", {"Library/MUVVESK.kext"}}});
    m.file("/Library/MUVVESK.kext");
    RunOptions options;
    options.systemVersion = GetParam().setting;

    RunResult r = runUninstaller(m, options);

    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log[0], logged(GetParam().logged));
    EXPECT_EQ(m.has("/Library/MUVVESK.kext"), !GetParam().databasePass);
    EXPECT_EQ(m.packageIds().empty(), GetParam().databasePass);
    EXPECT_THAT(r.err, HasSubstr(GetParam().databasePass ? kRemoved : kNotFound));
}

// 0x1058 skips the pass and 0x1060, the lowest version tried that runs it, marks the change. A
// version that cannot be read is treated like an old one: the failure is logged and the pass is
// skipped.
INSTANTIATE_TEST_SUITE_P(Versions, SystemVersion,
                         ::testing::Values(VersionCase{"0x1058", "system version is 0x1058", false},
                                           VersionCase{"0x1060", "system version is 0x1060", true},
                                           VersionCase{"0x1070", "system version is 0x1070", true},
                                           VersionCase{"none", "unable to retrieve system version (error -5550)",
                                                       false}));

// Quotes, semicolons, pipes, "$(...)", backticks and "*" are ordinary characters in a file name.
// If a name were pasted into a shell command, it would be split or expanded there: a Keep file
// would vanish, a file named pwned would appear, or the real target would be left behind.
TEST(Uninstaller, NamesWithShellCharactersReachTheToolsWhole) {
    Machine m;
    const std::string receipt = "MUVVESK a \"b\" 'c'; $(touch pwned) `touch pwned`.pkg";
    const std::string listed = "/Library/MUVVESK it's \"odd\"; $(touch pwned) | rm -rf Keep.kext";
    const std::string id = "com.ytar.MUVVESK \"x\"; $(touch pwned) & rm -rf Keep";
    const std::string file = "Library/MUVVESK;rm -rf Keep*";
    m.receipt(receipt, {"." + listed});
    m.packages({{id, {file}}});
    m.file(listed + "/Contents/Info.plist");
    m.file("/" + file);
    // The names contain "rm -rf Keep" and "rm -rf Keep.kext". Those are relative paths, so one
    // more Keep is placed in the working directory, where a stray command would look first.
    m.file("/Keep");
    m.file("/Keep.kext");
    platform::testing::writeFile(m.workingDir() + "/Keep", "");

    RunResult r = runUninstaller(m);

    EXPECT_FALSE(m.has(listed));
    EXPECT_FALSE(m.has("/" + file));
    EXPECT_FALSE(m.has("/Library/Receipts/" + receipt));
    EXPECT_TRUE(m.packageIds().empty());
    EXPECT_TRUE(m.has("/Keep"));
    EXPECT_TRUE(m.has("/Keep.kext"));
    EXPECT_TRUE(exists(m.workingDir() + "/Keep"));
    // A stray touch would write to whatever directory the command ran in, so the three likely
    // places are searched.
    for (const std::string& dir : {m.root(), m.workingDir(), m.outside()})
        EXPECT_FALSE(exists(dir + "/pwned")) << dir;
    // These characters are printable, so the log shows the names as they are, without escapes.
    EXPECT_THAT(r.log, IsSupersetOf({logged("Now Processing: /Library/Receipts/" + receipt), item("Removing " + listed),
                                     logged("Now Processing: " + id), item("Removing /" + file),
                                     item("Removing package receipt for " + id)}));
}

// Read as lines, either hostile entry once named a path, or a package, that no record lists whole.
TEST(Uninstaller, ABillOfMaterialsEntryHoldingANewlineIsNeverSplit) {
    // Split at its newline, the first entry would give "./Library/MUVVESKvictim", a path that
    // passes the name check though the bill never lists it. The file of that name is created so
    // that such a removal would be noticed.
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {"./Library/Extensions/Other.kext\n./Library/MUVVESKvictim",
                                    "./Library/MUVVESK.kext"});
    m.file("/Library/MUVVESKvictim");
    m.file("/Library/MUVVESK.kext");

    RunResult r = runUninstaller(m, receiptsOnly());

    EXPECT_TRUE(m.has("/Library/MUVVESKvictim"));
    // The refused entry does not stop the rest: lsbom still prints the good entry and it is
    // removed. Because lsbom exits with status 1, the listing counts as incomplete and the receipt
    // is kept.
    EXPECT_FALSE(m.has("/Library/MUVVESK.kext"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    EXPECT_THAT(r.log, Not(Contains(HasSubstr("victim"))));
    EXPECT_THAT(r.log, IsSupersetOf({logged("/usr/bin/lsbom failed (exit status 1)"),
                                     item("Keeping package receipt for /Library/Receipts/MUVVESKDriver.pkg"),
                                     kIncompleteLog}));
    // This message comes from lsbom itself, and the newline in it is written as an escape. The
    // final newline in the expected text is a real one.
    EXPECT_THAT(r.err, HasSubstr("lsbom: refusing to list \"./Library/Extensions/Other.kext\\n"
                                 "./Library/MUVVESKvictim\": it holds a newline\n"));
    EXPECT_THAT(r.err, HasSubstr(kIncomplete));
}

TEST(Uninstaller, APackageIdOrFileHoldingANewlineIsNeverSplit) {
    Machine m;
    // Split at its newline, this id would give a package that does not exist and a second mention
    // of the real driver package.
    const std::string hostileId = "com.ytar.MUVVESK.evil\ncom.ytar.MUVVESK.driver";
    m.packages({{"com.ytar.MUVVESK.driver", {"Library/Other\nLibrary/MUVVESKvictim", "Library/MUVVESK.kext"}},
                {hostileId, {"Library/MUVVESKevil"}}});
    for (const char* f : {"/Library/MUVVESKvictim", "/Library/MUVVESK.kext", "/Library/MUVVESKevil"}) m.file(f);

    RunResult r = runUninstaller(m);

    EXPECT_TRUE(m.has("/Library/MUVVESKvictim"));
    EXPECT_TRUE(m.has("/Library/MUVVESKevil"));
    EXPECT_FALSE(m.has("/Library/MUVVESK.kext"));
    // Both packages stay: the hostile one was never processed, and the driver's file listing was
    // incomplete because one of its names holds a newline.
    EXPECT_THAT(m.packageIds(), ElementsAre("com.ytar.MUVVESK.driver", hostileId));
    // A count of 2 would mean that the second half of the hostile id had been taken for the driver
    // package.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), logged("Now Processing: com.ytar.MUVVESK.driver")), 1);
    EXPECT_THAT(r.log, Not(Contains(HasSubstr("evil"))));
    EXPECT_THAT(r.log, Not(Contains(HasSubstr("victim"))));
    EXPECT_THAT(r.log, IsSupersetOf({item("Removing /Library/MUVVESK.kext"),
                                     item("Keeping package receipt for com.ytar.MUVVESK.driver"), kIncompleteLog}));
    EXPECT_THAT(r.err, HasSubstr(kIncomplete));
}

// Only a newline splits a line: every other byte stays in the name, and the log shows it escaped.
TEST(Uninstaller, NamesWithOtherControlCharactersArriveWhole) {
    // The names hold a carriage return, a tab, an escape byte and other control bytes. They have
    // to reach rm and pkgutil byte for byte, so success is judged by the exact files and the
    // package being gone.
    Machine m;
    const std::string listed[] = {"/Library/MUVVESKcr\r", "/Library/MUVVESK\ttab", "/Library/MUVVESK\x1b[2J",
                                  "/Library/MUVVESK\x01\x7f"};
    const std::string id = "com.ytar.MUVVESK\r\t\x1b";
    const std::string file = "Library/MUVVESKdb\x02\r";
    std::vector<std::string> bom;
    for (const std::string& path : listed) {
        // Entries of a bill start with "./", so a dot goes before the absolute path; the database
        // name further up has neither dot nor slash.
        bom.push_back("." + path);
        m.file(path);
    }
    m.receipt("MUVVESKDriver.pkg", bom);
    m.packages({{id, {file}}});
    m.file("/" + file);
    m.file("/Library/MUVVESKcr");  // what a reader that dropped the carriage return would name
    m.file("/Library/MUVVESKdb");

    RunResult r = runUninstaller(m);

    // The path is escaped in the failure message, since its raw bytes could disturb the terminal.
    for (const std::string& path : listed) EXPECT_FALSE(m.has(path)) << uninstaller::shown(path);
    EXPECT_FALSE(m.has("/" + file));
    EXPECT_TRUE(m.has("/Library/MUVVESKcr"));
    EXPECT_TRUE(m.has("/Library/MUVVESKdb"));
    EXPECT_FALSE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    EXPECT_TRUE(m.packageIds().empty());
    // Only the log text is escaped, not the name used for the removal. A carriage return shows as
    // \x0d, while a tab has the short form \t.
    EXPECT_THAT(r.log, IsSupersetOf({item("Removing /Library/MUVVESKcr\\x0d"), item("Removing /Library/MUVVESK\\ttab"),
                                     item("Removing /Library/MUVVESK\\x1b[2J"),
                                     item("Removing /Library/MUVVESK\\x01\\x7f"),
                                     logged("Now Processing: com.ytar.MUVVESK\\x0d\\t\\x1b"),
                                     item("Removing /Library/MUVVESKdb\\x02\\x0d")}));
    // One receipt and one package make two; a higher number would mean that a name had been broken
    // into several.
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                            [](const std::string& line) { return line.find("Now Processing") != std::string::npos; }),
              2);
    EXPECT_THAT(r.err, HasSubstr(kRemoved));
}

// Three receipts are refused for different reasons: a newline in the name, a link, and a plain
// file where a folder is needed. With no receipt accepted there is nothing to process, so the user
// is not asked for rights.
TEST(Uninstaller, RefusesHostileReceiptsWithoutAskingForRights) {
    Machine m;
    const std::string receipts = m.host("/Library/Receipts");
    // find's lines would once split this name, and "victim.pkg" named a folder of the working directory.
    m.receipt("MUVVESKa\nvictim.pkg", {"./Library/MUVVESKvictim"});
    platform::testing::writeFile(m.workingDir() + "/victim.pkg/keep", "");
    // The link leads to a folder with a well-formed bill, so the link itself is the one thing
    // wrong with this receipt. Were it followed, the bill would name /Library/MUVVESKvictim for
    // removal.
    m.link("/Library/Receipts/MUVVESKLink.pkg", m.outside() + "/MUVVESKReal.pkg");
    platform::testing::writeFile(m.outside() + "/MUVVESKReal.pkg/Contents/Archive.bom",
                                 "MUVX-BOM 1\n./Library/MUVVESKvictim\n");
    m.file("/Library/Receipts/MUVVESKFlat.pkg");
    m.file("/Library/MUVVESKvictim");

    RunResult r = runUninstaller(m, receiptsOnly());

    // The exit status is 0 although the removal is incomplete; the outcome is told by the log and
    // the alert, so a caller cannot rely on the status for it.
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(exists(m.workingDir() + "/victim.pkg/keep"));
    EXPECT_TRUE(exists(m.outside() + "/MUVVESKReal.pkg/Contents/Archive.bom"));
    EXPECT_TRUE(m.has("/Library/MUVVESKvictim"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKa\nvictim.pkg"));
    // The log gives host paths here, and the newline in the first name is escaped to keep the
    // entry on one line.
    EXPECT_THAT(r.log, IsSupersetOf({logged("Refusing receipt " + receipts + "/MUVVESKa\\nvictim.pkg"),
                                     logged("Refusing receipt " + receipts + "/MUVVESKLink.pkg"),
                                     logged("Refusing receipt " + receipts + "/MUVVESKFlat.pkg"), kIncompleteLog}));
    EXPECT_THAT(r.log, Not(Contains(HasSubstr("Now Processing"))));
    EXPECT_EQ(r.authAsked, 0);
    // Refused receipts lead to the incomplete result rather than to "not found", because something
    // bearing the product's name is still there.
    EXPECT_THAT(r.err, HasSubstr(kIncomplete));
}

// A refused path costs the package its clean removal but does not stop the work: the good entries
// of both packages are still removed, while the receipt and the database record stay.
TEST(Uninstaller, RefusesHostilePathsAndKeepsTheirPackages) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {"./MUVVESK/../../System", "./Library/Linked/MUVVESK.kext",
                                    "./Library/Extensions/MUVVESK.kext"});
    // By its text "/Library/MUVVESK/../../Keep" comes down to "/Keep", which is inside the
    // machine, and it is refused all the same: any ".." component is enough. The product's name in
    // the middle of the path does not help it.
    m.packages({{"com.ytar.MUVVESK", {"Library/MUVVESK/../../Keep", "Library/Extensions/MUVVESKdb.kext"}}});
    platform::testing::writeFile(m.outside() + "/../System/keep", "");
    // This is where /Library/Linked/MUVVESK.kext leads once the link below is followed.
    platform::testing::writeFile(m.outside() + "/MUVVESK.kext/keep", "");
    m.link("/Library/Linked", m.outside());
    m.file("/Keep");
    m.file("/Library/Extensions/MUVVESK.kext/Contents/Info.plist");
    m.file("/Library/Extensions/MUVVESKdb.kext");

    RunResult r = runUninstaller(m);

    EXPECT_TRUE(exists(m.outside() + "/../System/keep"));
    EXPECT_TRUE(exists(m.outside() + "/MUVVESK.kext/keep"));
    EXPECT_TRUE(m.has("/Keep"));
    EXPECT_FALSE(m.has("/Library/Extensions/MUVVESK.kext"));
    EXPECT_FALSE(m.has("/Library/Extensions/MUVVESKdb.kext"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    // The database package is kept although its second path was removed, because the first one was
    // refused.
    EXPECT_THAT(m.packageIds(), ElementsAre("com.ytar.MUVVESK"));
    EXPECT_THAT(r.log, IsSupersetOf({item("Refusing to remove /MUVVESK/../../System"),
                                     item("Refusing to remove /Library/Linked/MUVVESK.kext"),
                                     item("Refusing to remove /Library/MUVVESK/../../Keep"),
                                     item("Removing /Library/Extensions/MUVVESK.kext"),
                                     item("Removing /Library/Extensions/MUVVESKdb.kext"),
                                     item("Keeping package receipt for /Library/Receipts/MUVVESKDriver.pkg"),
                                     item("Keeping package receipt for com.ytar.MUVVESK"), kIncompleteLog}));
    EXPECT_THAT(r.err, HasSubstr(kIncomplete));
}

TEST(Uninstaller, DropsOverLongLinesWhole) {
    Machine m;
    // Cut at 1023 bytes, each line's tail would name a victim of its own.
    const std::string bomLine = "./Library/MUVVESKpad/" + std::string(1002, 'a') + "./Library/MUVVESKvictim";
    // The heads are 21 + 1002 and 19 + 1004 bytes, both 1023, so a reader that cut there would
    // start its next line exactly at a victim's path. With the tails of 23 and 22 bytes the lines
    // come to 1046 and 1045 bytes, the sizes expected in the log.
    const std::string fileLine = "Library/MUVVESKpad/" + std::string(1004, 'a') + "Library/MUVVESKvictim2";
    m.receipt("MUVVESKDriver.pkg", {bomLine, "./Library/MUVVESK.kext"});
    m.packages({{"com.ytar.MUVVESK", {fileLine}}});
    m.folder("/Library/MUVVESKpad");
    m.file("/Library/MUVVESKvictim");
    m.file("/Library/MUVVESKvictim2");
    m.file("/Library/MUVVESK.kext");

    RunResult r = runUninstaller(m);

    EXPECT_TRUE(m.has("/Library/MUVVESKvictim"));
    EXPECT_TRUE(m.has("/Library/MUVVESKvictim2"));
    EXPECT_TRUE(m.has("/Library/MUVVESKpad"));
    EXPECT_FALSE(m.has("/Library/MUVVESK.kext"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKDriver.pkg")) << "a package with a dropped line is kept";
    EXPECT_THAT(m.packageIds(), ElementsAre("com.ytar.MUVVESK"));
    // The log quotes just the first 64 bytes of a dropped line. These end within the run of "a",
    // so the victims' names at the tail stay out of the log, as the last check demands.
    EXPECT_THAT(r.log, IsSupersetOf({logged("Ignoring an over-long line (1046 bytes) from /usr/bin/lsbom: " +
                                         bomLine.substr(0, 64) + "..."),
                                     logged("Ignoring an over-long line (1045 bytes) from /usr/sbin/pkgutil: " +
                                         fileLine.substr(0, 64) + "...")}));
    EXPECT_THAT(r.log, Not(Contains(HasSubstr("victim"))));
}

// A line without its newline from a killed tool may be a shortened path. Here the fragment
// "./Library/MUVVESK" names a real file that the full path does not mean, so acting on it would
// remove the wrong thing.
TEST(Uninstaller, IgnoresTheUnfinishedLastLineOfAFailedTool) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {});
    // Killed in the middle of "./Library/MUVVESK.kext/Contents/Info.plist".
    m.tool("lsbom", "printf './Library/MUVVESKok.kext\\n./Library/MUVVESK'\nkill -9 $$\n");
    m.file("/Library/MUVVESKok.kext");
    m.file("/Library/MUVVESK");
    RunOptions options = receiptsOnly();
    options.ownTools = true;

    RunResult r = runUninstaller(m, options);

    EXPECT_FALSE(m.has("/Library/MUVVESKok.kext"));
    EXPECT_TRUE(m.has("/Library/MUVVESK"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    EXPECT_THAT(r.log, IsSupersetOf({logged("/usr/bin/lsbom failed (killed by signal 9)"),
                                     logged("Ignoring the unfinished last line from /usr/bin/lsbom: ./Library/MUVVESK"),
                                     item("Removing /Library/MUVVESKok.kext"),
                                     item("Keeping package receipt for /Library/Receipts/MUVVESKDriver.pkg")}));
    // The string is compared with whole log lines, so the entry for /Library/MUVVESKok.kext does
    // not match by its beginning.
    EXPECT_THAT(r.log, Not(Contains(item("Removing /Library/MUVVESK"))));
}

// The parameter tells whether packages of other products are present; without them the test adds
// nothing to the machine, and a missing installation still has to end in the same calm way.
class NothingInstalled : public ::testing::TestWithParam<bool> {};

TEST_P(NothingInstalled, AsksNoRightsAndSaysSo) {
    Machine m;
    if (GetParam()) {  // the folders are there, with others' packages only
        m.folder("/Library/Receipts/Other.pkg");
        m.packages({{"com.other.app", {"Library/Other"}}});
    }
    RunResult r = runUninstaller(m);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.authAsked, 0);
    ASSERT_FALSE(r.log.empty());
    // Both passes have run by then, so this verdict is the last line of the log.
    EXPECT_EQ(r.log.back(), logged("No MUV X installation was found"));
    EXPECT_THAT(r.err, HasSubstr(kNotFound));
}

INSTANTIATE_TEST_SUITE_P(Machines, NothingInstalled, ::testing::Bool());

// The parameter picks where the installation is recorded: true for a receipt, false for the
// package database. Either pass may be the first to need rights, so the refusal is tried in both.
class RefusedAuthentication : public ::testing::TestWithParam<bool> {};

TEST_P(RefusedAuthentication, RemovesNothing) {
    Machine m;
    if (GetParam()) m.receipt("MUVVESKDriver.pkg", {"./Library/MUVVESK.kext"});
    else m.packages({{"com.ytar.MUVVESK", {"Library/MUVVESK.kext"}}});
    m.file("/Library/MUVVESK.kext");
    RunOptions options;
    // The answer that makes authentication fail. It is given once, and the run ends there without
    // asking again.
    options.authAnswer = 1;

    RunResult r = runUninstaller(m, options);

    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.authAsked, 1);
    EXPECT_TRUE(m.has("/Library/MUVVESK.kext"));
    // A machine has just one of the two records. With true the receipt must remain and the
    // database was empty from the start; with false there never was a receipt and the database
    // must still hold its package.
    EXPECT_EQ(m.has("/Library/Receipts/MUVVESKDriver.pkg"), GetParam());
    EXPECT_EQ(m.packageIds().empty(), GetParam());
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), logged("Could not Authenticate"));
    // Rights are asked for before the first package is processed, so a refusal leaves no
    // half-removed package.
    EXPECT_THAT(r.log, Not(Contains(HasSubstr("Now Processing"))));
    for (const std::string& result : {kRemoved, kNotFound, kIncomplete}) EXPECT_THAT(r.err, Not(HasSubstr(result)));
}

INSTANTIATE_TEST_SUITE_P(Passes, RefusedAuthentication, ::testing::Bool());

struct AnswerCase {
    const char* name;
    const char* answers;  // null: from standard input
    const char* input;
    bool proceeds;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Confirmation : public ::testing::TestWithParam<AnswerCase> {};

// Anything but a clear yes leaves the machine untouched. The receipt is valid and its file exists,
// so the answer alone decides whether the file goes.
TEST_P(Confirmation, OnlyTheDefaultButtonProceeds) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {"./Library/MUVVESK.kext"});
    m.file("/Library/MUVVESK.kext");
    RunOptions options = receiptsOnly();
    options.answers = GetParam().answers;
    options.input = GetParam().input;

    RunResult r = runUninstaller(m, options);

    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_THAT(r.err, HasSubstr(kConfirm));
    EXPECT_EQ(m.has("/Library/MUVVESK.kext"), !GetParam().proceeds);
    // Rights are requested after the question, so a user who declines is not asked for them.
    EXPECT_EQ(r.authAsked, GetParam().proceeds ? 1 : 0);
    if (!GetParam().proceeds) {
        // The version is the one line logged: after a refusal not even the find command that looks
        // for receipts is run.
        EXPECT_THAT(r.log, ElementsAre(logged("system version is 0x1058")));
    }
}

// An input that ends at once counts as a refusal, so a run with nobody to answer removes nothing.
INSTANTIATE_TEST_SUITE_P(Answers, Confirmation,
                         ::testing::Values(AnswerCase{"set no", "2", "", false},
                                           AnswerCase{"typed no", nullptr, "no\n", false},
                                           AnswerCase{"no input", nullptr, "", false},
                                           AnswerCase{"typed yes", nullptr, "yes\n\n", true}));

// Both packages have one path that cannot be removed, listed first, and one that can. The second
// still goes, which shows that a failure does not end the pass, but the package is kept because
// part of it remains.
TEST(Uninstaller, FailedRemovalIsReportedAndKeepsThePackage) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {"./Library/MUVVESKFAILS.kext", "./Library/MUVVESKok.kext"});
    m.packages({{"com.ytar.MUVVESK", {"Library/MUVVESKFAILS2", "Library/MUVVESKok2"}}});
    for (const char* f : {"/Library/MUVVESKFAILS.kext", "/Library/MUVVESKok.kext", "/Library/MUVVESKFAILS2",
                          "/Library/MUVVESKok2"})
        m.file(f);
    RunOptions options;
    options.ownTools = true;

    RunResult r = runUninstaller(m, options);

    EXPECT_TRUE(m.has("/Library/MUVVESKFAILS.kext"));
    EXPECT_TRUE(m.has("/Library/MUVVESKFAILS2"));
    EXPECT_FALSE(m.has("/Library/MUVVESKok.kext"));
    EXPECT_FALSE(m.has("/Library/MUVVESKok2"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    EXPECT_THAT(m.packageIds(), ElementsAre("com.ytar.MUVVESK"));
    // The failed command is logged in full with the host path, unlike the "Removing" lines, which
    // give the Mac path. The "--" ends rm's options, so a path cannot be read as one.
    EXPECT_THAT(r.log,
                IsSupersetOf({item("Failed: \"/bin/rm -rf -- " + m.host("/Library/MUVVESKFAILS.kext") +
                                   "\" (exit status 1)"),
                              item("Failed: \"/bin/rm -rf -- " + m.host("/Library/MUVVESKFAILS2") +
                                   "\" (exit status 1)"),
                              item("Keeping package receipt for /Library/Receipts/MUVVESKDriver.pkg"),
                              item("Keeping package receipt for com.ytar.MUVVESK"), kIncompleteLog}));
    EXPECT_THAT(r.err, HasSubstr(kIncomplete));
    EXPECT_THAT(r.err, Not(HasSubstr(kRemoved)));
}

// A listing that cannot be parsed is not used in part. The bill's first entry is sound and names
// an existing file, yet the bad escape after it makes lsbom fail before anything is removed.
TEST(Uninstaller, DamagedListingsKeepEverything) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {});
    // Replaces the empty bill that m.receipt made, so the receipt folder itself is sound and gets
    // past the first checks.
    platform::testing::writeFile(m.host("/Library/Receipts/MUVVESKDriver.pkg/Contents/Archive.bom"),
                                 "MUVX-BOM 1\n./Library/MUVVESK.kext\n./bad\\escape\n");
    const std::string damagedDatabase = "MUVX-PKGDB 1\npackage com.ytar.MUVVESK\nnonsense\n";
    platform::testing::writeFile(m.host("/var/db/receipts/packages.db"), damagedDatabase);
    m.file("/Library/MUVVESK.kext");

    RunResult r = runUninstaller(m);

    EXPECT_TRUE(m.has("/Library/MUVVESK.kext"));
    EXPECT_TRUE(m.has("/Library/Receipts/MUVVESKDriver.pkg"));
    // The database is compared byte for byte: a failed read must not lead to a rewritten file.
    EXPECT_EQ(platform::testing::readFile(m.host("/var/db/receipts/packages.db")), damagedDatabase);
    EXPECT_THAT(r.log, IsSupersetOf({logged("/usr/bin/lsbom failed (exit status 1)"),
                                     item("Keeping package receipt for /Library/Receipts/MUVVESKDriver.pkg"),
                                     logged("/usr/sbin/pkgutil failed (exit status 1)"), kIncompleteLog}));
    EXPECT_THAT(r.err, HasSubstr(kIncomplete));
}

// The runs share one machine and their order matters: the two that must fail come first, and the
// file is checked before the last run removes it.
TEST(Uninstaller, TakesTheMachineRootAsAnOption) {
    Machine m;
    m.receipt("MUVVESKDriver.pkg", {"./Library/MUVVESK.kext"});
    m.file("/Library/MUVVESK.kext");

    RunOptions wrong = receiptsOnly();
    wrong.args = {"--bogus"};
    // An unknown option ends the run with a failure status; the check after the next run shows
    // that neither of them removed the file.
    EXPECT_NE(runUninstaller(m, wrong).exitStatus, 0);
    RunOptions relative = receiptsOnly();
    relative.env = {"MUVX_MACHINE_ROOT=relative/root"};
    RunResult refused = runUninstaller(m, relative);
    EXPECT_EQ(refused.exitStatus, 2);
    // The root is checked before anything else is logged, even the system version. A relative root
    // would depend on the directory the program was started in.
    EXPECT_THAT(refused.log, ElementsAre(logged("the machine root \"relative/root\" is not an absolute path")));
    EXPECT_TRUE(m.has("/Library/MUVVESK.kext"));

    RunOptions option = receiptsOnly();
    option.args = {"--machine-root", m.root()};
    // The bare name carries no value, so the root has to come from the option above.
    option.env = {"MUVX_MACHINE_ROOT"};
    EXPECT_EQ(runUninstaller(m, option).exitStatus, 0);
    EXPECT_FALSE(m.has("/Library/MUVVESK.kext"));
}

}  // namespace
