/*
 * Binds each table row to the variable it points at; visiting the variant lets CLI11 convert to
 * that variable's own type.
 */
#include "ProgramOptions.h"

namespace platform::host {

void addOptions(CLI::App& app, const std::vector<OptionRow>& rows) {
    for (const OptionRow& row : rows) {
        CLI::Option* option =
            std::visit([&](auto* value) { return app.add_option(row.names, *value, row.help); }, row.value);
        if (row.check) option->check(*row.check);
        if (row.required) option->required();
    }
}

}  // namespace platform::host
