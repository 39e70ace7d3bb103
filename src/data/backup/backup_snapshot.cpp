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

#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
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
    // Past the limit nothing more is written, but the pieces are still
    // counted, so that the refusal can say how large the catalogue is.
    void write(const std::string &piece)
    {
        if (m_written + std::int64_t(piece.size()) > BackupLimits::entryBytes)
            m_over = true;
        if (!m_over && !piece.empty() && std::fwrite(piece.data(), 1, piece.size(), m_file) != piece.size())
            throw FileSystemError(QStringLiteral("Could not write the records file."));
        m_written += std::int64_t(piece.size());
    }
    bool over() const { return m_over; }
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
    bool m_over = false;
};

// What the snapshot decides about covers while it writes the books table:
// each distinct file is looked at once, in the order its first copy comes
// (rowid order), and either kept or left out with its reason. A kept
// cover's reference stays in its row (its place in the records file is
// noted); a left-out one is written as null, so the copy restores without a
// cover and the archive still names every cover its records refer to.
class CoverPlan {
public:
    explicit CoverPlan(const CoverAssetStore &store) : m_store(store) {}

    // The kept file's index for a row's reference, or none (left out, or ''
    // which means no cover).
    std::optional<std::uint32_t> decide(const QString &reference)
    {
        if (reference.isEmpty())
            return std::nullopt;
        if (const auto known = m_byReference.find(reference); known != m_byReference.end())
            return known->second;
        std::optional<std::uint32_t> kept;
        QString path;
        bool resolved = true;
        try {
            path = m_store.resolvePath(reference);
        } catch (const VeltraneError &) {
            resolved = false;
        }
        if (!resolved) {
            // Names no file of this library: as good as unreadable.
            ++omissions.unreadable;
        } else if (const auto seen = m_byPath.find(path); seen != m_byPath.end()) {
            kept = seen->second;
        } else {
            kept = probe(path);
            m_byPath.emplace(path, kept);
        }
        if (kept) {
            covers.emplace_back(reference, path);
            coverFile.push_back(*kept);
            m_files[*kept].manifestBytes += jsonLength(reference) + 96;
        }
        m_byReference.emplace(reference, kept);
        return kept;
    }

    void noteSpan(std::int64_t offset, std::uint32_t length, std::uint32_t file)
    {
        m_spans.push_back(Span{offset, length, file});
    }

    // Once the records are written: keeps the covers, in the order above,
    // that fit beside the records and the manifest within the archive's
    // total; the rest are left out and their references in the records file
    // become null. Returns the records file's new size.
    std::int64_t fit(const QString &recordsFile, std::int64_t recordsBytes)
    {
        const std::size_t files = m_files.size();
        // Growth of the records when files k.. are left out: "null" in place
        // of each of their references' tokens.
        std::vector<std::int64_t> delta(files + 1, 0);
        for (const Span &span : m_spans)
            delta[span.file] += 4 - std::int64_t(span.length);
        std::vector<std::int64_t> prefixBytes(files + 1, 0);
        for (std::size_t i = 0; i < files; ++i)
            prefixBytes[i + 1] = prefixBytes[i] + m_files[i].size + m_files[i].manifestBytes + 200;
        std::size_t keep = files;
        std::int64_t suffixDelta = 0;
        for (;;) {
            const std::int64_t total = prefixBytes[keep] + recordsBytes + suffixDelta + kManifestBase;
            if (total <= BackupLimits::totalBytes || keep == 0)
                break;
            --keep;
            suffixDelta += delta[keep];
        }
        if (keep == files)
            return recordsBytes;
        omissions.overLimit += std::int64_t(files - keep);
        std::vector<std::pair<QString, QString>> kept;
        for (std::size_t i = 0; i < covers.size(); ++i)
            if (coverFile[i] < keep)
                kept.push_back(std::move(covers[i]));
        covers = std::move(kept);
        return rewrite(recordsFile, std::uint32_t(keep));
    }

