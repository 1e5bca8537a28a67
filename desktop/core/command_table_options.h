// What the command table is built on, for the program and for tests that replace the machine's parts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/host/session.h"
#include "auth/device_key.h"
#include "desktop/core/command_table.h"

namespace nimbrolan::desktop {

struct CommandTableOptions {
    // Opens the store of the device key; called by a host_start that finds no key loaded yet. Default:
    // the Secret Service item under the application identifier.
    std::function<std::unique_ptr<auth::DeviceKeyStore>()> device_key_store;
    // Starts the answering sessions of the host and of the self-view test. Default: WebRTC sessions on
    // the X display named by DISPLAY.
    std::shared_ptr<host::SessionStarter> sessions;
    // The device name a host registers with. Default: the kernel host name (see device_name.h).
    std::function<std::string()> device_name;
};

// The defaults of every option left empty.
CommandTableOptions with_defaults(CommandTableOptions options);

// make_command_table with options in place of the defaults.
std::unique_ptr<CommandTable> make_command_table(EventEmitter emit, CommandTableOptions options);

}  // namespace nimbrolan::desktop
