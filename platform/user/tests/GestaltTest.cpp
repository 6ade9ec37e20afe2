/*
 * Sets MUVX_SYSTEM_VERSION to good and bad values and checks what Gestalt answers for the system
 * version, then checks an unknown selector and a null response.
 */
#include <CoreServices/CoreServices.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>

namespace {

struct VersionCase {
    const char* setting;  // null: unset
    OSErr err;
    // In the error cases this is -1, the value the test stores before the call, so a failing call
    // must leave the response untouched.
    SInt32 version;
};

// GoogleTest finds this by argument-dependent lookup; it keeps a null setting and an empty one
// apart in the output.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << (!c.setting ? "unset" : *c.setting ? c.setting : "empty");
}

class GestaltVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(GestaltVersion, ReportsTheSetVersionOrAnError) {
    const VersionCase& c = GetParam();
    if (c.setting) setenv("MUVX_SYSTEM_VERSION", c.setting, 1);
    else unsetenv("MUVX_SYSTEM_VERSION");
    SInt32 version = -1;
    EXPECT_EQ(Gestalt(gestaltSystemVersion, &version), c.err);
    EXPECT_EQ(version, c.version);
}

// Digits are read as hexadecimal with or without the prefix: "1060" gives 0x1060, not decimal
// 1060. An empty setting is an error, while an unset one gives the default 0x1068.
INSTANTIATE_TEST_SUITE_P(Settings, GestaltVersion,
                         ::testing::Values(VersionCase{nullptr, noErr, 0x1068}, VersionCase{"0x1058", noErr, 0x1058},
                                           VersionCase{"1060", noErr, 0x1060},
                                           VersionCase{"ten", gestaltUnknownErr, -1},
                                           VersionCase{"0x12345", gestaltUnknownErr, -1},
                                           VersionCase{"", gestaltUnknownErr, -1}));

TEST(Gestalt, KnowsOnlyTheSystemVersion) {
    SInt32 response = 0;
    EXPECT_EQ(Gestalt(0x71717171, &response), gestaltUndefSelectorErr);
    EXPECT_EQ(Gestalt(gestaltSystemVersion, nullptr), paramErr);
}

}  // namespace
