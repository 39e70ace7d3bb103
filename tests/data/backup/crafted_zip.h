#pragma once

// Builds zip files byte by byte, so that a test can state exactly which
// header field lies: method, flags, attributes, declared size, CRC, names.
// Also a well-formed backup (manifest and records) to start from.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <QString>

#include <nlohmann/json.hpp>

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::test {

struct CraftEntry {
    // A well-formed entry; a test then spoils the field it is about.
    CraftEntry(QByteArray name, QByteArray data) : name(std::move(name)), data(std::move(data)) {}

    QByteArray name;
    QByteArray data;
    std::uint16_t method = 8;
    std::uint16_t flags = 0x0800;
    std::uint32_t externalAttributes = 0644u << 16;
    std::optional<std::uint32_t> declaredSize; // the uncompressed size the headers claim
    std::optional<std::uint32_t> crc;
};

inline QByteArray rawDeflate(const QByteArray &data)
{
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(data.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

inline void le16(QByteArray &b, std::uint32_t v)
{
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}
inline void le32(QByteArray &b, std::uint32_t v)
{
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

inline QByteArray craftZip(const std::vector<CraftEntry> &entries)
{
    QByteArray out;
    QByteArray directory;
    for (const CraftEntry &e : entries) {
        const QByteArray body = e.method == 8 ? rawDeflate(e.data) : e.data;
        const std::uint32_t crc = e.crc.value_or(
            std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()), uInt(e.data.size()))));
        const std::uint32_t size = e.declaredSize.value_or(std::uint32_t(e.data.size()));
        const std::uint32_t offset = std::uint32_t(out.size());
        le32(out, 0x04034b50);
        le16(out, 20);
        le16(out, e.flags);
        le16(out, e.method);
        le16(out, 0);
        le16(out, 0x5a21);
        le32(out, crc);
        le32(out, std::uint32_t(body.size()));
        le32(out, size);
        le16(out, std::uint32_t(e.name.size()));
        le16(out, 0);
        out += e.name;
        out += body;
        le32(directory, 0x02014b50);
        le16(directory, 0x0314);
        le16(directory, 20);
        le16(directory, e.flags);
        le16(directory, e.method);
        le16(directory, 0);
        le16(directory, 0x5a21);
        le32(directory, crc);
        le32(directory, std::uint32_t(body.size()));
        le32(directory, size);
        le16(directory, std::uint32_t(e.name.size()));
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le32(directory, e.externalAttributes);
        le32(directory, offset);
        directory += e.name;
    }
    const std::uint32_t start = std::uint32_t(out.size());
    out += directory;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, std::uint32_t(entries.size()));
    le16(out, std::uint32_t(entries.size()));
    le32(out, std::uint32_t(directory.size()));
    le32(out, start);
    le16(out, 0);
    return out;
}

inline QString sha256Of(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// A backup's pieces as JSON, to be changed by a test before it is packed.
struct CraftBackup {
    nlohmann::ordered_json records;
    nlohmann::ordered_json manifest;
    std::vector<CraftEntry> assets;
    // Records as text, when a test needs a shape a JSON value cannot build
    // (nesting deeper than a tree can be copied).
    std::optional<std::string> recordsText;

    CraftBackup()
    {
        records = {{"version", 1}, {"tables", nlohmann::ordered_json::object()}};
        records["tables"]["books"] = nlohmann::ordered_json::array();
        manifest = {{"format", "vlt-backup"}, {"version", 1}, {"schemaVersion", 7},
                    {"createdAt", "2026-01-01T00:00:00Z"}};
        manifest["sourceScope"] = {{"id", "local-v1"}, {"kind", "local"}, {"apiBase", nullptr}, {"userId", nullptr}};
        manifest["counts"] = nlohmann::ordered_json::object();
        manifest["coverReferences"] = nlohmann::ordered_json::object();
        manifest["credentialsIncluded"] = false;
    }

    void addBook(const std::string &uuid, const std::string &title, std::optional<std::string> cover = {})
    {
        nlohmann::ordered_json row = {{"uuid", uuid}, {"title", title}, {"list", 0}};
        row["local_cover_path"] = cover ? nlohmann::ordered_json(*cover) : nlohmann::ordered_json(nullptr);
        records["tables"]["books"].push_back(row);
    }
    // An asset entry for the bytes and its reference; returns its name.
    std::string addAsset(const std::string &reference, const QByteArray &bytes, const std::string &ext = ".jpg")
    {
        const std::string name = "assets/" + sha256Of(bytes).toStdString() + ext;
        assets.push_back(CraftEntry{QByteArray::fromStdString(name), bytes});
        manifest["coverReferences"][reference] = name;
        return name;
    }

    // The entries in archive order, the manifest made to match unless the
    // test set "entries" or "counts" itself.
    std::vector<CraftEntry> entries() const
    {
        std::vector<CraftEntry> out = assets;
        const QByteArray recordsBytes = QByteArray::fromStdString(recordsText.value_or(records.dump()));
        out.push_back(CraftEntry{"records.json", recordsBytes});
        nlohmann::ordered_json m = manifest;
        if (!m.contains("counts") || m["counts"].empty())
            for (const auto &[table, rows] : records["tables"].items())
                m["counts"][table] = rows.is_array() ? rows.size() : 0;
        if (!m.contains("entries")) {
            m["entries"] = nlohmann::ordered_json::object();
            for (const CraftEntry &e : out)
                m["entries"][e.name.toStdString()] = {{"bytes", e.data.size()},
                                                      {"sha256", sha256Of(e.data).toStdString()}};
        }
        out.push_back(CraftEntry{"manifest.json", QByteArray::fromStdString(m.dump())});
        return out;
    }
    QByteArray zip() const { return craftZip(entries()); }
};

// Every file and folder under `root`, relative, sorted, hidden ones too.
inline QStringList filesUnder(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

} // namespace veltrane::test
