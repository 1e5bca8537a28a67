/*
 * Decides whether the engine runs dark, from the desktop's appearance. read_desktop_appearance
 * gathers GTK_THEME, the GTK 3 settings.ini and, over a private connection to the session bus, the
 * portal's color-scheme and gtk-theme, all within one time budget: GIO's asynchronous calls run on
 * a main context of its own and are cancelled at the deadline. choose_color_scheme takes the first
 * source that answers, in the order portal color-scheme, GTK_THEME, portal gtk-theme,
 * settings.ini, and names that source. engine_flags_for_scheme adds the dark-mode flag to the
 * engine flags at most once.
 */
#include "desktop/shell/color_scheme.h"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

#include "common/text.h"

namespace nimbrolan::desktop {
namespace {

constexpr std::string_view kFlag = "--force-dark-mode";

// The suffix match ignores case, so "Adwaita-dark" and "Adwaita:DARK" are dark and "Adwaita" is
// not.
bool theme_is_dark(std::string_view theme) {
    return text::ends_with_ascii_nocase(theme, "-dark") || text::ends_with_ascii_nocase(theme, ":dark");
}

// Owned<T> drops one GObject reference when it goes, and is used only for objects this code holds
// a reference of its own to.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// One pending asynchronous call on a main context of our own.
struct Pending {
    GAsyncResult* result = nullptr;
    static void done(GObject*, GAsyncResult* result, gpointer data) {
        // The result is referenced because GIO releases its own reference after the callback
        // returns; wait hands this reference on to the caller.
        static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
};

// Runs `context` until the call is done. At the deadline the call is cancelled; a cancelled call finishes
// at once.
Owned<GAsyncResult> wait(GMainContext* context, Pending& pending, GCancellable* cancel,
                         std::chrono::steady_clock::time_point deadline) {
    while (pending.result == nullptr) {
        // The time left is rounded up, so 0.3 ms left still waits 1 ms instead of spinning on a
        // zero timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the call is cancelled once; after that the loop only iterates,
        // blocking, until the cancelled call's callback sets the result.
        if (left.count() <= 0 && !g_cancellable_is_cancelled(cancel)) g_cancellable_cancel(cancel);
        if (g_cancellable_is_cancelled(cancel)) {
            g_main_context_iteration(context, TRUE);
            continue;
        }
        // The timer exists only to wake the blocking iteration at the deadline; its callback does
        // nothing, and it is destroyed after each pass.
        GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return Owned<GAsyncResult>(pending.result);
}

// The session bus's address, without starting a bus: an autolaunched bus would outlive the program.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string path = std::string(runtime) + "/bus";
        struct stat info{};
        // Only an existing socket counts; without one no bus is running, and none is started.
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + path;
    }
    return std::nullopt;
}

// Settings.Read answers a variant holding the value; portals before version 2 wrap it once more.
GVariant* unwrap(GVariant* value) {
    // This loops, so any depth of nested variants is removed, and each level's reference is
    // dropped as soon as the next one is taken.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    return value;
}

class PortalReader {
  public:
    PortalReader(GMainContext* context, std::chrono::steady_clock::time_point deadline)
        : context_(context), deadline_(deadline), cancel_(g_cancellable_new()) {}
    ~PortalReader() {
        // A private connection stays open until closed; closing a local socket does not wait on the bus.
        if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    bool connect(const std::string& address) {
        Pending pending;
        // This makes a private connection rather than the shared bus singleton, so closing it in
        // the destructor affects nothing else.
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel_.get(), &Pending::done, &pending);
        const auto result = wait(context_, pending, cancel_.get(), deadline_);
        // A failed or cancelled connect leaves connection_ null, so connect answers false.
        connection_.reset(g_dbus_connection_new_for_address_finish(result.get(), nullptr));
        return connection_ != nullptr;
    }

    // The setting's value, or none when the portal has no such setting, is absent or too slow.
    GVariant* read(const char* name_space, const char* key) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        Pending pending;
        // The D-Bus timeout is also the time left, so the bus gives up close to the same deadline
        // as the cancellable.
        g_dbus_connection_call(connection_.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", name_space, key),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(left.count()),
                               cancel_.get(), &Pending::done, &pending);
        const auto result = wait(context_, pending, cancel_.get(), deadline_);
        // A missing portal, an unknown key and a cancelled call all come back as null here.
        GVariant* reply = g_dbus_connection_call_finish(connection_.get(), result.get(), nullptr);
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        // value carries its own reference, which unwrap or the caller releases.
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return unwrap(value);
    }

