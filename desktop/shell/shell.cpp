#include "desktop/shell/shell.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "desktop/shell/color_scheme.h"

namespace nimbrolan::desktop {
namespace {

constexpr std::string_view kTarget = "nimbrolan_desktop_lib::shell";

#ifdef NIMBROLAN_DEV_SERVER
constexpr bool kDevelopment = true;
#else
constexpr bool kDevelopment = false;
#endif

QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool is_app_url(const QUrl& url) {
    return is_app_origin(url.scheme().toStdString(), url.host().toStdString(), url.port(), kDevelopment);
}

// Serves the compiled-in page under nimbrolan://app/; any other path is a 404. HTML pages get the policy
// as their first head element, since this Qt cannot set headers on a custom scheme's responses.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  public:
    AssetSchemeHandler(const AppContext& context, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), context_(context) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        if (job->requestMethod() != "GET" || url.host() != qstring(APP_HOST)) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        const std::string path = url.path(QUrl::FullyEncoded).toStdString();
        std::optional<std::string> body = lookup_asset(context_.assets, path);
        if (!body) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QByteArray mime = "application/octet-stream";
        if (path.ends_with(".html")) {
            mime = "text/html";
            body = with_policy_meta(*body, policy_for_page(context_, path));
        } else if (path.ends_with(".js")) {
            mime = "text/javascript";
        } else if (path.ends_with(".css")) {
            mime = "text/css";
        }
        auto* buffer = new QBuffer;
        buffer->setData(body->data(), static_cast<qsizetype>(body->size()));
        buffer->open(QIODevice::ReadOnly);
        QObject::connect(job, &QObject::destroyed, buffer, &QObject::deleteLater);
        job->reply(mime, buffer);
    }

  private:
    const AppContext& context_;
};

// Keeps the page at the application's own origin: no navigation elsewhere, no new windows.
class AppPage : public QWebEnginePage {
  public:
    AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (is_app_url(url)) return true;
        LOG_WARN(kTarget, "navigation away from the application refused");
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override {
        LOG_WARN(kTarget, "new window refused");
        return nullptr;
    }
};

// The view's context menu keeps only the editing entries the engine offers where they apply (Copy on a
// selection; Cut, Copy, Paste and Select all in a field) and drops every other one: no Back, Forward or
// Reload, no saving the page or showing its source. Where nothing is left, no menu opens.
class AppView : public QWebEngineView {
  protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu* menu = createStandardContextMenu();
        const std::array<QAction*, 4> editing = {pageAction(QWebEnginePage::Cut), pageAction(QWebEnginePage::Copy),
                                                  pageAction(QWebEnginePage::Paste),
                                                  pageAction(QWebEnginePage::SelectAll)};
        for (QAction* action : menu->actions()) {
            if (std::find(editing.begin(), editing.end(), action) == editing.end()) menu->removeAction(action);
        }
        if (menu->actions().isEmpty()) {
            delete menu;
            return;
        }
        menu->setAttribute(Qt::WA_DeleteOnClose, true);
        menu->popup(event->globalPos());
    }
};

std::string_view termination_name(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
        case QWebEnginePage::NormalTerminationStatus:
            return "normal";
        case QWebEnginePage::AbnormalTerminationStatus:
            return "abnormal";
        case QWebEnginePage::CrashedTerminationStatus:
            return "crashed";
        case QWebEnginePage::KilledTerminationStatus:
            return "killed";
    }
    return "unknown";
}

// The OpenGL renderer this display offers, or none when no OpenGL context can be made current.
std::optional<std::string> opengl_renderer() {
    QOpenGLContext context;
    if (!context.create()) return std::nullopt;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::string renderer = text != nullptr ? text : "";
    context.doneCurrent();
    return renderer;
}

// Mesa's rasterizers that run on the CPU.
bool is_software_renderer(std::string_view renderer) {
    const std::string lower = text::to_ascii_lower(renderer);
    for (const std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

// Without a GPU, the OpenGL path draws every picture twice through a rasterizer on the CPU (the engine's
// compositor in its GPU process, then Qt Quick into the window): under Xvfb a change on the page took
// 110-130 ms to reach the screen, against 25-40 ms when Qt Quick draws in software and takes the engine's
// software output as it is. Qt WebEngine turns its GPU process off by itself with that backend. A backend
// chosen through QT_QUICK_BACKEND stays as chosen.
void choose_renderer() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
    const std::optional<std::string> renderer = opengl_renderer();
    if (renderer && !is_software_renderer(*renderer)) return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    LOG_INFO(kTarget, "no GPU: the page is drawn in software",
             log::text("opengl_renderer", renderer ? *renderer : std::string("none")));
}

}  // namespace

class ShellBridge;

class EventRelay {
  public:
    QPointer<ShellBridge> bridge;  // GUI thread only
    // The page events are for: an event emitted for a page that has gone since is not delivered.
    std::atomic<std::uint64_t> page{0};
};

