#include "data/backup/backup_snapshot.h"

#include "data/backup/backup_archive.h"
#include "data/backup/backup_channel.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "util/async.h"

#include <QCoroTask>
#include <QFile>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <unordered_set>

namespace veltrane {

namespace {

constexpr int kPage = 256;

void appendJsonString(std::string &out, const QByteArray &utf8)
{
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

class RecordsFile {
public:
    explicit RecordsFile(const QString &path)
    {
        m_file = std::fopen(QFile::encodeName(path).constData(), "wb");
        if (!m_file)
            throw FileSystemError(QStringLiteral("Could not create the records file."));
    }
    ~RecordsFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    void write(const std::string &piece)
    {
        if (m_written + std::int64_t(piece.size()) > BackupLimits::entryBytes)
            throw FormatError(QStringLiteral("Backup exceeds supported size."));
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), m_file) != piece.size())
            throw FileSystemError(QStringLiteral("Could not write the records file."));
        m_written += std::int64_t(piece.size());
    }
    void close()
    {
        FILE *f = m_file;
        m_file = nullptr;
        if (std::fflush(f) != 0 || std::fclose(f) != 0)
            throw FileSystemError(QStringLiteral("Could not write the records file."));
    }
    std::int64_t written() const { return m_written; }

private:
    FILE *m_file = nullptr;
    std::int64_t m_written = 0;
};

// Leases go to the interface thread as queued calls like the progress, so
// they are taken before the job ends.
BackupSnapshot capture(Connection &c, const QString &recordsFile, const BackupToken &token,
                       const std::shared_ptr<detail::InterfaceProgress> &channel, const CoverAssetStore &covers)
{
    const auto stopCheck = [&] { channel->check(token); };
    BackupSnapshot out;
    std::unordered_set<QString> seenReferences;
    RecordsFile file(recordsFile);
    file.write(R"({"version":1,"tables":{)");
    bool firstTable = true;
    for (const QString &table : backupTables()) {
        stopCheck();
        std::string head = firstTable ? "" : ",";
        firstTable = false;
        appendJsonString(head, table.toUtf8());
        head += ":[";
        file.write(head);
        const bool isBooks = table == QLatin1String("books");
        const std::string quoted = '"' + table.toStdString() + '"';
        const std::string firstSql =
            "SELECT rowid AS __capture_rowid, * FROM " + quoted + " ORDER BY rowid LIMIT " + std::to_string(kPage);
        const std::string nextSql = "SELECT rowid AS __capture_rowid, * FROM " + quoted
            + " WHERE rowid>? ORDER BY rowid LIMIT " + std::to_string(kPage);
        std::int64_t rows = 0;
        std::optional<std::int64_t> lastRowid;
        for (;;) {
            stopCheck();
            Statement s = lastRowid ? c.query(nextSql, *lastRowid) : c.query(firstSql);
            std::vector<QByteArray> names;
            std::string page;
            int pageRows = 0;
            int coverColumn = -1;
            while (s.step()) {
                if (names.empty()) {
                    for (int i = 0; i < s.columnCount(); ++i)
                        names.push_back(s.columnName(i).toUtf8());
                    if (isBooks)
                        coverColumn = s.columnIndex("local_cover_path");
                }
                lastRowid = s.int64(0);
                if (rows > 0)
                    page += ',';
                page += '{';
                for (int i = 1; i < s.columnCount(); ++i) {
                    if (i > 1)
                        page += ',';
                    appendJsonString(page, names[std::size_t(i)]);
                    page += ':';
                    switch (s.type(i)) {
                    case SqlType::null: page += "null"; break;
                    case SqlType::integer: page += std::to_string(s.int64(i)); break;
                    // Typed by storage class: a REAL that holds 4 stays 4.0.
                    case SqlType::real: page += nlohmann::json(s.real(i)).dump(); break;
                    case SqlType::text: appendJsonString(page, s.text(i).toUtf8()); break;
                    case SqlType::blob: appendJsonString(page, QString::fromUtf8(s.blob(i)).toUtf8()); break;
                    }
                }
                page += '}';
                if (coverColumn >= 0 && s.type(coverColumn) == SqlType::text) {
                    const QString reference = s.text(coverColumn);
                    if (seenReferences.insert(reference).second) {
                        // resolvePath refuses a relative reference outside the
                        // cover folders; a legacy absolute one is archived.
                        out.covers.emplace_back(reference, covers.resolvePath(reference));
                        QMetaObject::invokeMethod(
                            channel->receiver, [covers, reference] { covers.retainForSession(reference); },
                            Qt::QueuedConnection);
                    }
                }
                ++rows;
                ++pageRows;
            }
            file.write(page);
            detail::InterfaceProgress::post(
                channel, BackupProgress{QStringLiteral("Capturing ") + table, rows, 0, file.written(), 0});
            stopCheck();
            if (pageRows < kPage)
                break;
        }
        out.counts.emplace_back(table, rows);
        file.write("]");
    }
    file.write("}}");
    file.close();
    return out;
}

} // namespace

QCoro::Task<BackupSnapshot> BackupSnapshot::write(AppDatabase &database, QString recordsFile, CoverAssetStore covers,
                                                  BackupToken token, BackupProgressCallback progress)
{
    checkCancelled(token);
    QObject receiver;
    auto channel = std::make_shared<detail::InterfaceProgress>();
    channel->receiver = &receiver;
    channel->progress = std::move(progress);
    BackupSnapshot snapshot = co_await toTask(database.transaction(
        [](Connection &c, const QString &file, const BackupToken &t,
           const std::shared_ptr<detail::InterfaceProgress> &ch,
           const CoverAssetStore &store) { return capture(c, file, t, ch, store); },
        recordsFile, token, channel, covers));
    // The leases are taken before the job ends; taking them again here makes
    // that certain whatever the order of queued calls.
    for (const auto &cover : snapshot.covers)
        covers.retainForSession(cover.first);
    channel->finish();
    co_return snapshot;
}

} // namespace veltrane
