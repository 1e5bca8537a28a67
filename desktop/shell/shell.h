// The desktop shell on Qt WebEngine: one window whose page is served from the compiled-in assets and reaches
// the command table through the injected bridge.
#pragma once

#include <memory>

#include "desktop/config/app_config.h"
#include "desktop/core/command_table.h"

namespace nimbrolan::desktop {

// Where events go once the page's bridge exists. Created before the command table, so the table can be
// handed its emitter; the emitter may be called from any thread.
class EventRelay;
std::shared_ptr<EventRelay> make_event_relay();
EventEmitter event_emitter(std::shared_ptr<EventRelay> relay);

// Things the shell needs before the Qt application object exists: the page's URL scheme and the engine's
// flags. Call before create_application.
void prepare_shell();
// Creates the Qt application object. Fails the process through the Qt message handler when no display can
// be opened.
void create_application();

// Opens the window "main" and runs the event loop until it closes; returns the loop's exit status.
int run_shell(const AppContext& context, CommandTable& commands, std::shared_ptr<EventRelay> relay);

}  // namespace nimbrolan::desktop
