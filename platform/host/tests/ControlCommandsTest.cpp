// The simulated host's command lines against a machine that is not booted:
// the registry of commands and its help, and the answers to lines that are
// refused before they reach the machine.
#include "ControlCommands.h"
#include "SimMachine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::host::CommandResult;
using platform::host::ControlCommands;
using Words = std::vector<std::string>;

// The first word of each command line of a help text.
Words helpNames(const std::string& help) {
    std::istringstream in(help);
    Words names;
    std::string line;
    // Dropped unread, so a help text without this heading would lose its first command.
    std::getline(in, line);  // "commands:"
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        // A usage that runs on has its second line indented further.
        if (line.compare(0, 3, "   ") != 0 && words >> name) names.push_back(name);
    }
    return names;
}

class ControlCommandsTest : public ::testing::Test {
protected:
    // Declared before commands, which is built on it: the machine is constructed first and
    // destroyed last. Default options give a machine with no buses, as the status test shows.
    platform::host::SimMachine machine{platform::host::MachineOptions{}};
    ControlCommands commands{machine};
};

TEST_F(ControlCommandsTest, HelpNamesEveryCommandOnceInTheOrderTheyCame) {
    commands.addCommand("services", "services                    the published services",
                        [](const Words&) -> CommandResult { return {true, "none"}; });
    // A command added under a name that is there already takes its place.
    commands.addCommand("addbus", "addbus                      add a bus (up to 2 here)",
                        [](const Words&) -> CommandResult { return {false, "no more buses"}; });
    const CommandResult help = commands.run("help");
    ASSERT_TRUE(help.ok);
    // The replaced addbus keeps its old place between reset and loader although it was added last,
    // while the new name services goes to the end, after help.
    EXPECT_EQ(helpNames(help.text), (Words{"status", "list", "add", "remove", "reset", "addbus", "loader",
                                           "notify", "help", "services"}))
        << help.text;
    EXPECT_NE(help.text.find("add a bus (up to 2 here)"), std::string::npos) << help.text;
    // An empty line is answered like help.
    EXPECT_EQ(commands.run("").text, help.text);
    EXPECT_EQ(commands.run("services").text, "none");
    const CommandResult addbus = commands.run("addbus");
    EXPECT_FALSE(addbus.ok);
    EXPECT_EQ(addbus.text, "no more buses");
}

TEST_F(ControlCommandsTest, StatusEndsWithWhatItsSourceAdds) {
    EXPECT_EQ(commands.run("status").text, "buses 0, interfaces 0");
    // Without a source the status is one line; with one, its text follows after a line break.
    commands.setStatusSource([] { return std::string("clients 3"); });
    EXPECT_EQ(commands.run("status").text, "buses 0, interfaces 0\nclients 3");
}

TEST_F(ControlCommandsTest, ACommandThatThrowsFailsWithItsNameAndTheReason) {
    commands.addCommand("boom", "boom                        fails",
                        [](const Words&) -> CommandResult { throw std::runtime_error("out of luck"); });
    // The word after the command is an argument: the answer is prefixed with boom alone, not with
    // the whole line.
    const CommandResult boom = commands.run("boom now");
    EXPECT_FALSE(boom.ok);
    EXPECT_EQ(boom.text, "boom: out of luck");
    const CommandResult add = commands.run("add file /nonexistent/device.json");
    EXPECT_FALSE(add.ok);
    // rfind with position 0 tests for a prefix. The rest of the text depends on how reading the
    // file failed, so only the command's name is checked.
    EXPECT_EQ(add.text.rfind("add: ", 0), 0u) << add.text;
}

TEST_F(ControlCommandsTest, RefusedLinesSayWhy) {
    // Several rows sit on a limit. The quadlet 0x100000000 is one past 32 bits and the counts 0
    // and 100001 lie just outside the range, so these get the usage line. The last row, with
    // 0xffffffff and 100000, passes those checks and fails only at the lookup of the GUID. A
    // missing GUID is echoed with 16 hex digits, however it was typed.
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"frobnicate 1", "unknown command 'frobnicate' (try: help)"},
        {"add bus", "add: bus needs a value"},
        {"add bus -1", "add: unexpected 'bus -1'"},
        {"add colour red", "add: unexpected 'colour red'"},
        {"remove", "usage: remove GUID"},
        {"remove 12x", "usage: remove GUID"},
        {"remove 0x42", "no interface 0x0000000000000042"},
        {"reset 1 2", "usage: reset [BUS]"},
        {"addbus now", "usage: addbus"},
        {"loader", "usage: loader GUID"},
        {"loader 0x42", "no interface 0x0000000000000042"},
        {"notify 0x42", "usage: notify GUID QUADLET [COUNT]"},
        {"notify 0x42 0x100000000", "usage: notify GUID QUADLET [COUNT]"},
        {"notify 0x42 1 0", "usage: notify GUID QUADLET [COUNT]"},
        {"notify 0x42 1 100001", "usage: notify GUID QUADLET [COUNT]"},
        {"notify 0x42 1 1 1", "usage: notify GUID QUADLET [COUNT]"},
        {"notify 0x42 0xffffffff 100000", "no interface 0x0000000000000042"},
    };
    for (const auto& c : cases) {
        const CommandResult result = commands.run(c.line);
        EXPECT_FALSE(result.ok) << c.line;
        // The whole answer is compared, so a change of wording in a command must be made here too.
        EXPECT_EQ(result.text, c.answer) << c.line;
    }
}

}  // namespace
