// The compiled-in application context: configuration, package information, window icon, the embedded page
// and what the page may ask of the shell. Every value is fixed at build time; nothing here knows of Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/constants.h"
#include "desktop/config/asset_hash.h"

namespace nimbrolan::desktop {

inline constexpr std::string_view PRODUCT_NAME = "Nimbrolan";
inline constexpr std::string_view APP_VERSION = "0.1.0";
// One identifier for the program and the credential store, so the program keeps one device identity.
inline constexpr std::string_view APP_IDENTIFIER = auth::APPLICATION_IDENTIFIER;
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The page's origin: a secure custom scheme served from memory.
inline constexpr std::string_view APP_SCHEME = "nimbrolan";
inline constexpr std::string_view APP_HOST = "app";
// Where development builds load the page from: the live server of desktop/web/build.mjs --serve.
inline constexpr std::string_view DEV_SERVER_URL = "http://127.0.0.1:1420/index.html";
inline constexpr std::string_view FRONTEND_DIST = "../dist";

struct WindowSettings {
    std::string_view label = MAIN_WINDOW_LABEL;
    std::string_view url = "index.html";
    std::string_view title = PRODUCT_NAME;
    double width = 1100;
    double height = 720;
    double min_width = 900;
    double min_height = 600;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "MAJOR.MINOR.PATCH" with decimal parts and no leading zeros; nullopt otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string_view name = PRODUCT_NAME;
    SemanticVersion version;
    std::string_view description = "Nimbrolan desktop app";
    std::string_view package_identifier = "nimbrolan-desktop";
};

struct AppConfig {
    std::string_view product_name = PRODUCT_NAME;
    std::string_view version = APP_VERSION;
    std::string_view identifier = APP_IDENTIFIER;
    std::vector<WindowSettings> windows;
    std::string_view content_security_policy;
    std::string_view dev_url;
    std::string_view frontend_dist = FRONTEND_DIST;
    std::vector<std::string_view> bundle_icons;
};

// One compiled-in file: its absolute path and its Brotli-compressed bytes.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
    std::size_t plain_size;
};

// A perfect-hash table of the embedded files: slot = asset_hash(seed, path) & (slots - 1); an empty slot
// or another path in it is a miss.
struct AssetTable {
    std::uint64_t seed = 0;
    std::span<const EmbeddedAsset* const> slots;

    const EmbeddedAsset* find(std::string_view path) const;
};

struct PageScriptHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// The page and the script hashes that go with the policy.
struct AssetSet {
    AssetTable assets;
    std::span<const std::string_view> global_script_hashes;  // the shell's injected script
    std::span<const PageScriptHashes> page_script_hashes;    // inline scripts per page: none
    std::string_view bridge_script;                          // the script the shell injects
};
// The set compiled into this program (generated at build time from the page build).
const AssetSet& frontend_assets();

// The built-in operations of the shell that the page of window "main" may use. The program's own commands
// are allowed besides these; everything else is refused.
struct MainWindowCapability {
    std::string_view window = MAIN_WINDOW_LABEL;
    bool local_only = true;
    std::vector<std::string_view> allowed_operations;

    bool allows(std::string_view operation) const;
};
inline constexpr std::string_view OP_LISTEN = "event_listen";
inline constexpr std::string_view OP_UNLISTEN = "event_unlisten";
inline constexpr std::string_view OP_INNER_POSITION = "window_inner_position";
inline constexpr std::string_view OP_SCALE_FACTOR = "window_scale_factor";

inline constexpr std::size_t WINDOW_ICON_SIDE = 32;
using WindowIcon = std::span<const std::uint8_t, WINDOW_ICON_SIDE * WINDOW_ICON_SIDE * 4>;
// The default window icon, raw RGBA (generated from icons/32x32.png at build time).
WindowIcon default_window_icon();

struct AppContext {
    AppConfig config;
    PackageInfo package;
    WindowIcon window_icon;
    AssetSet assets;
    MainWindowCapability capability;
};

AppContext build_app_context(const AssetSet& assets);
AppContext create_app_context(const AssetSet& assets);

// The decompressed bytes of the file at exactly `path`; nullopt for any other path.
std::optional<std::string> lookup_asset(const AssetSet& assets, std::string_view path);

// The policy a served HTML page carries: the configured policy with the global and the page's script
// hashes added to script-src.
std::string policy_for_page(const AppContext& context, std::string_view path);

// The served form of an HTML page: the policy as a meta element at the very top of its head.
std::string with_policy_meta(std::string_view html, std::string_view policy);

// Whether a URL's parts name the page's own origin: nimbrolan://app, or the development server in a
// development build.
bool is_app_origin(std::string_view scheme, std::string_view host, int port, bool development);

}  // namespace nimbrolan::desktop
