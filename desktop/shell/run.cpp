#include "desktop/shell/run.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <pthread.h>

#include "agent/rtc/log_bridge.h"
#include "common/log.h"
#include "desktop/config/app_config.h"
#include "desktop/core/command_table.h"
#include "desktop/shell/shell.h"

namespace nimbrolan::desktop {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Qt's own messages go to the program's log under "qt::<category>", through the same filter, bursts
// folded; the log escapes their control characters. Qt's info messages describe its own set-up (the
// engine's context at start, many lines): they go below the program's INFO lines.
void qt_message(QtMsgType type, const QMessageLogContext& where, const QString& message) {
    log::Level level = log::Level::Debug;
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            level = log::Level::Debug;
            break;
        case QtWarningMsg:
            level = log::Level::Warn;
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            level = log::Level::Error;
            break;
    }
    const std::string target = log::library_target("qt::", where.category != nullptr ? where.category : "");
    const std::string text = message.toStdString();
    if (log::enabled(target, level)) rtc::write_library_record(level, target, text);
    if (type == QtFatalMsg) {
        // Qt ends the process after a fatal message, for example when no display can be opened.
        std::fprintf(stderr, "error while running the application: %s\n", text.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
    }
}

// Builds the application context on a thread of its own with a large stack, and waits for it.
AppContext context_on_own_thread(const AssetSet& assets) {
    struct Work {
        const AssetSet* assets;
        std::optional<AppContext> context;
    } work{&assets, std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                pthread_setname_np(pthread_self(), "nimbrolan-ctx");
                auto* w = static_cast<Work*>(arg);
                w->context.emplace(create_app_context(*w->assets));
                return nullptr;
            },
            &work);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(*work.context);
}

}  // namespace

void run() {
    // Logging before anything else, with the library bridges: GLib and GStreamer, then Qt.
    log::install_from_environment();
    rtc::install_log_bridges();
    qInstallMessageHandler(qt_message);

    prepare_shell();
    create_application();

    // The command table brings the managed states with it, each empty.
    const std::shared_ptr<EventRelay> relay = make_event_relay();
    const std::unique_ptr<CommandTable> commands = make_command_table(event_emitter(relay));

    const AppContext context = context_on_own_thread(frontend_assets());

    const int status = run_shell(context, *commands, relay);
    // Nothing is stopped: a running host or self-view session ends with the process.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace nimbrolan::desktop