    BackupCoverOmissions omissions;
    std::vector<std::pair<QString, QString>> covers;

private:
    static constexpr std::int64_t kManifestBase = 64 * 1024;
    struct Span {
        std::int64_t offset;
        std::uint32_t length;
        std::uint32_t file;
    };
    struct File {
        std::int64_t size = 0;
        // What its references and entry add to the manifest, at most.
        std::int64_t manifestBytes = 0;
    };

    static std::int64_t jsonLength(const QString &text)
    {
        std::string out;
        appendJsonString(out, text.toUtf8());
        return std::int64_t(out.size());
    }

    std::optional<std::uint32_t> probe(const QString &path)
    {
        // The entry count: records.json and manifest.json besides the covers.
        if (std::int64_t(m_files.size()) >= BackupLimits::maxEntries - 2) {
            ++omissions.overLimit;
            return std::nullopt;
        }
        const CoverProbe result = probeCoverFile(path);
        if (result.verdict != CoverVerdict::kept) {
            countOmission(omissions, result.verdict);
            return std::nullopt;
        }
        m_files.push_back(File{result.size, 0});
        return std::uint32_t(m_files.size() - 1);
    }

    // Copies the records file with the references of files from `keep` on
    // replaced by null, then moves the copy into its place.
    std::int64_t rewrite(const QString &recordsFile, std::uint32_t keep)
    {
        const QString trimmed = recordsFile + QStringLiteral(".trimmed");
        QFile in(recordsFile);
        QFile out(trimmed);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileSystemError(QStringLiteral("Could not write the records file."));
        std::int64_t at = 0;
        const auto copyUpTo = [&](std::int64_t end) {
            while (at < end) {
                const QByteArray chunk = in.read(std::min<std::int64_t>(end - at, 1 << 20));
                if (chunk.isEmpty() || out.write(chunk) != chunk.size())
                    throw FileSystemError(QStringLiteral("Could not write the records file."));
                at += chunk.size();
            }
        };
        for (const Span &span : m_spans) {
            if (span.file < keep)
                continue;
            copyUpTo(span.offset);
            if (!in.skip(span.length) || out.write("null", 4) != 4)
                throw FileSystemError(QStringLiteral("Could not write the records file."));
            at += span.length;
        }
        copyUpTo(in.size());
        const std::int64_t size = out.size();
        if (!out.flush())
            throw FileSystemError(QStringLiteral("Could not write the records file."));
        out.close();
        in.close();
        if (size > BackupLimits::entryBytes)
            throw BackupTooLarge(size);
        if (::rename(QFile::encodeName(trimmed).constData(), QFile::encodeName(recordsFile).constData()) != 0)
            throw FileSystemError(QStringLiteral("Could not write the records file."));
        return size;
    }

    const CoverAssetStore &m_store;
    std::unordered_map<QString, std::optional<std::uint32_t>> m_byReference;
    std::unordered_map<QString, std::optional<std::uint32_t>> m_byPath;
    std::vector<File> m_files;
    // Index into m_files for each entry of `covers`.
    std::vector<std::uint32_t> coverFile;
    std::vector<Span> m_spans;
};

// ±Infinity has no JSON spelling of its own: a number past a double's range
// stands for it (the reader takes it back as such), so the value survives a
// restore instead of turning into null.
void appendReal(std::string &out, double v)
{
    if (std::isinf(v))
        out += v > 0 ? "1e999" : "-1e999";
    else
        out += nlohmann::json(v).dump();
}

