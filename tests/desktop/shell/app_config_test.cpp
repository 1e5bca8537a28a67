/*
 * Tests the desktop app's built-in configuration: product and window settings, the command
 * capability list, semantic version parsing, the embedded frontend asset table, the script hashes
 * and content security policy served with pages, the origin check and the window icon. Each test
 * builds its own context from frontend_assets() through create_app_context rather than sharing
 * one. The asset test compares each embedded file with the build directory named by
 * NIMBROLAN_WEB_DIST, so that page build must exist on disk when the tests run. The hash test
 * computes its expected value with libsodium, so it initialises libsodium first.
 */
#include "desktop/config/app_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>

namespace nimbrolan::desktop {
namespace {

// Reads the whole file as raw bytes, so the comparison with the embedded asset is byte for byte,
// with no newline translation.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds a policy source expression: the SHA-256 of the text, base64 in the padded original
// alphabet, wrapped as 'sha256-…'. The 32-byte digest encodes to 44 characters, so the result is 1
// + 7 + 44 + 1 = 53 characters long. ENCODED_LEN also counts the terminating NUL, which the
// std::string constructor stops at.
std::string sha256_source(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

TEST(AppConfig, HoldsTheProductTheWindowAndThePolicy) {
    const AppContext context = create_app_context(frontend_assets());
    EXPECT_EQ(context.config.product_name, "Nimbrolan");
    EXPECT_EQ(context.config.version, "0.1.0");
    EXPECT_EQ(context.config.identifier, "com.nimbrolan.desktop");
    EXPECT_EQ(context.config.identifier.size(), 21u);
    EXPECT_EQ(context.package.name, "Nimbrolan");
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0}));
    EXPECT_EQ(context.package.description, "Nimbrolan desktop app");
    EXPECT_EQ(context.package.package_identifier, "nimbrolan-desktop");

    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowSettings& window = context.config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Nimbrolan");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 720);
    EXPECT_EQ(window.min_width, 900);
    EXPECT_EQ(window.min_height, 600);

    EXPECT_EQ(context.config.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost ws: wss:");
    EXPECT_EQ(context.config.content_security_policy.size(), 156u);
    EXPECT_EQ(context.config.dev_url, "http://127.0.0.1:1420/index.html");
    EXPECT_EQ(
        context.config.bundle_icons,
        (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}));
}

// The cases show that allows matches operation names exactly: a wrong capital letter, a trailing
// space or an empty name is refused, as are operations the page never calls.
TEST(AppConfig, CapabilityAllowsOnlyWhatThePageUses) {
    const AppContext context = create_app_context(frontend_assets());
    EXPECT_EQ(context.capability.window, "main");
    EXPECT_TRUE(context.capability.local_only);
    for (const auto op : {"event_listen", "event_unlisten", "window_inner_position", "window_scale_factor"})
        EXPECT_TRUE(context.capability.allows(op)) << op;
    for (const auto op : {"window_set_position", "window_set_size", "window_close", "window_hide",
                          "window_show", "window_minimize", "window_maximize", "window_create", "event_emit",
                          "host_start", "", "Window_inner_position", "window_inner_position "})
        EXPECT_FALSE(context.capability.allows(op)) << op;
}