  private:
    GMainContext* context_;
    std::chrono::steady_clock::time_point deadline_;
    Owned<GCancellable> cancel_;
    Owned<GDBusConnection> connection_;
};

std::optional<std::string> settings_ini() {
    std::string dir;
    // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise ~/.config is used.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        dir = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::string(home) + "/.config";
    } else {
        return std::nullopt;
    }
    // A missing or unreadable file gives none, which choose_color_scheme treats as having no
    // settings file.
    std::ifstream file(dir + "/gtk-3.0/settings.ini");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

ColorSchemeChoice choose_color_scheme(const DesktopAppearance& appearance) {
    // 1 chooses dark and 2 chooses light; any other value, 0 included, falls through to GTK_THEME.
    if (appearance.portal_color_scheme == 1u) return {true, "portal color-scheme"};
    if (appearance.portal_color_scheme == 2u) return {false, "portal color-scheme"};
    if (appearance.gtk_theme_variable && !appearance.gtk_theme_variable->empty())
        return {theme_is_dark(*appearance.gtk_theme_variable), "GTK_THEME"};
    if (appearance.portal_gtk_theme && !appearance.portal_gtk_theme->empty())
        return {theme_is_dark(*appearance.portal_gtk_theme), "portal gtk-theme"};
    if (appearance.gtk_settings_ini) {
        // Read as GTK reads it.
        GKeyFile* file = g_key_file_new();
        ColorSchemeChoice choice{false, "none"};
        // A file that fails to parse gives {false, "none"}, as if there were no file.
        if (g_key_file_load_from_data(file, appearance.gtk_settings_ini->data(), appearance.gtk_settings_ini->size(),
                                      G_KEY_FILE_NONE, nullptr)) {
            GError* error = nullptr;
            // A true preference wins outright; a false or absent one leads on to the theme name.
            const gboolean prefer = g_key_file_get_boolean(file, "Settings", "gtk-application-prefer-dark-theme", &error);
            if (error == nullptr && prefer) {
                choice = {true, "settings.ini"};
            } else if (gchar* theme = g_key_file_get_string(file, "Settings", "gtk-theme-name", nullptr)) {
                choice = {theme_is_dark(theme), "settings.ini"};
                g_free(theme);
            } else if (error == nullptr) {
                choice = {false, "settings.ini"};
            }
            if (error != nullptr) g_error_free(error);
        }
        g_key_file_free(file);
        return choice;
    }
    return {false, "none"};
}

DesktopAppearance read_desktop_appearance(std::chrono::milliseconds budget) {
    DesktopAppearance appearance;
    if (const char* theme = std::getenv("GTK_THEME"); theme != nullptr) appearance.gtk_theme_variable = theme;
    appearance.gtk_settings_ini = settings_ini();

    const auto address = session_bus_address();
    if (!address) return appearance;
    GMainContext* context = g_main_context_new();
    // It is pushed as the thread default so that the GIO callbacks are dispatched on this context,
    // which wait iterates, and not on the caller's.
    g_main_context_push_thread_default(context);
    {
        PortalReader portal(context, std::chrono::steady_clock::now() + budget);
        if (portal.connect(*address)) {
            if (GVariant* scheme = portal.read("org.freedesktop.appearance", "color-scheme")) {
                if (g_variant_is_of_type(scheme, G_VARIANT_TYPE_UINT32))
                    appearance.portal_color_scheme = g_variant_get_uint32(scheme);
                g_variant_unref(scheme);
            }
            // gtk-theme is read only when color-scheme is missing or 0, the same case in which
            // choose_color_scheme falls through.
            if (appearance.portal_color_scheme.value_or(0) == 0) {
                if (GVariant* theme = portal.read("org.gnome.desktop.interface", "gtk-theme")) {
                    if (g_variant_is_of_type(theme, G_VARIANT_TYPE_STRING))
                        appearance.portal_gtk_theme = g_variant_get_string(theme, nullptr);
                    g_variant_unref(theme);
                }
            }
        }
    }
    // Whatever the cancelled calls left queued here.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // The context is popped and released only after the drain, so leftover callbacks have run on
    // it first.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return appearance;
}

std::string engine_flags_for_scheme(std::string flags, bool dark) {
    if (!dark) return flags;
    // Already asked for (by the user's own flags): once is enough.
    for (std::size_t at = flags.find(kFlag); at != std::string::npos; at = flags.find(kFlag, at + 1)) {
        const std::size_t end = at + kFlag.size();
        if ((at == 0 || flags[at - 1] == ' ') && (end == flags.size() || flags[end] == ' ' || flags[end] == '='))
            return flags;
    }
    // One space separates the flag from what is there, so "--a" becomes "--a --force-dark-mode"
    // and an empty string becomes the flag alone.
    if (!flags.empty()) flags += ' ';
    flags += kFlag;
    return flags;
}

}  // namespace nimbrolan::desktop
