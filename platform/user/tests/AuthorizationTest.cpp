/*
 * Asks for the administrator right through Authorization Services and checks the status for each
 * kind of answer. The answer comes from a program named by MUVX_AUTH_HELPER: exit status 0 grants,
 * 1 denies. The fixture gives a test its own reference without rights, askForAdmin requests one
 * right on it, and running a tool depends on what that reference has gained. The variable belongs
 * to the whole process and outlives a test, so a test sets or clears it before it calls
 * askForAdmin.
 */
#include "MachineRoot.h"
#include "TestSupport.h"

#include <Security/Authorization.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::testing::TempDir;

// Interaction lets the helper be asked and extend-rights lets a right be gained;
// RefusesWhatItCannotAsk passes one without the other and expects a refusal.
constexpr AuthorizationFlags kAsk =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// The last argument is null because the tests need the status and not the list of granted rights.
OSStatus askForAdmin(AuthorizationRef ref, AuthorizationFlags flags, const char* right = kAuthorizationRightExecute) {
    AuthorizationItem item = {right, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    return AuthorizationCopyRights(ref, &rights, kAuthorizationEmptyEnvironment, flags, nullptr);
}

// A reference made with no rights, as a caller that authorizes lazily makes it.
class Authorization : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAsk, &ref_), errAuthorizationSuccess); }
    void TearDown() override {
        EXPECT_EQ(AuthorizationFree(ref_, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    }
    AuthorizationRef ref_ = nullptr;
};

// ref_ carries its state from one request to the next, so the order of the answers matters: a
// denial must not stick, a grant must.
TEST_F(Authorization, TheHelperDecides) {
    TempDir dir;
    std::string log = dir.path() + "/asked";
    std::string helper = dir.path() + "/helper";
    // The script logs its first argument, the right's name, and exits with ANSWER, which it
    // inherits from the test's environment, so one script gives both answers.
    platform::testing::writeFile(helper, "#!/bin/sh\necho \"$1\" >> \"" + log + "\"\nexit \"$ANSWER\"\n", true);
    setenv("MUVX_AUTH_HELPER", helper.c_str(), 1);

    setenv("ANSWER", "1", 1);
    EXPECT_EQ(askForAdmin(ref_, kAsk), errAuthorizationDenied);
    setenv("ANSWER", "0", 1);
    EXPECT_EQ(askForAdmin(ref_, kAsk), errAuthorizationSuccess);
    EXPECT_EQ(askForAdmin(ref_, kAsk), errAuthorizationSuccess) << "a granted right stays";
    // Three requests but two lines: the denied one and the first granted one reached the helper,
    // the third was met by the right already held.
    EXPECT_EQ(platform::testing::readFile(log), "system.privilege.admin\nsystem.privilege.admin\n");
}

TEST_F(Authorization, WithoutAHelperOnlyTheSuperuserIsAdministrator) {
    unsetenv("MUVX_AUTH_HELPER");
    // The expected status follows the effective user, so the test holds both as root and as an
    // ordinary user.
    EXPECT_EQ(askForAdmin(ref_, kAsk), geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied);
}

TEST_F(Authorization, RefusesWhatItCannotAsk) {
    // This helper would grant anything, so the three refusals that follow come from the flags or
    // from the right's name.
    setenv("MUVX_AUTH_HELPER", "/bin/true", 1);
    EXPECT_EQ(askForAdmin(ref_, kAuthorizationFlagExtendRights), errAuthorizationInteractionNotAllowed);
    EXPECT_EQ(askForAdmin(ref_, kAuthorizationFlagInteractionAllowed), errAuthorizationDenied)
        << "without extend-rights no right is gained";
    EXPECT_EQ(askForAdmin(ref_, kAsk, "system.other.right"), errAuthorizationDenied);
    // A helper that cannot be run is an internal error, distinct from a denial.
    setenv("MUVX_AUTH_HELPER", "/nonexistent/helper", 1);
    EXPECT_EQ(askForAdmin(ref_, kAsk), errAuthorizationInternal);
}

TEST_F(Authorization, ExecutesAToolOnlyWithTheRight) {
    TempDir root;
    platform::setMachineRoot(root.path());
    // The space, semicolon, command substitution and quotes would be split or expanded by a shell;
    // rm finds the file only if the name arrives as one untouched argument.
    std::string victim = root.path() + "/odd name; $(x) \"q\"";
    platform::testing::writeFile(victim, "x");
    char* argv[] = {const_cast<char*>("-f"), const_cast<char*>("--"), victim.data(), nullptr};

    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref_, "/bin/rm", 0, argv, nullptr), errAuthorizationDenied);
    setenv("MUVX_AUTH_HELPER", "/bin/true", 1);
    ASSERT_EQ(askForAdmin(ref_, kAsk), errAuthorizationSuccess);
    // With the right held, a tool that cannot be run gives its own error instead of a denial.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref_, "/usr/bin/unknown-tool", 0, argv, nullptr),
              errAuthorizationToolExecuteFailure);
    ASSERT_EQ(AuthorizationExecuteWithPrivileges(ref_, "/bin/rm", 0, argv, nullptr), errAuthorizationSuccess);
    int status = 0;
    // Waiting also reaps the tool, and its exit status shows that rm has finished before the file
    // is looked for.
    ASSERT_GT(wait(&status), 0) << "the tool is the caller's child";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST(AuthorizationCreate, ObtainsRightsItIsGiven) {
    setenv("MUVX_AUTH_HELPER", "/bin/false", 1);
    AuthorizationItem item = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    // A non-null start value shows that a failed creation writes null and does not merely leave
    // the variable alone.
    AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(1);
    EXPECT_EQ(AuthorizationCreate(&rights, nullptr, kAsk, &ref), errAuthorizationDenied);
    EXPECT_EQ(ref, nullptr);
    setenv("MUVX_AUTH_HELPER", "/bin/true", 1);
    ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kAsk, &ref), errAuthorizationSuccess);
    // The default flags allow neither interaction nor gaining a right, so success means that
    // creation already put the right on the reference.
    EXPECT_EQ(askForAdmin(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

}  // namespace
