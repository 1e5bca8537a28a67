// The desktop's colour scheme, for the page's prefers-color-scheme. Qt WebEngine 6.4 passes no desktop
// preference to its engine, so the shell reads it and asks the engine for dark mode itself.
//
// Where the preference comes from, first answer wins:
//  1. the settings portal on the session bus: org.freedesktop.appearance color-scheme (1 prefers dark,
//     2 prefers light, 0 no preference);
//  2. GTK_THEME, the theme a user forces on GTK programs ("Adwaita:dark", "Adwaita-dark");
//  3. the portal's org.gnome.desktop.interface gtk-theme (the GNOME desktops' theme setting);
//  4. $XDG_CONFIG_HOME/gtk-3.0/settings.ini (the setting of desktops without a settings daemon):
//     gtk-application-prefer-dark-theme, then gtk-theme-name.
// A theme name prefers dark when it ends in "-dark" (any case) or names the dark variant (":dark").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrolan::desktop {

// What the desktop says, each item absent when it says nothing.
struct DesktopAppearance {
    std::optional<std::uint32_t> portal_color_scheme;
    std::optional<std::string> gtk_theme_variable;
    std::optional<std::string> portal_gtk_theme;
    std::optional<std::string> gtk_settings_ini;  // the file's text
};

struct ColorSchemeChoice {
    bool dark = false;
    std::string_view source;  // where the answer came from, "none" when nothing said anything
};

ColorSchemeChoice choose_color_scheme(const DesktopAppearance& appearance);

// The portal is asked within `budget` in all (connecting included): a session without a bus or without
// a portal answers at once, and a stuck bus costs at most the budget.
inline constexpr std::chrono::milliseconds kPortalBudget{1000};
DesktopAppearance read_desktop_appearance(std::chrono::milliseconds budget = kPortalBudget);

// The engine's flags with dark mode asked for when `dark`; the flags are otherwise kept as they are.
std::string engine_flags_for_scheme(std::string flags, bool dark);

}  // namespace nimbrolan::desktop
