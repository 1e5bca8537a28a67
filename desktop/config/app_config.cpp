/*
 * Builds the desktop application's context from build-time constants and serves its embedded
 * front-end assets. build_app_context fills in the configuration, the package version and the main
 * window's allowed operations. lookup_asset finds an asset by path in a hashed table and
 * Brotli-decompresses it. For a page, policy_for_page adds the script hashes registered globally
 * and for that path to the content security policy, and with_policy_meta puts that policy as a
 * meta tag right after the page's opening head tag. is_app_origin decides which origins count as
 * the application's own, depending on the development flag.
 */
#include "desktop/config/app_config.h"

#include <algorithm>
#include <charconv>

#include <brotli/decode.h>

#include "desktop/config/content_security_policy.h"

namespace nimbrolan::desktop {

// Accepts exactly three dot-separated decimal numbers with nothing after them. "0.1.0" parses,
// while "1.02.3" (leading zero), "1.2" and "1.2.3-beta" do not; a number too big for 64 bits fails
// in from_chars.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const char* begin = text.data() + pos;
        const char* end = text.data() + text.size();
        const auto [next, ec] = std::from_chars(begin, end, *parts[i]);
        if (ec != std::errc() || next == begin || *begin == '+' || (*begin == '0' && next - begin > 1))
            return std::nullopt;
        pos += static_cast<std::size_t>(next - begin);
    }
    if (pos != text.size()) return std::nullopt;
    return version;
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    if (slots.empty()) return nullptr;
    // One probe, with no collision chain: the hash masked by size - 1 picks the slot, which
    // reaches every slot only when slots.size() is a power of two. With 8 slots, a hash of 0x2D
    // selects slot 5. The path is compared because another path can hash to the same slot.
    const EmbeddedAsset* asset = slots[asset_hash(seed, path) & (slots.size() - 1)];
    return asset != nullptr && asset->path == path ? asset : nullptr;
}

bool MainWindowCapability::allows(std::string_view operation) const {
    // Exact, case-sensitive match against the list.
    return std::find(allowed_operations.begin(), allowed_operations.end(), operation) !=
           allowed_operations.end();
}

AppContext build_app_context(const AssetSet& assets) {
    AppConfig config;
    config.product_name = PRODUCT_NAME;
    config.version = APP_VERSION;
    config.identifier = APP_IDENTIFIER;
    config.windows.push_back(WindowSettings{});
    config.content_security_policy = CONTENT_SECURITY_POLICY;
    config.dev_url = DEV_SERVER_URL;
    config.frontend_dist = FRONTEND_DIST;
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};

    PackageInfo package;
    package.version = *parse_semantic_version(APP_VERSION);  // a constant that parses

    MainWindowCapability capability;
    // The main window may use only these four operations; allows() refuses any other.
    capability.allowed_operations = {OP_LISTEN, OP_UNLISTEN, OP_INNER_POSITION, OP_SCALE_FACTOR};

    return AppContext{std::move(config), package, default_window_icon(), assets, std::move(capability)};
}

AppContext create_app_context(const AssetSet& assets) {
    return build_app_context(assets);
}

std::optional<std::string> lookup_asset(const AssetSet& assets, std::string_view path) {
    const EmbeddedAsset* asset = assets.assets.find(path);
    if (asset == nullptr) return std::nullopt;
    // The buffer is sized to the recorded plain size. BrotliDecoderDecompress takes size as the
    // space available and writes back how much it produced, so output that would overflow fails,
    // and a shorter result is rejected by the check below.
    std::string plain(asset->plain_size, '\0');
    std::size_t size = plain.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &size,
                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain.size()) return std::nullopt;
    return plain;
}

std::string policy_for_page(const AppContext& context, std::string_view path) {
    std::string extra;
    const auto add = [&](std::span<const std::string_view> hashes) {
        for (const auto hash : hashes) {
            extra += ' ';
            extra += hash;
        }
    };
    // Global hashes come first, then those of every page entry whose path equals path, each
    // preceded by a blank.
    add(context.assets.global_script_hashes);
    for (const auto& page : context.assets.page_script_hashes)
        if (page.path == path) add(page.hashes);

    std::string policy(context.config.content_security_policy);
    constexpr std::string_view directive = "script-src";
    std::size_t start = 0;
    // Walks the ';'-separated directives. The name must be exactly script-src, followed by a blank
    // or the directive's end, so script-src-elem does not match. The hashes go at the end of the
    // first match, before its ';': "default-src 'self'; script-src 'self'" with hash H becomes
    // "default-src 'self'; script-src 'self' H".
    while (start < policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        std::size_t name = policy.find_first_not_of(' ', start);
        // name < end keeps a directive made only of blanks from matching text that belongs to the
        // next one.
        if (name != std::string::npos && name < end &&
            policy.compare(name, directive.size(), directive) == 0 &&
            (name + directive.size() == end || policy[name + directive.size()] == ' ')) {
            policy.insert(end, extra);
            return policy;
        }
        start = end + 1;
    }
    // Without a script-src directive, one holding only the hashes is appended; with no hashes at
    // all the policy comes back unchanged.
    if (!extra.empty()) policy += "; script-src" + extra;
    return policy;
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    // Escapes the characters that could end the content attribute or open markup.
    for (const char c : policy) {
        switch (c) {
            case '"':
                meta += "&quot;";
                break;
            case '&':
                meta += "&amp;";
                break;
            case '<':
                meta += "&lt;";
                break;
            case '>':
                meta += "&gt;";
                break;
            default:
                meta += c;
        }
    }
    meta += "\">";
    // Right after the opening head tag, ahead of anything the policy must cover.
    std::string lower(html);
    // Lowering only A-Z, one byte for one byte, keeps lower the same length as html, so positions
    // found in it are valid in out.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    std::size_t head = lower.find("<head");
    // A match counts only when "<head" is followed by '>', a blank, a tab, a newline or the end of
    // the text. Any other character, as in <header>, moves the search on.
    while (head != std::string::npos && head + 5 < lower.size() && lower[head + 5] != '>' &&
           lower[head + 5] != ' ' && lower[head + 5] != '\t' && lower[head + 5] != '\n')
        head = lower.find("<head", head + 5);  // not <header>
    std::string out(html);
    if (head != std::string::npos) {
        const std::size_t close = lower.find('>', head);
        if (close != std::string::npos) {
            out.insert(close + 1, meta);
            return out;
        }
    }
    // With no head tag, or one that is never closed, the meta tag goes in front of the whole
    // document.
    return meta + out;
}

bool is_app_origin(std::string_view scheme, std::string_view host, int port, bool development) {
    if (development) return scheme == "http" && host == "127.0.0.1" && port == 1420;
    return scheme == APP_SCHEME && host == APP_HOST && port < 0;
}

}  // namespace nimbrolan::desktop
