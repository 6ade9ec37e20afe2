// Our lsbom and pkgutil, run as the uninstaller runs them.
#include "BillOfMaterials.h"
#include "MachineRoot.h"
#include "PackageDatabase.h"
#include "RecordFile.h"
#include "TestSupport.h"

#include <platform/user/Tools.h>

#include <gtest/gtest.h>

namespace {

using platform::receipts::Package;
using platform::testing::ProgramRun;
using platform::testing::TempDir;

// A record is one line, so escaping must remove newlines and still give back the exact name.
TEST(RecordFile, KeepsAnyNameOneRecord) {
    // The third name holds a real backslash followed by the letter n; it must come back as those
    // two characters and not as a newline. The empty name must survive too.
    for (std::string name : {"plain", "two\nlines", "back\\slash\\n", "\\", "tab\tand \"quotes\"", ""}) {
        std::string back;
        ASSERT_TRUE(platform::receipts::unescapeRecord(platform::receipts::escapeRecord(name), &back));
        EXPECT_EQ(back, name);
        EXPECT_EQ(platform::receipts::escapeRecord(name).find('\n'), std::string::npos);
    }
    std::string out;
    // The text is a backslash followed by t. Tabs are not escaped, so this sequence is unknown and
    // refused instead of being passed through.
    EXPECT_FALSE(platform::receipts::unescapeRecord("bad\\t", &out));
    // A backslash at the end has no character left to escape.
    EXPECT_FALSE(platform::receipts::unescapeRecord("trailing\\", &out));
}

class ReceiptTools : public ::testing::Test {
protected:
    // Makes packageDatabaseFile() in this process lead into the temporary folder; run() hands the
    // same root to the tools, so both sides see one database.
    void SetUp() override { platform::setMachineRoot(root_.path()); }

    ProgramRun run(const char* tool, const std::vector<std::string>& args) {
        platform::testing::ProgramOptions options;
        // The bare name removes MUVX_TOOL_DIR from the child's environment, so a value set for the
        // test run does not reach the tool.
        options.env = {"MUVX_MACHINE_ROOT=" + root_.path(), "MUVX_TOOL_DIR"};
        return platform::testing::runProgram(platform::toolPath(tool), args, options);
    }
    void writeDatabase(const std::vector<Package>& packages) {
        platform::testing::writeFile(platform::receipts::packageDatabaseFile(), "");
        std::string error;
        ASSERT_TRUE(platform::receipts::writePackageDatabase(platform::receipts::packageDatabaseFile(), packages,
                                                             &error))
            << error;
    }
    // Reads the file back in this process, without pkgutil, so a test can check what the tool
    // really left there. EXPECT is used because the ASSERT macros need a function that returns
    // void.
    std::vector<Package> database() {
        std::vector<Package> packages;
        std::string error;
        EXPECT_TRUE(platform::receipts::readPackageDatabase(platform::receipts::packageDatabaseFile(), &packages,
                                                            &error))
            << error;
        return packages;
    }

    TempDir root_;
};

TEST_F(ReceiptTools, LsbomListsEveryPathAsWritten) {
    std::string bom = root_.path() + "/Archive.bom";
    std::string error;
    // The tab, carriage return, escape and delete characters must be printed raw, and the
    // backslash must come out single: the listing shows the path itself, not its escaped form.
    ASSERT_TRUE(platform::receipts::writeBillOfMaterials(bom, {".", "./Library", "./c\\d", "./t\tc\re\x1b\x7f"},
                                                         &error));
    ProgramRun listed = run("/usr/bin/lsbom", {"-s", bom});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_EQ(listed.out, ".\n./Library\n./c\\d\n./t\tc\re\x1b\x7f\n");
}

// Printed as it stands, a name holding a newline would read as two names.
TEST_F(ReceiptTools, ListingsRefuseANameHoldingANewline) {
    std::string bom = root_.path() + "/Archive.bom";
    std::string error;
    // The middle path, printed raw, would look like two entries, the second being ./MUVVESK. Its
    // neighbours show whether the listing goes on after it.
    ASSERT_TRUE(platform::receipts::writeBillOfMaterials(bom, {"./a", "./Other\n./MUVVESK", "./b"}, &error));
    // The newline is once in a file name and once in a package id. The file name also ends in a
    // backslash, which the message must show doubled.
    writeDatabase({{"one", {"a", "Other\nMUVVESK\\", "b"}}, {"evil\none", {}}, {"two", {}}});
    // One run of a tool with the exact text expected on each stream; the refused name appears in
    // err alone, in escaped form.
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* out;
        const char* err;
    } cases[] = {
        {"/usr/bin/lsbom", {"-s", bom}, "./a\n./b\n",
         "lsbom: refusing to list \"./Other\\n./MUVVESK\": it holds a newline\n"},
        {"/usr/sbin/pkgutil", {"--packages"}, "one\ntwo\n",
         "pkgutil: refusing to list \"evil\\none\": it holds a newline\n"},
        {"/usr/sbin/pkgutil", {"--files", "one"}, "a\nb\n",
         "pkgutil: refusing to list \"Other\\nMUVVESK\\\\\": it holds a newline\n"},
    };
    for (const Case& c : cases) {
        ProgramRun r = run(c.tool, c.args);
        // A refusal does not end the listing, since "b" and "two" still follow, but the status
        // tells the caller that it is incomplete.
        EXPECT_EQ(r.exitStatus, 1) << c.tool << " " << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.tool << " " << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.tool << " " << c.args[0];
    }
    // The id that --packages would not print can still be asked for. The package has no files, so
    // nothing is refused and the status is 0.
    EXPECT_EQ(run("/usr/sbin/pkgutil", {"--files", "evil\none"}).exitStatus, 0) << "an argument arrives whole";
}

