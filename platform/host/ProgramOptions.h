// The command-line options of the simulated machine's programs, as tables:
// a row names an option, says what it is for and where its value goes, and
// gives the check its value must pass, if any.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::host {

struct OptionRow {
    using Value = std::variant<std::string*, std::vector<std::string>*, unsigned*>;
    const char* names;  // CLI11's form: "-n,--interfaces", or a positional's name
    const char* help;
    Value value;
    std::optional<CLI::Validator> check = std::nullopt;
    bool required = false;
};

void addOptions(CLI::App& app, const std::vector<OptionRow>& rows);

}  // namespace platform::host