// The native object behind window.__nimbrolan: commands, event subscriptions, and the window's inner
// position and scale factor. Lives on the GUI thread.
//
// Each document of the page gets a number from attach() when its bridge script connects, and sends it
// with every call; answers carry it back. A document is live from its attach until it unloads, the next
// document attaches or the renderer ends. When the live document goes, everything its calls started goes
// with it (CommandTable::page_gone), calls it still makes are dropped, and answers to its calls are not
// sent, so none can reach the next document under a call ID that document uses too.
class ShellBridge : public QObject {
    Q_OBJECT
  public:
    ShellBridge(const AppContext& context, CommandTable& commands, QWebEngineView& view,
                std::shared_ptr<EventRelay> relay)
        : context_(context), commands_(commands), view_(view), relay_(std::move(relay)) {}

    // A new document's bridge: the document before it, if still live, has gone.
    Q_INVOKABLE int attach() {
        if (live_) end_document("replaced");
        ++document_;
        live_ = true;
        return document_;
    }
    // The document unloads.
    Q_INVOKABLE void detach(int document) {
        if (live_ && document == document_) end_document("unloaded");
    }

    Q_INVOKABLE void invoke(int document, int id, const QString& name, const QString& args) {
        const std::string command = name.toStdString();
        if (!live_ || document != document_) {
            LOG_WARN(kTarget, "command from a page that has gone dropped", log::text("command", command));
            return;
        }
        if (!is_app_url(view_.page()->url())) {
            LOG_WARN(kTarget, "command from outside the application refused");
            reply(document, id, {false, "command " + command + " refused: the page is not the application's own"});
            return;
        }
        if (context_.capability.allows(command)) {
            reply(document, id, builtin(command, args.toStdString()));
            return;
        }
        QPointer<ShellBridge> self(this);
        Responder respond = [self, document, id](CommandReply answer) {
            QMetaObject::invokeMethod(
                qApp,
                [self, document, id, answer = std::move(answer)]() mutable {
                    if (self) self->reply(document, id, std::move(answer));
                },
                Qt::QueuedConnection);
        };
        if (!commands_.handle_invoke(command, args.toStdString(), std::move(respond)))
            reply(document, id, {false, "Command " + command + " not found"});
    }

    // Sends an event to the live document if it listens for it.
    void deliver(const std::string& event, const std::string& payload) {
        const auto it = subscriptions_.find(event);
        if (!live_ || it == subscriptions_.end() || it->second == 0 || !is_app_url(view_.page()->url())) return;
        Q_EMIT emitted(qstring(event), qstring(payload));
    }

    // The renderer process ended: the document with it.
    void renderer_ended() {
        if (live_) end_document("renderer ended");
    }

  Q_SIGNALS:
    void replied(int document, int id, bool ok, const QString& body);
    void emitted(const QString& event, const QString& payload);

  private:
    void reply(int document, int id, const CommandReply& answer) {
        if (!live_ || document != document_) return;
        Q_EMIT replied(document, id, answer.ok, qstring(answer.body));
    }

    void end_document(std::string_view why) {
        live_ = false;
        subscriptions_.clear();
        // The table first: an event its hosts emit from now on is dropped there, and one emitted before
        // still carries the old page number, which no longer matches once the relay moves on.
        commands_.page_gone();
        relay_->page.fetch_add(1);
        LOG_INFO(kTarget, "the page has gone: its host, self-view and key exchanges end", log::text("reason", why));
    }

    CommandReply builtin(const std::string& operation, const std::string& args) {
        if (operation == OP_INNER_POSITION) {
            const QPoint origin = view_.mapToGlobal(QPoint(0, 0));
            const double scale = view_.devicePixelRatioF();
            const nlohmann::ordered_json position = {{"x", std::lround(origin.x() * scale)},
                                                     {"y", std::lround(origin.y() * scale)}};
            return {true, position.dump()};
        }
        if (operation == OP_SCALE_FACTOR) return {true, nlohmann::json(view_.devicePixelRatioF()).dump()};
        // event_listen / event_unlisten {event: string}
        const nlohmann::json parsed = nlohmann::json::parse(args, nullptr, false);
        const auto event = parsed.is_object() ? parsed.find("event") : parsed.end();
        if (!parsed.is_object() || event == parsed.end() || !event->is_string())
            return {false, "invalid args `event` for command `" + operation + "`: expected a string"};
        auto& count = subscriptions_[event->get<std::string>()];
        if (operation == OP_LISTEN)
            ++count;
        else if (count > 0)
            --count;
        return {true, "null"};
    }

    const AppContext& context_;
    CommandTable& commands_;
    QWebEngineView& view_;
    std::shared_ptr<EventRelay> relay_;
    std::map<std::string, int, std::less<>> subscriptions_;  // of the live document
    int document_ = 0;
    bool live_ = false;
};

std::shared_ptr<EventRelay> make_event_relay() {
    return std::make_shared<EventRelay>();
}

EventEmitter event_emitter(std::shared_ptr<EventRelay> relay) {
    return [relay](std::string_view event, std::string payload) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        // Posted events to one receiver run in the order they were posted.
        QMetaObject::invokeMethod(
            app,
            [relay, event = std::string(event), payload = std::move(payload), page = relay->page.load()] {
                if (relay->bridge && page == relay->page.load()) relay->bridge->deliver(event, payload);
            },
            Qt::QueuedConnection);
    };
}