// Leases go to the interface thread as queued calls like the progress, so
// they are taken before the job ends.
BackupSnapshot capture(Connection &c, const QString &recordsFile, const BackupToken &token,
                       const std::shared_ptr<detail::InterfaceProgress> &channel, const CoverAssetStore &covers)
{
    const auto stopCheck = [&] { channel->check(token); };
    // Measured first, so that a library no archive can hold is told so at
    // once rather than after a long capture.
    if (const std::int64_t measured = estimateRecordsBytes(c); measured > BackupLimits::entryBytes)
        throw BackupTooLarge(measured);
    BackupSnapshot out;
    std::unordered_set<QString> seenReferences;
    CoverPlan plan(covers);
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
                    if (i == coverColumn && s.type(i) == SqlType::text) {
                        const QString reference = s.text(i);
                        const bool isNew = !seenReferences.count(reference);
                        const std::optional<std::uint32_t> kept = plan.decide(reference);
                        if (!kept) {
                            page += "null";
                            continue;
                        }
                        const std::int64_t offset = file.written() + std::int64_t(page.size());
                        appendJsonString(page, reference.toUtf8());
                        plan.noteSpan(offset, std::uint32_t(file.written() + std::int64_t(page.size()) - offset),
                                      *kept);
                        if (isNew) {
                            seenReferences.insert(reference);
                            QMetaObject::invokeMethod(
                                channel->receiver, [covers, reference] { covers.retainForSession(reference); },
                                Qt::QueuedConnection);
                        }
                        continue;
                    }
                    switch (s.type(i)) {
                    case SqlType::null: page += "null"; break;
                    case SqlType::integer: page += std::to_string(s.int64(i)); break;
                    // Typed by storage class: a REAL that holds 4 stays 4.0.
                    case SqlType::real: appendReal(page, s.real(i)); break;
                    case SqlType::text: appendJsonString(page, s.text(i).toUtf8()); break;
                    case SqlType::blob: appendJsonString(page, QString::fromUtf8(s.blob(i)).toUtf8()); break;
                    }
                }
                page += '}';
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
    const std::int64_t written = file.written();
    file.close();
    if (file.over())
        throw BackupTooLarge(written);
    plan.fit(recordsFile, written);
    out.covers = std::move(plan.covers);
    out.omissions = plan.omissions;
    return out;
}

} // namespace

std::int64_t estimateRecordsBytes(Connection &c)
{
    // Every piece capture() writes but the values: braces, names, commas.
    std::int64_t total = std::int64_t(std::string_view(R"({"version":1,"tables":{)").size()) + 2;
    bool firstTable = true;
    for (const QString &table : backupTables()) {
        const std::string name = table.toStdString();
        const std::string quoted = '"' + name + '"';
        total += (firstTable ? 0 : 1) + std::int64_t(name.size()) + 2 + 2 + 1;
        firstTable = false;
        std::vector<std::string> columns;
        {
            Statement info = c.query("PRAGMA table_info(" + quoted + ")");
            const int column = info.requireColumn("name");
            while (info.step())
                columns.push_back(info.utf8(column));
        }
        if (columns.empty())
            continue;
        std::int64_t perRow = 2 + std::int64_t(columns.size()) - 1;
        std::string sum;
        for (const std::string &column : columns) {
            std::string key;
            appendJsonString(key, QByteArray::fromStdString(column));
            perRow += std::int64_t(key.size()) + 1;
            if (!sum.empty())
                sum += '+';
            // A cover reference may be written as null (a cover left out):
            // counted as such, so the measure never passes what is written.
            if (table == QLatin1String("books") && column == "local_cover_path") {
                sum += '4';
                continue;
            }
            const std::string col = '"' + column + '"';
            sum += "CASE typeof(" + col + ") WHEN 'null' THEN 4 WHEN 'text' THEN length(CAST(json_quote(" + col
                + ") AS BLOB)) WHEN 'blob' THEN length(" + col + ")+2 ELSE length(" + col + ") END";
        }
        Statement q = c.query("SELECT count(*), coalesce(sum(" + sum + "),0) FROM " + quoted);
        if (q.step()) {
            const std::int64_t rows = q.int64(0);
            total += rows * perRow + q.int64(1) + std::max<std::int64_t>(rows - 1, 0);
        }
    }
    return total;
}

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
