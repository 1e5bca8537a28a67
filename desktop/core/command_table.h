#pragma once
// The seam between the desktop shell (window, page, bridge) and the commands the page calls.
// Nothing here knows of Qt, so the commands are tested without a window.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrolan::desktop {

// The answer to one command: a JSON value on success, a plain error text on failure.
struct CommandReply {
  bool ok = false;
  std::string body;  // ok: the result as compact JSON ("null" when there is none); otherwise the error text
};

// Delivers one command's answer, exactly once, from any thread. A synchronous command answers before
// handle_invoke returns; an asynchronous one answers later from the runtime.
using Responder = std::function<void(CommandReply)>;

// Pushes an event to the page: its name and its payload as compact JSON. Called from any thread; the shell
// delivers events to the page in the order of the calls.
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

// The command table with the program's managed states behind it.
class CommandTable {
 public:
  virtual ~CommandTable() = default;

  // Runs the named command with its arguments (the JSON object the page sent). Returns false, without
  // calling respond, when the name is not a command; the shell then answers "Command <name> not found".
  virtual bool handle_invoke(std::string_view name, std::string_view args_json, Responder respond) = 0;

  // The page that made the calls so far has gone (its document was replaced, or its renderer ended): its
  // host is stopped and its events are no longer emitted, its self-view session is closed and its viewer
  // key exchanges are forgotten, all without waiting. Calls it made that are still running start nothing
  // more. Calls made afterwards belong to the next page. Called on the thread that calls handle_invoke.
  virtual void page_gone() = 0;
};

// Builds the command table with its states empty and its own runtime; events go out through emit.
// Destroying the table ends the tasks still running at their next wait (a host, a self-view start) and
// leaves their calls unanswered; the shell keeps the table for the life of the window.
// command_table_options.h has the variant with the machine's parts replaced, for tests.
std::unique_ptr<CommandTable> make_command_table(EventEmitter emit);

}  // namespace nimbrolan::desktop
