#pragma once

// The full-backup archive: the writer that turns a records file and cover
// files into the zip, the reader that checks an archive completely before
// anything trusts it, and the file hash. All three run on a worker thread
// (BackupWorker) and touch no database and no settings.

#include "data/backup/backup_progress.h"
#include "util/errors.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane {

struct BackupLimits {
    static constexpr std::int64_t coverBytes = 20 * 1024 * 1024;
    static constexpr std::int64_t entryBytes = 64 * 1024 * 1024;
    static constexpr std::int64_t totalBytes = 256 * 1024 * 1024;
    static constexpr std::int64_t archiveBytes = 256 * 1024 * 1024;
    static constexpr std::int64_t maxEntries = 10000;
    // Deeper JSON is refused: the manifest is written again into a recovery
    // record, and nothing of ours nests beyond three levels.
    static constexpr int jsonDepth = 64;
};

// A library whose catalogue (records.json) passes the format's 64 MiB: no
// single archive can hold it. A format error as the limit's failure is, of a
// kind of its own so that screens can say what happened instead of calling
// a file damaged; the message is that sentence.
class BackupTooLarge : public FormatError {
public:
    explicit BackupTooLarge(std::int64_t recordsBytes);
    std::int64_t recordsBytes() const { return m_recordsBytes; }

private:
    std::int64_t m_recordsBytes;
};

// Which cover pictures go into a full backup. A cover that cannot go in
// (missing, unreadable, too large, not a picture of a supported format, or
// beyond what one archive holds) is left out rather than failing the backup:
// the catalogue always goes in, and that copy restores without a cover.
// Cover pictures left out of one archive, by reason. Counted per distinct
// file (a reference that names no file of the library counts once).
struct BackupCoverOmissions {
    std::int64_t missing = 0;
    std::int64_t unreadable = 0;
    std::int64_t notPicture = 0;
    std::int64_t tooLarge = 0;
    // Past the entry count or byte total one archive holds.
    std::int64_t overLimit = 0;

    std::int64_t total() const { return missing + unreadable + notPicture + tooLarge + overLimit; }
    // One plain sentence for people; empty when nothing was left out.
    // `backup` names the archive ("this backup" unless given).
    QString sentence(const QString &backup = {}) const;
    bool operator==(const BackupCoverOmissions &) const = default;
};

enum class CoverVerdict { kept, missing, unreadable, notPicture, tooLarge };

struct CoverProbe {
    CoverVerdict verdict = CoverVerdict::missing;
    std::int64_t size = 0;
};

// Looks at a cover file without decoding it: a regular file within the
// archive's picture limit whose first bytes are the signature of a picture
// format known here, whatever its name says.
CoverProbe probeCoverFile(const QString &path);

// The extension a cover's asset entry gets from the first bytes of its
// content: the file's own lower-case extension when it names the content's
// format, else that format's usual one; empty when the bytes are no picture
// format known here.
QString coverEntryExtension(const QString &fileExtension, const unsigned char *head, std::int64_t n);

void countOmission(BackupCoverOmissions &omissions, CoverVerdict verdict);

// The 12 tables of a backup, in archive order.
const std::vector<QString> &backupTables();

using BackupCheck = std::function<void()>;

struct BackupSourceScope {
    QString id;
    QString kind;
    std::optional<QString> apiBase;
    std::optional<qint64> userId;
};

struct BackupExportRequest {
    QString path;
    QString recordsPath;
    std::vector<std::pair<QString, std::int64_t>> counts;
    // Stored cover reference -> file, in order of first appearance.
    std::vector<std::pair<QString, QString>> covers;
    BackupSourceScope scope;
    int schema = 0;
};

// One table of records.json, kept compact: a row is a run of cells, a key is
// an index into the table's key names, text lives in one arena. Millions of
// rows then cost a few bytes each instead of a JSON tree.
struct BackupCell {
    enum Kind : std::uint8_t { null, integer, real, text };
    std::uint32_t key = 0;
    Kind kind = null;
    union {
        std::int64_t i;
        double d;
        struct {
            std::uint32_t offset;
            std::uint32_t length;
        } s;
    };
    BackupCell() : i(0) {}
};

struct BackupTable {
    QString name;
    std::vector<std::string> keys;
    std::vector<std::uint32_t> rowEnds; // cells of row r: [rowEnds[r-1], rowEnds[r])
    std::vector<BackupCell> cells;
    std::string text;
    // A row held an object or array value, or one key twice: such a row
    // cannot be restored.
    bool unrestorable = false;

    std::size_t rowCount() const { return rowEnds.size(); }
    std::pair<std::size_t, std::size_t> rowCells(std::size_t row) const
    {
        return {row == 0 ? 0 : rowEnds[row - 1], rowEnds[row]};
    }
    std::string_view textOf(const BackupCell &c) const { return std::string_view(text).substr(c.s.offset, c.s.length); }
    // The cell of `key` in the row, or nullptr.
    const BackupCell *find(std::size_t row, std::string_view key) const;
};

struct BackupEntry {
    QString name;
    std::int64_t size = 0;
    QString sha256;
    QByteArray bytes; // empty unless the caller asked for entry bytes
};

class BackupInspection {
public:
    // The manifest as it stands in the archive (checked JSON, an object).
    QByteArray manifest;
    std::vector<std::pair<QString, std::int64_t>> manifestCounts;
    std::vector<std::pair<QString, QString>> coverReferences;
    std::vector<BackupTable> tables;
    std::vector<BackupEntry> entries;

    const BackupTable *table(const QString &name) const;
    const BackupEntry *entry(const QString &name) const;
    std::optional<QString> coverEntryFor(const QString &reference) const;

    std::int64_t bookCount() const;
    std::int64_t movementCount() const;
    std::int64_t assetCount() const;
};

// The archive writer. Leaves the output behind on failure (the caller
// removes it).
void writeBackupArchive(const BackupExportRequest &request, const BackupProgressCallback &progress,
                        const BackupCheck &check);

// The archive reader: every check in order, the first failure wins.
// `keepBytes` keeps every entry's bytes (a restore needs them); a check
// alone keeps only what it parses.
BackupInspection inspectBackupArchive(const QString &path, int maxSchema, std::int64_t budget,
                                      const BackupProgressCallback &progress, const BackupCheck &check,
                                      bool keepBytes);

// Lower-case hex SHA-256 of a file, reporting "Checking file checksum".
QString hashBackupFile(const QString &path, const BackupProgressCallback &progress, const BackupCheck &check);

} // namespace veltrane
