// A command table that knows no command, for builds without the real one.
#include "desktop/core/command_table.h"

namespace nimbrolan::desktop {

std::unique_ptr<CommandTable> make_command_table(EventEmitter) {
    struct None : CommandTable {
        bool handle_invoke(std::string_view, std::string_view, Responder) override { return false; }
    };
    return std::make_unique<None>();
}

}  // namespace nimbrolan::desktop
