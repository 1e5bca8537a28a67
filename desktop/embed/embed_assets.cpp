// embed_assets DIST BRIDGE_GLUE ICON_PNG OUT_CPP: writes the C++ source of the compiled-in page.
// Every file under DIST becomes an entry of a perfect-hash table keyed by its absolute path and holding its
// Brotli-compressed bytes. The script the shell injects (the web channel client wrapped around
// BRIDGE_GLUE) is written out with its SHA-256 as a policy source, and ICON_PNG as raw 32x32 RGBA.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QWebChannel>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/config/asset_hash.h"

using nimbrolan::desktop::asset_hash;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    std::exit(1);
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) die("cannot read " + path.toStdString());
    return file.readAll();
}

QByteArray compress(const QByteArray& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(static_cast<std::size_t>(plain.size()));
    if (size == 0) size = static_cast<std::size_t>(plain.size()) + 1024;
    QByteArray out(static_cast<qsizetype>(size), '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               static_cast<std::size_t>(plain.size()),
                               reinterpret_cast<const std::uint8_t*>(plain.constData()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(static_cast<qsizetype>(size));
    return out;
}

std::string bytes(const QByteArray& data) {
    std::string out;
    out.reserve(static_cast<std::size_t>(data.size()) * 5);
    for (qsizetype i = 0; i < data.size(); ++i) {
        out += std::to_string(static_cast<unsigned char>(data[i]));
        out += (i % 32 == 31) ? ",\n" : ",";
    }
    return out;
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) die("usage: embed_assets DIST BRIDGE_GLUE ICON_PNG OUT_CPP");
    const QDir dist(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());

    struct Entry {
        std::string path;
        QByteArray plain;
        QByteArray compressed;
    };
    std::vector<Entry> entries;
    QDirIterator it(dist.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QByteArray plain = read_file(file);
        entries.push_back(
            {std::string("/") + dist.relativeFilePath(file).toStdString(), plain, compress(plain)});
    }
    if (entries.empty()) die("no files under " + dist.path().toStdString());
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::size_t slot_count = 1;
    while (slot_count < entries.size()) slot_count *= 2;
    std::uint64_t seed = 0;
    std::vector<int> table;
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].path == entries[i - 1].path) die("two files at " + entries[i].path);
    for (;; ++seed) {
        if (seed > 1000000) die("no perfect hash seed found");
        table.assign(slot_count, -1);
        bool clash = false;
        for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
            int& slot = table[asset_hash(seed, entries[i].path) & (slot_count - 1)];
            clash = slot >= 0;
            slot = static_cast<int>(i);
        }
        if (!clash) break;
    }

    // The web channel client and our glue, in one function scope so neither leaks a global of its own.
    const QWebChannel keep_linked;  // the library, and with it the script
    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel_js.open(QIODevice::ReadOnly)) die("the web channel client script is missing");
    const QByteArray bridge = QByteArray("(function () {\n'use strict';\n") + channel_js.readAll() + "\n" +
                              read_file(QString::fromLocal8Bit(argv[2])) + "\n})();\n";
    const std::string bridge_hash =
        "'sha256-" + QCryptographicHash::hash(bridge, QCryptographicHash::Sha256).toBase64().toStdString() +
        "'";

    const QImage icon = QImage(QString::fromLocal8Bit(argv[3])).convertToFormat(QImage::Format_RGBA8888);
    if (icon.width() != 32 || icon.height() != 32) die("the window icon must be 32x32");
    QByteArray rgba;
    for (int y = 0; y < 32; ++y) rgba.append(reinterpret_cast<const char*>(icon.constScanLine(y)), 32 * 4);

    std::string out =
        "// Generated by desktop/embed/embed_assets.cpp from the page build. Do not edit.\n"
        "#include \"desktop/config/app_config.h\"\n\nnamespace nimbrolan::desktop {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += "// " + entries[i].path + "\nconst std::uint8_t kAsset" + std::to_string(i) + "[] = {\n" +
               bytes(entries[i].compressed) + "};\n\n";
    out += "const EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += "    {" + cpp_string(entries[i].path) + ", kAsset" + std::to_string(i) + ", " +
               std::to_string(entries[i].plain.size()) + "},\n";
    out += "};\n\nconst EmbeddedAsset* const kSlots[] = {";
    for (const int slot : table) out += slot < 0 ? "nullptr, " : "&kAssets[" + std::to_string(slot) + "], ";
    out += "};\n\nconst std::string_view kGlobalScriptHashes[] = {" + cpp_string(bridge_hash) + "};\n";
    out += "const PageScriptHashes kPageScriptHashes[] = {{\"/index.html\", {}}};\n\n";
    out += "const unsigned char kBridgeScript[] = {\n" + bytes(bridge) + "};\n\n";
    out +=
        "const std::uint8_t kWindowIcon[" + std::to_string(rgba.size()) + "] = {\n" + bytes(rgba) + "};\n\n";
    out +=
        "}  // namespace\n\nconst AssetSet& frontend_assets() {\n"
        "    static const AssetSet set{AssetTable{" +
        std::to_string(seed) +
        "ULL, kSlots}, kGlobalScriptHashes,\n"
        "                              kPageScriptHashes, std::string_view(reinterpret_cast<const "
        "char*>(kBridgeScript), sizeof kBridgeScript)};\n"
        "    return set;\n}\n\n"
        "WindowIcon default_window_icon() {\n    return WindowIcon(kWindowIcon);\n}\n\n"
        "}  // namespace nimbrolan::desktop\n";

    QFile target(QString::fromLocal8Bit(argv[4]));
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        target.write(out.data(), static_cast<qint64>(out.size())) != static_cast<qint64>(out.size()))
        die("cannot write " + std::string(argv[4]));
    return 0;
}