TEST_F(ReceiptTools, LsbomListsNothingOfADamagedFile) {
    std::string bom = root_.path() + "/Archive.bom";
    // The first text has a good header and a good path before an unknown escape; the second fails
    // at its header. Empty output in both cases means that no path is printed until the whole file
    // has proved readable.
    for (std::string content : {"MUVX-BOM 1\n./ok\n./bad\\q\n", "not a bom\n./ok\n"}) {
        platform::testing::writeFile(bom, content);
        ProgramRun listed = run("/usr/bin/lsbom", {"-s", bom});
        EXPECT_EQ(listed.exitStatus, 1);
        EXPECT_EQ(listed.out, "");
        EXPECT_NE(listed.err.find(bom), std::string::npos) << listed.err;
    }
    // A file that cannot be read gives status 1, while a call without -s is a usage error and
    // gives 2.
    EXPECT_EQ(run("/usr/bin/lsbom", {"-s", root_.path() + "/missing"}).exitStatus, 1);
    EXPECT_EQ(run("/usr/bin/lsbom", {bom}).exitStatus, 2);
}

TEST_F(ReceiptTools, PkgutilListsPackagesAndFiles) {
    // Runs before writeDatabase, while the fresh root holds no database file.
    EXPECT_EQ(run("/usr/sbin/pkgutil", {"--packages"}).out, "") << "no database, no packages";
    // The files are not in sorted order, so the listing must keep the order of the database. The
    // second id begins with a dash and holds a space, so it would be misread if taken for an
    // option or split.
    writeDatabase({{"com.ytar.MUVVESK", {"Library/Extensions/MUVVESK.kext", "Library/Extensions"}},
                   {"-dash id", {"x"}}});
    ProgramRun packages = run("/usr/sbin/pkgutil", {"--packages"});
    EXPECT_EQ(packages.exitStatus, 0);
    EXPECT_EQ(packages.out, "com.ytar.MUVVESK\n-dash id\n");
    EXPECT_EQ(run("/usr/sbin/pkgutil", {"--files", "com.ytar.MUVVESK"}).out,
              "Library/Extensions/MUVVESK.kext\nLibrary/Extensions\n");
    EXPECT_EQ(run("/usr/sbin/pkgutil", {"--files", "-dash id"}).out, "x\n") << "the id is taken as it stands";
    ProgramRun unknown = run("/usr/sbin/pkgutil", {"--files", "com.nobody"});
    // An unknown id is a failure with status 1; leaving the id out, as below, is a usage error
    // with status 2.
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_EQ(unknown.err, "pkgutil: No receipt for 'com.nobody' found.\n");
    EXPECT_EQ(run("/usr/sbin/pkgutil", {"--files"}).exitStatus, 2);
}

TEST_F(ReceiptTools, PkgutilForgetsOnlyTheGivenPackage) {
    // The package to forget stands in the middle, so a loss or reordering on either side would
    // show; "three" has no files and must survive that way.
    writeDatabase({{"one", {"a"}}, {"two", {"b", "c"}}, {"three", {}}});
    ProgramRun forgot = run("/usr/sbin/pkgutil", {"--forget", "two"});
    EXPECT_EQ(forgot.exitStatus, 0) << forgot.err;
    std::vector<Package> left = database();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, "one");
    EXPECT_EQ(left[1].id, "three");
    // Forgetting the same id again fails, and the count below shows that the failure costs no
    // other package.
    EXPECT_EQ(run("/usr/sbin/pkgutil", {"--forget", "two"}).exitStatus, 1);
    EXPECT_EQ(database().size(), 2u);
}

TEST_F(ReceiptTools, PkgutilRefusesADamagedDatabaseAndChangesNothing) {
    // Four kinds of damage: a file before any package, the same package twice, a record of unknown
    // kind, and a header with another version number.
    const std::string damaged[] = {
        "MUVX-PKGDB 1\nfile orphan\npackage p\n",
        "MUVX-PKGDB 1\npackage p\npackage p\n",
        "MUVX-PKGDB 1\npackage p\nwhat is this\n",
        "MUVX-PKGDB 2\npackage p\n",
    };
    for (const std::string& content : damaged) {
        platform::testing::writeFile(platform::receipts::packageDatabaseFile(), content);
        // Both a command that reads and one that rewrites are tried, and both must fail with
        // nothing on standard output.
        for (std::vector<std::string> args : {std::vector<std::string>{"--packages"}, {"--forget", "p"}}) {
            ProgramRun r = run("/usr/sbin/pkgutil", args);
            EXPECT_EQ(r.exitStatus, 1) << content;
            EXPECT_EQ(r.out, "");
        }
        // The text must be unchanged to the byte: a --forget that saved just the records it could
        // read would lose the rest.
        EXPECT_EQ(platform::testing::readFile(platform::receipts::packageDatabaseFile()), content);
    }
}

}  // namespace