void prepare_shell() {
    QWebEngineUrlScheme scheme(QByteArray(APP_SCHEME.data(), static_cast<qsizetype>(APP_SCHEME.size())));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);

    // Added to whatever the environment already asks of the engine. Local candidates as addresses, not
    // .local names: the host side cannot resolve those.
    std::string flags;
    if (const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
        existing != nullptr && *existing != '\0')
        flags = std::string(existing) + " ";
    flags += "--disable-features=WebRtcHideLocalIpsWithMdns";
    // The page follows the desktop's colour scheme through prefers-color-scheme; this engine does not
    // pass it on by itself.
    const auto asked = std::chrono::steady_clock::now();
    const ColorSchemeChoice colours = choose_color_scheme(read_desktop_appearance());
    LOG_DEBUG(kTarget, "desktop colour scheme", log::display("dark", colours.dark ? "true" : "false"),
              log::display("source", colours.source),
              log::display("read_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - asked)
                                          .count()));
    flags = engine_flags_for_scheme(std::move(flags), colours.dark);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    // The engine's processes start with this environment. By default the C library's allocator raises the
    // size from which it maps a block on its own to the largest such block freed so far; from then on the
    // large buffers of every viewer session (decoded pictures and the like) come from the threads' arenas,
    // and the renderer kept about 100 KB of each ended session resident. A fixed threshold (the allocator's
    // own starting value) keeps mapping them on their own, and each goes back to the system when freed.
    // Whatever the environment already says is kept.
    ::setenv("MALLOC_MMAP_THRESHOLD_", "131072", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void create_application() {
    static int argc = 1;
    static char name[] = "nimbrolan";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
    QApplication::setApplicationName(qstring(PRODUCT_NAME));
    QApplication::setApplicationVersion(qstring(APP_VERSION));
    QApplication::setDesktopFileName(qstring(APP_IDENTIFIER));
    choose_renderer();  // before the engine or any window exists
}

int run_shell(const AppContext& context, CommandTable& commands, std::shared_ptr<EventRelay> relay) {
    const WindowIcon icon = context.window_icon;
    const QImage icon_image(icon.data(), WINDOW_ICON_SIDE, WINDOW_ICON_SIDE, QImage::Format_RGBA8888);
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon_image.copy())));

    // An off-the-record profile: nothing of the page is kept on disk.
    auto* profile = new QWebEngineProfile;
    profile->installUrlSchemeHandler(QByteArray(APP_SCHEME.data(), static_cast<qsizetype>(APP_SCHEME.size())),
                                     new AssetSchemeHandler(context, profile));
    auto* page = new AppPage(profile, nullptr);
    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);

    // The page asks nothing of the browser's own permission prompts, and never goes full screen.
    QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                     [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                         page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                     });
    QObject::connect(page, &QWebEnginePage::fullScreenRequested, page,
                     [](QWebEngineFullScreenRequest request) { request.reject(); });
    // windowCloseRequested and geometryChangeRequested stay unconnected: the page cannot close, move or
    // resize its window.

    const WindowSettings& window = context.config.windows.front();
    auto* view = new AppView;
    view->setPage(page);
    view->setWindowTitle(qstring(window.title));
    view->resize(static_cast<int>(window.width), static_cast<int>(window.height));
    view->setMinimumSize(static_cast<int>(window.min_width), static_cast<int>(window.min_height));

    auto* channel = new QWebChannel;
    auto* bridge = new ShellBridge(context, commands, *view, relay);
    channel->registerObject(QStringLiteral("nimbrolan"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    relay->bridge = bridge;

    QWebEngineScript script;
    script.setName(QStringLiteral("nimbrolan-bridge"));
    script.setSourceCode(qstring(context.assets.bridge_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    const QUrl url = kDevelopment ? QUrl(qstring(context.config.dev_url))
                                  : QUrl(qstring(std::string(APP_SCHEME) + "://" + std::string(APP_HOST) +
                                                 "/" + std::string(window.url)));
    // A renderer that ends (crash, killed, out of memory) takes the document with it: its sessions end,
    // and the page is loaded again so the window is not left blank.
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, bridge,
                     [page, bridge, url](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                         LOG_WARN(kTarget, "the page's renderer process ended; loading the page again",
                                  log::text("status", termination_name(status)), log::display("exit_code", exit_code));
                         bridge->renderer_ended();
                         QTimer::singleShot(0, page, [page, url] { page->load(url); });
                     });
    view->setUrl(url);
    view->show();

    const int status = QApplication::exec();

    // The page goes before its profile: this Qt crashes on the other order.
    QObject::disconnect(page, &QWebEnginePage::renderProcessTerminated, nullptr, nullptr);
    relay->bridge = nullptr;
    delete view;
    delete page;
    delete bridge;
    delete channel;
    delete profile;
    return status;
}

}  // namespace nimbrolan::desktop

#include "shell.moc"
