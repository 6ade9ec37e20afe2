/*
 * Checks how a tool's raw output becomes lines and how text is escaped for the log. splitOutput
 * gets the bytes, a delimiter and whether the tool finished cleanly, and its three results are
 * compared: kept lines, over-long lines and an unfinished last line. shown and commandText are
 * compared with literal text.
 */
#include "ToolOutput.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>

namespace {

using uninstaller::kLineLimit;
using uninstaller::splitOutput;

struct SplitCase {
    const char* name;
    std::string bytes;
    char delimiter;
    std::vector<std::string> lines;
    std::vector<size_t> dropped;  // sizes of the lines dropped
    bool finished = true;         // the tool exited cleanly
    std::optional<std::string> unfinished = std::nullopt;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitOutput : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitOutput, DropsOverLongLinesWhole) {
    const SplitCase& c = GetParam();
    // Qualified because the fixture above has the same name and hides the result type.
    uninstaller::SplitOutput out = splitOutput(c.bytes, c.delimiter, c.finished);
    EXPECT_EQ(out.lines, c.lines);
    std::vector<size_t> dropped;
    for (const std::string& line : out.overLong) dropped.push_back(line.size());
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(out.unfinished, c.unfinished);
}

const std::string kFits(kLineLimit - 1, 'a');  // with its newline, exactly at the limit
const std::string kTooLong(kLineLimit, 'b');

// The newline counts towards the limit: kTooLong with its newline is one byte over and dropped,
// yet as an unterminated last line it just fits. After a failed tool, an unterminated last line
// goes to unfinished instead of lines, since it may have been cut short.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitOutput,
    ::testing::Values(SplitCase{"plain", "one\n\nthree\n", '\n', {"one", "", "three"}, {}},
                      SplitCase{"unterminated", "one\ntwo", '\n', {"one", "two"}, {}},
                      SplitCase{"nul", std::string("a\nb\0c", 5) + '\0', '\0', {"a\nb", "c"}, {}},
                      SplitCase{"at the limit", kFits + "\nnext\n", '\n', {kFits, "next"}, {}},
                      SplitCase{"one over", kTooLong + "\n./tail\n", '\n', {"./tail"}, {kLineLimit}},
                      SplitCase{"last unterminated at the limit", "x\n" + kTooLong, '\n', {"x", kTooLong}, {}},
                      SplitCase{"last unterminated over", "x\n" + kTooLong + "c", '\n', {"x"}, {kLineLimit + 1}},
                      SplitCase{"far over", std::string(5000, 'c') + "\n", '\n', {}, {5000}},
                      SplitCase{"cut by a failed tool", "./a\n./MUVVESK", '\n', {"./a"}, {}, false, "./MUVVESK"},
                      SplitCase{"failed after a whole line", "./a\n", '\n', {"./a"}, {}, false},
                      SplitCase{"failed with nothing printed", "", '\n', {}, {}, false}));

TEST(Shown, KeepsALogEntryOnOneLine) {
    EXPECT_EQ(uninstaller::shown("a b \"c\"; $(d) 'e'"), "a b \"c\"; $(d) 'e'");
    // Newline and tab get short escapes, while the other control bytes here become \x and two hex
    // digits; printable text such as "[2J" stays.
    EXPECT_EQ(uninstaller::shown("x\ny\tz\x1b[2J\x7f"), "x\\ny\\tz\\x1b[2J\\x7f");
    EXPECT_EQ(uninstaller::commandText("/usr/bin/lsbom", {"-s", "a\nb"}), "/usr/bin/lsbom -s a\\nb");
}

}  // namespace