// Only three dot-separated decimal parts are accepted; fewer or more parts, a leading zero, a
// sign, a letter, an empty part or a part too large to hold, like the twenty-digit one, give
// nullopt.
TEST(AppConfig, SemanticVersions) {
    const struct {
        std::string_view text;
        std::optional<SemanticVersion> expected;
    } cases[] = {
        {"0.1.0", SemanticVersion{0, 1, 0}},
        {"10.20.30", SemanticVersion{10, 20, 30}},
        {"0.1", std::nullopt},
        {"0.1.0.0", std::nullopt},
        {"01.1.0", std::nullopt},
        {"0.1.x", std::nullopt},
        {"+1.0.0", std::nullopt},
        {"-1.0.0", std::nullopt},
        {"", std::nullopt},
        {"1..0", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semantic_version(c.text), c.expected) << c.text;
}

TEST(AppConfig, TheAssetTableHoldsExactlyThePageBuild) {
    const AssetSet& assets = frontend_assets();
    std::vector<const EmbeddedAsset*> entries;
    // The table has empty slots, left null, so only non-null slots count as files.
    for (const EmbeddedAsset* slot : assets.assets.slots)
        if (slot != nullptr) entries.push_back(slot);
    ASSERT_EQ(entries.size(), 3u);

    const std::string dist = NIMBROLAN_WEB_DIST;
    const std::optional<std::string> index = lookup_asset(assets, "/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, read_file(dist + "/index.html"));
    int scripts = 0, styles = 0;
    for (const EmbeddedAsset* entry : entries) {
        const std::string path(entry->path);
        const std::optional<std::string> plain = lookup_asset(assets, path);
        ASSERT_TRUE(plain) << path;
        EXPECT_EQ(*plain, read_file(dist + path)) << path;
        // Each file is stored compressed and lookup_asset hands back the decoded text; the stored
        // form must be smaller than that text.
        EXPECT_LT(entry->compressed.size(), plain->size()) << path;
        if (path == "/index.html") continue;
        // The markup names the other two by their exact, content-hashed paths.
        EXPECT_NE(index->find("\"" + path + "\""), std::string::npos) << path;
        // "/assets/index-" is 14 characters long, so a length of 25 with ".js" (3) or 26 with
        // ".css" (4) leaves exactly 8 characters for the content hash.
        const bool script = path.starts_with("/assets/index-") && path.ends_with(".js") && path.size() == 25;
        const bool style = path.starts_with("/assets/index-") && path.ends_with(".css") && path.size() == 26;
        scripts += script;
        styles += style;
        EXPECT_TRUE(script || style) << path;
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);

    // Lookup is exact on the path: no trimming, case folding, query stripping, slash or dot
    // normalising, and no default document for "/".
    for (const auto miss :
         {"", "/", "index.html", "/index.html ", "/INDEX.HTML", "/index.html?x", "/index.html/", "/assets/",
          "/assets", "/index.htm", "//index.html", "/./index.html", "/favicon.ico"})
        EXPECT_FALSE(lookup_asset(assets, miss)) << miss;
}

TEST(AppConfig, TheGlobalScriptHashIsThatOfTheInjectedBridge) {
    // libsodium must be initialised before sha256_source hashes anything.
    ASSERT_EQ(sodium_init() >= 0, true);
    const AssetSet& assets = frontend_assets();
    ASSERT_EQ(assets.global_script_hashes.size(), 1u);
    EXPECT_EQ(assets.global_script_hashes[0].size(), 53u);
    EXPECT_EQ(assets.global_script_hashes[0], sha256_source(assets.bridge_script));
    EXPECT_NE(assets.bridge_script.find("QWebChannel"), std::string_view::npos);
    EXPECT_NE(assets.bridge_script.find("__nimbrolan"), std::string_view::npos);
    // index.html has a page entry with no hashes of its own, so only the global bridge hash
    // reaches its policy.
    ASSERT_EQ(assets.page_script_hashes.size(), 1u);
    EXPECT_EQ(assets.page_script_hashes[0].path, "/index.html");
    EXPECT_TRUE(assets.page_script_hashes[0].hashes.empty());
}

TEST(AppConfig, ServedPagesCarryThePolicyWithTheScriptHashes) {
    const AppContext context = create_app_context(frontend_assets());
    const std::string hash(context.assets.global_script_hashes[0]);
    // The global hash is added to script-src right after 'self'; the rest of the configured policy
    // is kept unchanged.
    EXPECT_EQ(policy_for_page(context, "/index.html"),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
                  "connect-src 'self' ipc: http://ipc.localhost ws: wss:");

    // The policy is escaped for the attribute value: " becomes &quot;, < becomes &lt; and >
    // becomes &gt;.
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &lt;c&gt;\">";
    const struct {
        std::string_view html;
        std::string expected;
    } cases[] = {
        {"<!doctype html><html><head><title>x</title></head></html>",
         "<!doctype html><html><head>" + meta + "<title>x</title></head></html>"},
        {"<HTML><HEAD lang=\"en\"><x>", "<HTML><HEAD lang=\"en\">" + meta + "<x>"},
        {"<body><header>h</header><head></head>", "<body><header>h</header><head>" + meta + "</head>"},
        {"<p>no head</p>", meta + "<p>no head</p>"},
    };
    // The meta tag goes right after the first opening head tag, matched without regard to case and
    // with attributes, but never after <header>; with no head tag it goes before all the markup.
    for (const auto& c : cases) EXPECT_EQ(with_policy_meta(c.html, "a \"b\" <c>"), c.expected) << c.html;
}

TEST(AppConfig, TheAppOrigin) {
    EXPECT_TRUE(is_app_origin("nimbrolan", "app", -1, false));
    EXPECT_FALSE(is_app_origin("nimbrolan", "app", 80, false));
    EXPECT_FALSE(is_app_origin("nimbrolan", "app.evil", -1, false));
    EXPECT_FALSE(is_app_origin("nimbrolan", "other", -1, false));
    EXPECT_FALSE(is_app_origin("https", "app", -1, false));
    EXPECT_FALSE(is_app_origin("http", "127.0.0.1", 1420, false));  // release builds never use the dev server
    EXPECT_TRUE(is_app_origin("http", "127.0.0.1", 1420, true));
    EXPECT_FALSE(is_app_origin("http", "127.0.0.1", 1421, true));
    EXPECT_FALSE(is_app_origin("nimbrolan", "app", -1, true));
    EXPECT_FALSE(is_app_origin("http", "localhost", 1420, true));
}

// 32 × 32 pixels at 4 bytes each give 4096 bytes; the loop reads each alpha byte at offsets 3, 7,
// 11 and so on, and icon[3] is the alpha of the top-left pixel.
TEST(AppConfig, TheWindowIconIsA32By32RgbaImage) {
    const WindowIcon icon = default_window_icon();
    EXPECT_EQ(icon.size(), 4096u);
    int opaque = 0;
    for (std::size_t i = 3; i < icon.size(); i += 4) opaque += icon[i] == 255;
    EXPECT_GT(opaque, 500);
    EXPECT_EQ(icon[3], 0);  // the corners are transparent
}

}  // namespace
}  // namespace nimbrolan::desktop
