// A stand-in for the desktop's settings portal on the session bus: org.freedesktop.portal.Desktop with
// org.freedesktop.portal.Settings.Read for the two settings the desktop program asks for. Prints "ready"
// once it owns the name.
// Usage: nimbrolan-test-settings-portal [--color-scheme N] [--gtk-theme NAME] [--nested] [--hang]
//   --nested  answers as portals before version 2 do, the value in a variant in a variant
//   --hang    takes every call and never answers
// A setting not given is answered with the portal's org.freedesktop.portal.Error.NotFound.
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Read takes two strings, namespace and key, and returns one variant; the read-only version
// property is answered by on_get.
static const char kIntrospection[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// -1 means not given; main stores whatever atoi returns, so any negative argument also leaves the
// setting unset.
static int color_scheme = -1;
static const char* gtk_theme = NULL;
static gboolean nested = FALSE;
static gboolean hang = FALSE;
// Invocations put here are never answered, so each caller waits until its own time-out.
static GSList* held = NULL;  // the calls --hang never answers

static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    (void)connection, (void)sender, (void)path, (void)interface, (void)data;
    // The hang check comes before the method check, so under --hang even unknown methods go
    // unanswered.
    if (hang) {
        held = g_slist_prepend(held, invocation);
        return;
    }
    if (strcmp(method, "Read") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    const gchar* name_space = NULL;
    const gchar* key = NULL;
    // The &s format borrows both strings from parameters without copying them; they stay valid for
    // the rest of this call.
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    GVariant* value = NULL;
    if (strcmp(name_space, "org.freedesktop.appearance") == 0 && strcmp(key, "color-scheme") == 0 &&
        color_scheme >= 0) {
        value = g_variant_new_uint32((guint32)color_scheme);
    } else if (strcmp(name_space, "org.gnome.desktop.interface") == 0 && strcmp(key, "gtk-theme") == 0 &&
               gtk_theme != NULL) {
        value = g_variant_new_string(gtk_theme);
    }
    // A namespace or key other than the two known ones, or a known setting not given on the
    // command line, gets NotFound.
    if (value == NULL) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    // With --nested the value is wrapped once more, so the reply's variant holds a variant that
    // holds the value.
    if (nested) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

static GVariant* on_get(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* property, GError** error, gpointer data) {
    (void)connection, (void)sender, (void)path, (void)interface, (void)property, (void)error, (void)data;
    // The version property matches the reply shape: 1 with --nested, 2 otherwise.
    return g_variant_new_uint32(nested ? 1 : 2);
}

// No setter: the property is read-only.
static const GDBusInterfaceVTable kVTable = {on_call, on_get, NULL, {0}};

static void on_name(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)connection, (void)name, (void)data;
    // Flushed at once so a test reading stdout through a pipe sees "ready" now rather than when
    // the buffer fills.
    printf("ready\n");
    fflush(stdout);
}

static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)connection, (void)data;
    fprintf(stderr, "settings_portal: cannot own %s\n", name);
    exit(1);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // A flag given without its value fails the i + 1 < argc test and falls through to the
        // usage message.
        if (strcmp(argv[i], "--color-scheme") == 0 && i + 1 < argc) {
            color_scheme = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--gtk-theme") == 0 && i + 1 < argc) {
            gtk_theme = argv[++i];
        } else if (strcmp(argv[i], "--nested") == 0) {
            nested = TRUE;
        } else if (strcmp(argv[i], "--hang") == 0) {
            hang = TRUE;
        } else {
            fprintf(stderr, "usage: %s [--color-scheme N] [--gtk-theme NAME] [--nested] [--hang]\n", argv[0]);
            return 2;
        }
    }
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (bus == NULL) {
        fprintf(stderr, "settings_portal: %s\n", error->message);
        return 1;
    }
    // The object is registered before the name is owned, so Read already answers when "ready" is
    // printed.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
    if (g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &kVTable,
                                          NULL, NULL, &error) == 0) {
        fprintf(stderr, "settings_portal: %s\n", error->message);
        return 1;
    }
    // DO_NOT_QUEUE: if another process owns the name, on_lost runs and the process exits 1 instead
    // of waiting its turn.
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 on_name, on_lost, NULL, NULL);
    // Runs until the process is killed; nothing quits this loop.
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
