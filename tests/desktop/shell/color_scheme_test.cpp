/*
 * Tests how the shell picks light or dark from desktop sources and passes that choice to the web
 * engine. choose_color_scheme takes a DesktopAppearance of optional readings and returns both the
 * decision and the name of the source that made it. engine_flags_for_scheme turns that decision
 * into an engine command line. read_desktop_appearance gathers the readings from the environment,
 * the portal over the session bus and the GTK settings file, and must return within kPortalBudget
 * even when no bus is there.
 */
#include "desktop/shell/color_scheme.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nimbrolan::desktop {
namespace {

// The cases show the order: the portal color-scheme beats GTK_THEME and the portal theme,
// GTK_THEME beats the portal theme, and settings.ini decides here only when nothing else is set.
// Portal value 1 means dark and 2 means light; 0 passes on to the next source. A theme ending in
// "-dark" in either case, or a GTK_THEME with ":dark", means dark, but "Darkness" does not. An
// empty GTK_THEME counts as unset, and settings.ini is read only under a [Settings] group.
TEST(ColorScheme, FirstSourceThatSaysSomethingDecides) {
    // Starts from a default appearance with no sources set and lets each case set only the fields
    // it needs.
    const auto with = [](auto change) {
        DesktopAppearance a;
        change(a);
        return choose_color_scheme(a);
    };
    const struct {
        const char* name;
        ColorSchemeChoice choice;
        bool dark;
        std::string_view source;
    } cases[] = {
        {"nothing", with([](auto&) {}), false, "none"},
        {"portal dark", with([](auto& a) { a.portal_color_scheme = 1; a.gtk_theme_variable = "Adwaita"; }), true,
         "portal color-scheme"},
        {"portal light over a dark theme",
         with([](auto& a) { a.portal_color_scheme = 2; a.portal_gtk_theme = "Adwaita-dark"; }), false,
         "portal color-scheme"},
        {"portal without preference", with([](auto& a) { a.portal_color_scheme = 0; a.portal_gtk_theme = "Yaru-dark"; }),
         true, "portal gtk-theme"},
        {"unknown portal value", with([](auto& a) { a.portal_color_scheme = 7; }), false, "none"},
        {"GTK_THEME variant", with([](auto& a) { a.gtk_theme_variable = "Adwaita:dark"; a.portal_gtk_theme = "Adwaita"; }),
         true, "GTK_THEME"},
        {"GTK_THEME light over a dark portal theme",
         with([](auto& a) { a.gtk_theme_variable = "Adwaita"; a.portal_gtk_theme = "Adwaita-dark"; }), false,
         "GTK_THEME"},
        {"empty GTK_THEME says nothing", with([](auto& a) { a.gtk_theme_variable = ""; a.portal_gtk_theme = "Arc-Dark"; }),
         true, "portal gtk-theme"},
        {"theme named dark without the dash", with([](auto& a) { a.portal_gtk_theme = "Darkness"; }), false,
         "portal gtk-theme"},
        {"settings.ini prefers dark",
         with([](auto& a) { a.gtk_settings_ini = "[Settings]\ngtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=1\n"; }),
         true, "settings.ini"},
        {"settings.ini dark theme",
         with([](auto& a) { a.gtk_settings_ini = "# mine\n[Settings]\ngtk-theme-name = Materia-dark\n"; }), true,
         "settings.ini"},
        {"settings.ini light", with([](auto& a) { a.gtk_settings_ini = "[Settings]\ngtk-theme-name=Adwaita\n"; }),
         false, "settings.ini"},
        {"settings.ini not a key file", with([](auto& a) { a.gtk_settings_ini = "gtk-theme-name=Adwaita-dark\n"; }),
         false, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.choice.dark, c.dark) << c.name;
        EXPECT_EQ(c.choice.source, c.source) << c.name;
    }
}

// --force-dark-mode is appended only when dark and no whole flag of that name is already there;
// "--force-dark-mode-x" does not count. An empty line gets the flag with no leading space.
TEST(ColorScheme, EngineFlags) {
    EXPECT_EQ(engine_flags_for_scheme("--a --b", false), "--a --b");
    EXPECT_EQ(engine_flags_for_scheme("--a", true), "--a --force-dark-mode");
    EXPECT_EQ(engine_flags_for_scheme("", true), "--force-dark-mode");
    EXPECT_EQ(engine_flags_for_scheme("--force-dark-mode --a", true), "--force-dark-mode --a");
    EXPECT_EQ(engine_flags_for_scheme("--force-dark-mode-x", true), "--force-dark-mode-x --force-dark-mode");
}

// Without a session bus nothing is asked and nothing waits: no bus is started either.
TEST(ColorScheme, NoBusNoPortal) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    ::unsetenv("GTK_THEME");
    const auto started = std::chrono::steady_clock::now();
    const DesktopAppearance a = read_desktop_appearance();
    // The read must not block on a missing bus: it has to return within the portal budget.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPortalBudget);
    // GTK_THEME is unset and XDG_CONFIG_HOME points nowhere, so every source, settings.ini
    // included, must come back empty.
    EXPECT_FALSE(a.portal_color_scheme || a.portal_gtk_theme || a.gtk_theme_variable || a.gtk_settings_ini);
    // A bus address where no bus listens fails at once as well.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_FALSE(read_desktop_appearance().portal_color_scheme);
}

}  // namespace
}  // namespace nimbrolan::desktop
