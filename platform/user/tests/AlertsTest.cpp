#include "TestSupport.h"

#include <Carbon/Carbon.h>
#include <CoreServices/CoreServices.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace {

using platform::testing::TempDir;

// A two-button alert like the uninstaller's confirmation.
struct YesNo {
    Str255 title, text, yes, no;
    AlertStdAlertParamRec param = {};

    YesNo() {
        CopyCStringToPascal("Title", title);
        CopyCStringToPascal("Line one\n\nLine two?", text);
        CopyCStringToPascal("Yes", yes);
        CopyCStringToPascal("No", no);
        param.movable = true;
        // These point into this object's own arrays, so a copied YesNo would still refer to the
        // original's titles.
        param.defaultText = yes;
        param.cancelText = no;
        param.defaultButton = kAlertStdAlertOKButton;
        param.cancelButton = kAlertStdAlertCancelButton;
    }

    OSErr show(SInt16* hit) { return StandardAlert(kAlertCautionAlert, title, text, &param, hit); }
};

// Puts text on this test process's standard input.
void feedInput(const TempDir& dir, const std::string& text) {
    std::string path = dir.path() + "/input";
    platform::testing::writeFile(path, text);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
}

TEST(StandardAlert, ShowsTextsAndButtonsOnStandardError) {
    setenv("MUVX_ALERT_ANSWERS", "2", 1);
    YesNo alert;
    SInt16 hit = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(alert.show(&hit), noErr);
    std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hit, kAlertStdAlertCancelButton);
    EXPECT_NE(shown.find("[caution] Title\nLine one\n\nLine two?\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("1 \"Yes\" (default), 2 \"No\""), std::string::npos) << shown;
}

TEST(StandardAlert, EachAlertTakesTheNextSetAnswer) {
    setenv("MUVX_ALERT_ANSWERS", "1,2,3", 1);
    YesNo alert;
    SInt16 hit = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(alert.show(&hit), noErr);
    EXPECT_EQ(hit, 1);
    // The answer just used is cut off the front of the variable, which leaves the next alert its
    // own.
    EXPECT_STREQ(std::getenv("MUVX_ALERT_ANSWERS"), "2,3");
    EXPECT_EQ(alert.show(&hit), noErr);
    EXPECT_EQ(hit, 2);
    // Cleared so that the check below shows a refused answer leaves hit untouched.
    hit = 0;
    EXPECT_EQ(alert.show(&hit), paramErr) << "the alert has no third button";
    EXPECT_EQ(hit, 0);
    // Even the refused 3 is used up, and the emptied list removes the variable rather than leaving
    // it blank.
    EXPECT_EQ(std::getenv("MUVX_ALERT_ANSWERS"), nullptr);
    ::testing::internal::GetCapturedStderr();
}

struct TerminalCase {
    const char* name;
    const char* input;
    bool singleButton;
    SInt16 expected;
};

// GoogleTest finds this by its name and prints the case's label in a failure instead of raw bytes.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalAnswer : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalAnswer, ReadsTheButtonFromStandardInput) {
    unsetenv("MUVX_ALERT_ANSWERS");
    TempDir dir;
    feedInput(dir, GetParam().input);
    YesNo alert;
    SInt16 hit = 0;
    ::testing::internal::CaptureStderr();
    // Without a parameter record the alert has a single button, number 1, and so nothing to cancel
    // with.
    OSErr err = GetParam().singleButton ? StandardAlert(kAlertCautionAlert, alert.title, alert.text, nullptr, &hit)
                                        : alert.show(&hit);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, noErr);
    EXPECT_EQ(hit, GetParam().expected);
}

// In the case that asks again, "maybe" matches no title and 3 no button, so both lines are passed
// over and 1 is taken. An empty line picks the default button.
INSTANTIATE_TEST_SUITE_P(Inputs, TerminalAnswer,
                         ::testing::Values(TerminalCase{"number", "2\n", false, 2},
                                           TerminalCase{"title", "yes\n", false, 1},
                                           TerminalCase{"title in capitals", "NO\n", false, 2},
                                           TerminalCase{"empty line", "\n", false, 1},
                                           TerminalCase{"asks again", "maybe\n3\n1\n", false, 1},
                                           // End of input never confirms: it cancels when it can.
                                           TerminalCase{"end of input", "", false, 2},
                                           TerminalCase{"end of input, one button", "", true, 1},
                                           TerminalCase{"unterminated", "OK", true, 1}));

}  // namespace
