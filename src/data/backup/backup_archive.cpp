/*
 * Writes, inspects and hashes the backup file, a zip of cover pictures, a records file and a
 * manifest that lists the size and SHA-256 of the other entries. Writing hashes the sources first,
 * checks the limits, builds the manifest and then reads the sources again into the zip. Inspection
 * goes the other way: declared sizes, names, contents, manifest, sums and at last the records,
 * each step relying on the ones before. Both sides share the same limits and entry names, so a
 * change to one must be matched in the other.
 */
#include "data/backup/backup_archive.h"

#include "data/backup/backup_hash.h"
#include "data/backup/backup_json.h"
#include "data/backup/backup_zip.h"
#include "platform/backup_fs.h"
#include "util/errors.h"
#include "util/text_format.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace veltrane {

namespace {

constexpr std::int64_t kChunk = 64 * 1024;
// Inspection reports within an entry once this many more bytes were inflated, and again at the end
// of each entry, so small entries still move the progress.
constexpr std::int64_t kProgressStep = 256 * 1024;
// The first bytes of a cover that tell its picture format.
constexpr std::int64_t kCoverHead = 16;

const QString &tooLargeText()
{
    static const QString t = QStringLiteral("Backup exceeds supported size.");
    return t;
}

[[noreturn]] void fail(const char *text) { throw FormatError(QString::fromUtf8(text)); }

void report(const BackupProgressCallback &progress, const QString &phase, std::int64_t entriesDone,
            std::int64_t entriesTotal, std::int64_t bytesDone, std::int64_t bytesTotal)
{
    if (progress)
        progress(BackupProgress{phase, entriesDone, entriesTotal, bytesDone, bytesTotal});
}

// The lower-case extension of a path's file name, dot included; empty
// without one (a leading dot starts a name, not an extension).
QString lowerExtension(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.mid(dot).toLower() : QString();
}

struct Source {
    QString name;
    QString path; // empty for the manifest
    std::int64_t size = 0;
    QString sha256;
};

// Streams at most `limit` + 1 bytes of an outside file to `chunk`; the
// number read tells the caller whether the file passed its limit.
std::int64_t streamBounded(InputFile &file, std::int64_t limit, const BackupCheck &check,
                           const std::function<void(const char *, std::int64_t)> &chunk)
{
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::int64_t total = 0;
    while (total <= limit) {
        // The extra byte tells a full file from an oversized one. With a limit of 100, a file of
        // 100 bytes yields 100 and then an empty read, while one of 150 yields 101 and ends the
        // loop, so callers test for a result above the limit and an endless file still stops.
        const std::int64_t want = std::min<std::int64_t>(kChunk, limit + 1 - total);
        const std::int64_t n = file.read(buffer.get(), want);
        if (n == 0)
            break;
        total += n;
        chunk(buffer.get(), n);
        check();
    }
    return total;
}

std::string archiveJsonText(const QString &s) { return s.toStdString(); }

// Accepts the manifest, the records file and assets named by 64 lower-case hex digits with a short
// extension. Empty names, doubled slashes and parent steps fail in the segment loop; a lone "."
// segment passes it but fails the closing pattern. The writer's asset names must fit this pattern,
// or its own archives would be refused.
bool isSafeName(const QString &name)
{
    if (name.contains(u'\\') || name.contains(u':') || name.startsWith(u'/'))
        return false;
    for (const QString &segment : name.split(u'/'))
        if (segment.isEmpty() || segment == QLatin1String(".."))
            return false;
    if (name == QLatin1String("manifest.json") || name == QLatin1String("records.json"))
        return true;
    static const QRegularExpression asset(QRegularExpression::anchoredPattern(
        QStringLiteral("assets/[a-f0-9]{64}\\.[a-z0-9]{1,8}")));
    return asset.match(name).hasMatch();
}

// Returns false when the sum does not fit; `sum` then holds the wrapped value, so a caller must
// remember the failure and not trust the total.
bool addChecked(std::uint64_t &sum, std::uint64_t value)
{
    return !__builtin_add_overflow(sum, value, &sum);
}

bool hasBytesAt(const unsigned char *head, std::int64_t n, const char *signature, std::size_t length,
                std::size_t at = 0)
{
    // The length is tested before the bytes are compared, so a short file simply does not match.
    // `n` must not be negative, as the cast would make it huge. The signature's length is passed
    // in because some signatures contain zero bytes.
    return std::size_t(n) >= at + length && std::memcmp(head + at, signature, length) == 0;
}

// The picture formats a cover may have, told by their first bytes: the
// extensions that name each (the first is the one an entry gets when the
// file's own names another format or none).
struct PictureFormat {
    std::vector<const char *> extensions;
    bool (*matches)(const unsigned char *head, std::int64_t n);
};

// In this container family the first four bytes are a box size, so the mark starts at offset 4 and
// the main brand follows at offset 8.
bool isIsoMedia(const unsigned char *head, std::int64_t n) { return hasBytesAt(head, n, "ftyp", 4, 4); }

bool hasBrand(const unsigned char *head, std::int64_t n, std::initializer_list<const char *> brands)
{
    // Looks at the main brand alone, bytes 8 to 11, which the 16 bytes kept of a cover include;
    // the list of compatible brands further on is not consulted.
    for (const char *brand : brands)
        if (hasBytesAt(head, n, brand, 4, 8))
            return true;
    return false;
}

const std::vector<PictureFormat> &pictureFormats()
{
    // The first match wins, so order matters: the AVIF and HEIC rows must stand before the general
    // container row, which would match their files too. "RIFF" alone also starts sound and video
    // files, hence the second test at offset 8.
    static const std::vector<PictureFormat> formats = {
        {{".jpg", ".jpeg", ".jpe"}, [](const unsigned char *h, std::int64_t n) { return hasBytesAt(h, n, "\xFF\xD8\xFF", 3); }},
        {{".png"}, [](const unsigned char *h, std::int64_t n) { return hasBytesAt(h, n, "\x89PNG\r\n\x1A\n", 8); }},
        {{".gif"},
         [](const unsigned char *h, std::int64_t n) { return hasBytesAt(h, n, "GIF87a", 6) || hasBytesAt(h, n, "GIF89a", 6); }},
        {{".webp"},
         [](const unsigned char *h, std::int64_t n) { return hasBytesAt(h, n, "RIFF", 4) && hasBytesAt(h, n, "WEBP", 4, 8); }},
        {{".avif"},
         [](const unsigned char *h, std::int64_t n) { return isIsoMedia(h, n) && hasBrand(h, n, {"avif", "avis"}); }},
        {{".heic", ".heif"},
         [](const unsigned char *h, std::int64_t n) {
             return isIsoMedia(h, n) && hasBrand(h, n, {"heic", "heix", "hevc", "hevx", "heim", "heis"});
         }},
        // Other brands of the same container (mif1, msf1, ...): a still or a
        // sequence of some coding; ".heif" names the family.
        {{".heif", ".heic", ".avif"}, [](const unsigned char *h, std::int64_t n) { return isIsoMedia(h, n); }},
        {{".bmp"}, [](const unsigned char *h, std::int64_t n) { return hasBytesAt(h, n, "BM", 2); }},
        {{".tif", ".tiff"},
         [](const unsigned char *h, std::int64_t n) {
             return hasBytesAt(h, n, "II*\0", 4) || hasBytesAt(h, n, "MM\0*", 4);
         }},
    };
    return formats;
}

} // namespace

// Returns the file's own extension when it suits the content, else the usual one, and nothing for
// an unknown format. A JPEG called ".jpeg" keeps that, while one called ".png" gets ".jpg". The
// extension must arrive in lower case with its dot, as the comparison is exact.
QString coverEntryExtension(const QString &fileExtension, const unsigned char *head, std::int64_t n)
{
    for (const PictureFormat &format : pictureFormats()) {
        if (!format.matches(head, n))
            continue;
        for (const char *extension : format.extensions)
            if (fileExtension == QLatin1String(extension))
                return fileExtension;
        return QLatin1String(format.extensions.front());
    }
    return {};
}

namespace {

QString tooLargeSentence(std::int64_t bytes)
{
    // Whole MB, rounded up: a catalogue just past the limit never reads as
    // the limit itself.
    constexpr std::int64_t mib = 1024 * 1024;
    // Adding one byte less than a whole MB before dividing rounds up: 10485760 bytes give 10, and
    // 10485761 give 11.
    const std::int64_t n = (bytes + mib - 1) / mib;
    return QStringLiteral("This library is too large for one backup file: its catalogue is %1 MB, and a backup "
                          "holds at most %2 MB.")
        .arg(n)
        .arg(BackupLimits::entryBytes / mib);
}

} // namespace

BackupTooLarge::BackupTooLarge(std::int64_t recordsBytes)
    : FormatError(tooLargeSentence(recordsBytes)), m_recordsBytes(recordsBytes)
{
}

// An empty result means that nothing was left out. Otherwise the causes with a count above zero
// are joined in brackets, and verb and pronoun follow the total: with 2 missing and 1 too large,
// the brackets hold two parts and the sentence speaks of three pictures in the plural.
QString BackupCoverOmissions::sentence(const QString &backup) const
{
    const std::int64_t n = total();
    if (n == 0)
        return {};
    QStringList parts;
    const auto add = [&parts](std::int64_t k, const QString &what) {
        if (k > 0)
            parts << count(k) + QLatin1Char(' ') + what;
    };
    add(missing, QStringLiteral("missing"));
    add(unreadable, QStringLiteral("unreadable"));
    add(notPicture, QStringLiteral("not a picture of a supported format"));
    add(tooLarge, QStringLiteral("over the 20 MB picture limit"));
    add(overLimit, QStringLiteral("more than one backup file can hold"));
    return plural(n, QStringLiteral("cover picture")) + (n == 1 ? QStringLiteral(" was") : QStringLiteral(" were"))
        + QStringLiteral(" left out of ") + (backup.isEmpty() ? QStringLiteral("this backup") : backup)
        + QStringLiteral(" (") + parts.join(QStringLiteral(", "))
        + QStringLiteral("); copies that use ") + (n == 1 ? QStringLiteral("it") : QStringLiteral("them"))
        + QStringLiteral(" restore without a cover.");
}

void countOmission(BackupCoverOmissions &omissions, CoverVerdict verdict)
{
    // A kept cover changes no counter. None of these cases touches overLimit, so whoever drops a
    // picture for lack of room in the archive has to count it separately.
    switch (verdict) {
    case CoverVerdict::missing: ++omissions.missing; break;
    case CoverVerdict::unreadable: ++omissions.unreadable; break;
    case CoverVerdict::notPicture: ++omissions.notPicture; break;
    case CoverVerdict::tooLarge: ++omissions.tooLarge; break;
    case CoverVerdict::kept: break;
    }
}

// Judges a cover by opening it once and testing the open file, so that type, size and first bytes
// all belong to the same file even if the path is replaced meanwhile. The verdict holds for this
// moment only; writeBackupArchive reads the file again and repeats its own limit check.
CoverProbe probeCoverFile(const QString &path)
{
    // Non-blocking, so that a pipe planted under a cover's name cannot stall
    // the backup at its opening.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A missing file or folder counts as missing, while any other cause, such as denied
    // permission, counts as unreadable. errno is read straight away, before another call can
    // change it.
    if (fd < 0)
        return {errno == ENOENT || errno == ENOTDIR ? CoverVerdict::missing : CoverVerdict::unreadable, 0};
    // Closes the descriptor on each of the returns below.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } const close{fd};
    struct stat st {};
    // Folders, pipes and devices can be opened too but are not regular files, so they end here as
    // unreadable.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {CoverVerdict::unreadable, 0};
    const std::int64_t size = std::int64_t(st.st_size);
    if (size > BackupLimits::coverBytes)
        return {CoverVerdict::tooLarge, size};
    unsigned char head[kCoverHead];
    // An empty or very short file gives a small `n`; the signature tests allow for that, and it
    // ends as not being a picture.
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0)
        return {CoverVerdict::unreadable, size};
    // Whatever its name says: the content decides, and names the entry.
    if (coverEntryExtension(lowerExtension(path), head, n).isEmpty())
        return {CoverVerdict::notPicture, size};
    return {CoverVerdict::kept, size};
}

const std::vector<QString> &backupTables()
{
    static const std::vector<QString> tables = {
        QStringLiteral("books"),          QStringLiteral("book_local_state"),   QStringLiteral("sync_outbox"),
        QStringLiteral("server_book_shadows"), QStringLiteral("sync_conflicts"), QStringLiteral("scope_sync_state"),
        QStringLiteral("import_provenance"), QStringLiteral("book_movements"),  QStringLiteral("movement_shadows"),
        QStringLiteral("notification_inbox"), QStringLiteral("book_extensions"), QStringLiteral("import_jobs"),
    };
    return tables;
}

// Searches the cells of one row, a half-open range in the shared cell list. A null pointer means
// the row lacks the key, which differs from a cell whose kind is null. The pointer leads into this
// table and holds only while its cells stay unchanged.
const BackupCell *BackupTable::find(std::size_t row, std::string_view key) const
{
    const auto [begin, end] = rowCells(row);
    for (std::size_t i = begin; i < end; ++i)
        if (keys[cells[i].key] == key)
            return &cells[i];
    return nullptr;
}

// The pointer leads into this inspection's own list, so it must not outlive the inspection or a
// change to that list.
const BackupTable *BackupInspection::table(const QString &name) const
{
    for (const BackupTable &t : tables)
        if (t.name == name)
            return &t;
    return nullptr;
}

const BackupEntry *BackupInspection::entry(const QString &name) const
{
    for (const BackupEntry &e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

std::optional<QString> BackupInspection::coverEntryFor(const QString &reference) const
{
    for (const auto &[ref, name] : coverReferences)
        if (ref == reference)
            return name;
    return std::nullopt;
}

// Zero stands for a missing table as well as an empty one; after a successful inspection it can
// only be an empty one, since an archive without this table is refused.
std::int64_t BackupInspection::bookCount() const
{
    const BackupTable *t = table(QStringLiteral("books"));
    return t ? std::int64_t(t->rowCount()) : 0;
}

std::int64_t BackupInspection::movementCount() const
{
    const BackupTable *t = table(QStringLiteral("book_movements"));
    return t ? std::int64_t(t->rowCount()) : 0;
}

std::int64_t BackupInspection::assetCount() const
{
    std::int64_t n = 0;
    for (const BackupEntry &e : entries)
        n += e.name.startsWith(QLatin1String("assets/")) ? 1 : 0;
    return n;
}

// Each source is read twice: once to hash and measure it, once to pack it. The zip writer is not
// created until all size limits have been tested. The result of `check` is not used, so it can
// stop the work only by throwing, and zip.finish() is then not reached.
void writeBackupArchive(const BackupExportRequest &request, const BackupProgressCallback &progress,
                        const BackupCheck &check)
{
    // 1. Cover files: one entry per distinct content and extension.
    std::vector<Source> sources;
    // Two levels of sharing: a path used by several references is hashed once, and different paths
    // with equal content and extension share one entry through assetNames.
    std::unordered_map<QString, QString> assetOfPath;
    std::unordered_set<QString> assetNames;
    std::vector<std::pair<QString, QString>> coverReferences;
    // Gives progress its total. Three references to two paths count up to 2 of 2, because a
    // repeated path skips the report.
    std::unordered_set<QString> distinctPaths;
    for (const auto &cover : request.covers)
        distinctPaths.insert(cover.second);
    std::int64_t handled = 0;
    for (const auto &[reference, path] : request.covers) {
        check();
        if (auto known = assetOfPath.find(path); known != assetOfPath.end()) {
            coverReferences.emplace_back(reference, known->second);
            continue;
        }
        const QString missing = QStringLiteral("Backup is incomplete: a referenced cover is missing.");
        // Built inside the try so that only a failure to open becomes the "incomplete" error; a
        // failure while reading passes through unchanged.
        std::optional<InputFile> file;
        try {
            file.emplace(path, missing, missing);
        } catch (const PathNotFoundError &) {
            throw StateError(missing);
        } catch (const FileSystemError &) {
            throw StateError(missing);
        }
        Sha256Stream sha;
        unsigned char head[kCoverHead];
        std::int64_t headBytes = 0;
        const std::int64_t size =
            streamBounded(*file, BackupLimits::coverBytes, check, [&](const char *p, std::int64_t n) {
                sha.add(p, std::size_t(n));
                // A read may bring fewer bytes than the head needs, so it is gathered across
                // chunks: pieces of 10 and 100 bytes add 10 and then 6, and later ones add
                // nothing.
                const std::int64_t take = std::min<std::int64_t>(n, kCoverHead - headBytes);
                if (take > 0) {
                    std::memcpy(head + headBytes, p, std::size_t(take));
                    headBytes += take;
                }
            });
        if (size > BackupLimits::coverBytes)
            throw FormatError(QStringLiteral("A cover exceeds the backup image size limit."));
        // Named by the format of its content; a file that is no picture
        // known here (it changed since the snapshot looked) keeps its own
        // extension, and the archive's inspection judges the name.
        QString extension = coverEntryExtension(lowerExtension(path), head, headBytes);
        if (extension.isEmpty())
            extension = lowerExtension(path);
        const QString name = QStringLiteral("assets/") + sha.hex() + extension;
        assetOfPath.emplace(path, name);
        coverReferences.emplace_back(reference, name);
        // A second path with the same content still gets its reference above but no second entry,
        // which inspection would refuse as a duplicate. The digest is cut from the name: "assets/"
        // takes 7 characters and the next 64 are the hex sum.
        if (assetNames.insert(name).second)
            sources.push_back(Source{name, path, size, name.mid(7, 64)});
        ++handled;
        report(progress, QStringLiteral("Reading cover assets"), handled, std::int64_t(distinctPaths.size()), 0, 0);
    }

    // 2. The records file.
    {
        InputFile file(request.recordsPath, QStringLiteral("The records file is missing."),
                       QStringLiteral("The records file is not a regular file."));
        Sha256Stream sha;
        const std::int64_t size = streamBounded(file, BackupLimits::entryBytes, check,
                                                [&](const char *p, std::int64_t n) { sha.add(p, std::size_t(n)); });
        if (size > BackupLimits::entryBytes)
            throw FormatError(tooLargeText());
        sources.push_back(Source{QStringLiteral("records.json"), request.recordsPath, size, sha.hex()});
    }

    // 3. Sizes.
    std::int64_t total = 0;
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const Source &s : sources) {
        // Testing the total at every step also keeps the sum from overflowing, as it starts each
        // round within the limit and grows by one source already held to its own limit.
        total += s.size;
        if (s.size > BackupLimits::entryBytes || total > BackupLimits::totalBytes)
            throw FormatError(tooLargeText());
        entries[archiveJsonText(s.name)] = {{"bytes", s.size}, {"sha256", archiveJsonText(s.sha256)}};
    }

    // 4. The manifest.
    nlohmann::ordered_json manifest;
    manifest["format"] = "vlt-backup";
    manifest["version"] = 1;
    manifest["schemaVersion"] = request.schema;
    manifest["createdAt"] =
        QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    nlohmann::ordered_json scope;
    scope["id"] = archiveJsonText(request.scope.id);
    scope["kind"] = archiveJsonText(request.scope.kind);
    // Without a server address or user the key is still written, with an explicit null.
    scope["apiBase"] = request.scope.apiBase ? nlohmann::ordered_json(archiveJsonText(*request.scope.apiBase)) : nullptr;
    scope["userId"] = request.scope.userId ? nlohmann::ordered_json(*request.scope.userId) : nullptr;
    manifest["sourceScope"] = std::move(scope);
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    for (const auto &[table, n] : request.counts)
        counts[archiveJsonText(table)] = n;
    manifest["counts"] = std::move(counts);
    nlohmann::ordered_json references = nlohmann::ordered_json::object();
    for (const auto &[reference, name] : coverReferences)
        references[archiveJsonText(reference)] = archiveJsonText(name);
    manifest["coverReferences"] = std::move(references);
    manifest["entries"] = std::move(entries);
    manifest["credentialsIncluded"] = false;
    // Writes compact text; bytes that are not UTF-8 raise an error instead of being replaced
    // silently.
    const std::string manifestText = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    const std::int64_t manifestSize = std::int64_t(manifestText.size());
    // The manifest does not list itself, but inspection counts it toward the total like any other
    // entry, so it is measured here too.
    if (manifestSize > BackupLimits::entryBytes || total + manifestSize > BackupLimits::totalBytes)
        throw FormatError(tooLargeText());
    total += manifestSize;

    // 5. The zip.
    const QString phase = QStringLiteral("Encoding archive");
    const std::int64_t entryTotal = std::int64_t(sources.size()) + 1;
    report(progress, phase, 0, entryTotal, 0, total);
    ZipWriter zip(request.path);
    std::int64_t finished = 0;
    std::int64_t done = 0;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (const Source &s : sources) {
        check();
        // Opened anew for its entry and closed at the end of the round, so a backup with many
        // covers holds one source open at a time.
        InputFile file(s.path, QStringLiteral("Backup is incomplete: a referenced cover is missing."),
                       QStringLiteral("Backup is incomplete: a referenced cover is missing."));
        zip.beginEntry(s.name.toUtf8());
        std::int64_t read = 0;
        std::int64_t reported = 0;
        // At most one byte past the size hashed above: a file that changed
        // meanwhile then fails the archive's own inspection.
        while (read <= s.size) {
            // For a hashed size of 100, an unchanged file gives 100 bytes and then an empty read.
            // A grown one gives 101 and leaves the loop, and a shrunken one ends early; either way
            // the packed size differs from the one in the manifest.
            const std::int64_t n = file.read(buffer.get(), std::min<std::int64_t>(kChunk, s.size + 1 - read));
            if (n == 0)
                break;
            zip.write(buffer.get(), std::size_t(n));
            read += n;
            check();
            if (done + read > reported) {
                reported = done + read;
                // Capped, because the extra byte of a grown file could carry the count past the
                // announced total.
                report(progress, phase, finished, entryTotal, std::min(reported, total), total);
            }
        }
        zip.endEntry();
        done += read;
        ++finished;
        report(progress, phase, finished, entryTotal, std::min(done, total), total);
    }
    // Packed last; inspection finds it by name, so its place in the archive does not matter.
    zip.beginEntry(QByteArrayLiteral("manifest.json"));
    zip.write(manifestText.data(), manifestText.size());
    zip.endEntry();
    check();
    ++finished;
    done += manifestSize;
    report(progress, phase, finished, entryTotal, std::min(done, total), total);
    zip.finish();
}

// Returns a result only when every check has passed; the first failure throws. Declared sizes are
// judged before anything is inflated, and the records are parsed only after their sum matched.
// With `keepBytes` each entry's content stays in the result; without it only the manifest and the
// records are held in memory, the rest being hashed as it streams by.
BackupInspection inspectBackupArchive(const QString &path, int maxSchema, std::int64_t budget,
                                      const BackupProgressCallback &progress, const BackupCheck &check,
                                      bool keepBytes)
{
    // 1. The file: opened once, a regular file, within its size.
    InputFile file(path, QStringLiteral("The backup archive could not be found."),
                   QStringLiteral("The backup archive is not a regular file."));
    if (file.statusSize() > BackupLimits::archiveBytes)
        fail("Backup archive is too large.");
    // The reader takes over the file already opened and measured, so replacing the path meanwhile
    // does not change what is inspected.
    ZipReader zip(file.release());

    // 2. The directory.
    const std::int64_t count = zip.count();
    if (count < 1 || count > BackupLimits::maxEntries)
        fail("Invalid backup entry count.");
    // Memory is set aside only after the entry count was held to its limit.
    std::vector<ZipEntryInfo> infos;
    infos.reserve(std::size_t(count));
    std::uint64_t declared = 0;
    bool wrapped = false;
    for (std::int64_t i = 0; i < count; ++i) {
        infos.push_back(zip.entry(i));
        // A wrapped sum could look small: two entries declaring 2^63 bytes each add up to 0 and
        // would fit any budget, so the wrap is remembered separately.
        if (!addChecked(declared, infos.back().size))
            wrapped = true;
    }
    // 3. The caller's budget, before anything is inflated.
    if (wrapped || declared > std::uint64_t(std::max<std::int64_t>(budget, 0)))
        throw BackupExpansionLimit(QStringLiteral("Backup expansion budget exceeded."));

    // 4.
    const QString phase = QStringLiteral("Inspecting archive");
    report(progress, phase, 0, count, 0, std::int64_t(declared));

    // 5. Every entry.
    BackupInspection out;
    out.entries.reserve(std::size_t(count));
    std::unordered_set<QString> seen;
    std::uint64_t running = 0;
    std::int64_t bytesDone = 0;
    std::int64_t lastReport = 0;
    QByteArray manifestBytes;
    QByteArray recordsBytes;
    for (std::int64_t i = 0; i < count; ++i) {
        check();
        const ZipEntryInfo &info = infos[std::size_t(i)];
        const QString name = QString::fromUtf8(info.name);
        // Bytes that are not valid UTF-8 turn into replacement characters and no longer match when
        // encoded again, so such names are refused and two different raw names cannot become one.
        if (name.toUtf8() != info.name || !isSafeName(name))
            fail("Unsafe or unsupported backup path.");
        // The upper 16 bits hold the Unix file mode, whose top four bits give the type. A link
        // with mode 0xA1FF leaves 0xA000 after masking, while a regular file leaves 0x8000.
        const bool link = ((info.externalAttributes >> 16) & 0xF000u) == 0xA000u;
        if (!seen.insert(name).second || link || info.encrypted)
            fail("Duplicate, linked or encrypted backup entry.");
        // Method 0 is stored and 8 is deflate; others are refused. The test must precede the
        // reservation below, which takes the declared size at its word.
        if (info.size > std::uint64_t(BackupLimits::entryBytes) || !addChecked(running, info.size)
            || running > std::uint64_t(BackupLimits::totalBytes) || (info.method != 0 && info.method != 8))
            fail("Backup expansion limit exceeded.");

        const bool isManifest = name == QLatin1String("manifest.json");
        const bool isRecords = name == QLatin1String("records.json");
        const bool keep = keepBytes || isManifest || isRecords;
        QByteArray bytes;
        if (keep)
            bytes.reserve(qsizetype(info.size));
        Sha256Stream sha;
        // Hashes while inflating, so each entry is read once and the manifest can be compared
        // later, whatever its position in the archive.
        zip.read(i, info, [&](const char *data, std::size_t n) {
            sha.add(data, n);
            if (keep)
                bytes.append(data, qsizetype(n));
            bytesDone += std::int64_t(n);
            check();
            if (bytesDone - lastReport >= kProgressStep) {
                lastReport = bytesDone;
                report(progress, phase, i, count, bytesDone, std::int64_t(declared));
            }
        });
        if (isManifest)
            manifestBytes = bytes;
        if (isRecords)
            recordsBytes = bytes;
        out.entries.push_back(BackupEntry{name, std::int64_t(info.size), sha.hex(), keepBytes ? bytes : QByteArray()});
        report(progress, phase, i + 1, count, bytesDone, std::int64_t(declared));
    }

    // 6. The manifest.
    std::unordered_map<std::string, std::size_t> entryIndex;
    for (std::size_t i = 0; i < out.entries.size(); ++i)
        entryIndex.emplace(out.entries[i].name.toStdString(), i);
    // The callback lets the parser ask whether a name is in the archive, which is why the index
    // must be complete before this call.
    const detail::ParsedManifest manifest = detail::parseManifest(
        manifestBytes, [&](const std::string &n) { return entryIndex.count(n) > 0; });
    // Older schemas pass and newer ones do not: with a maximum of 5, versions 4 and 5 are accepted
    // and 6 is refused. A missing version is caught before its value is read.
    if (!manifest.wellFormed || manifest.format != "vlt-backup" || manifest.version != 1 || !manifest.schemaVersion
        || *manifest.schemaVersion > maxSchema)
        fail("Unsupported backup version.");

    // 7.
    if (!manifest.entriesIsObject || manifest.entriesOverflow
        || std::int64_t(manifest.entries.size()) != count - 1)
        fail("Backup manifest does not match entries.");

    // 8. Sizes and sums, hashed while the entries inflated.
    for (const detail::ManifestEntry &m : manifest.entries) {
        // The count test above already asked for one listed entry fewer than the archive holds,
        // four for an archive of five, as the manifest leaves itself out. Here each listed name
        // must also exist.
        const auto found = entryIndex.find(m.name);
        if (found == entryIndex.end())
            fail("Backup checksum mismatch.");
        const BackupEntry &e = out.entries[found->second];
        // A size or sum absent from the manifest fails just like a wrong one, so no listed entry
        // goes unchecked.
        if (!m.bytes || *m.bytes != e.size || !m.sha256 || QString::fromStdString(*m.sha256) != e.sha256)
            fail("Backup checksum mismatch.");
    }

    // 9-10. The records.
    out.tables = detail::parseRecords(recordsBytes, manifest.counts);
    recordsBytes.clear();

    // 11.
    const BackupTable *books = out.table(QStringLiteral("books"));
    if (!books)
        fail("Backup has no collection table.");

    // 12.
    if (manifest.coverReferencesBad)
        fail("Cover references must name an included cover asset.");
    out.coverReferences = manifest.coverReferences;

    // 13.
    std::unordered_set<std::string_view> references;
    // Owns the text that the views in `references` point into. It is filled completely before the
    // first view is taken and must stay unchanged while the set is in use, or the views would
    // dangle.
    std::vector<std::string> referenceTexts;
    referenceTexts.reserve(out.coverReferences.size());
    for (const auto &reference : out.coverReferences)
        referenceTexts.push_back(reference.first.toStdString());
    for (const std::string &r : referenceTexts)
        references.insert(r);
    for (std::size_t row = 0; row < books->rowCount(); ++row) {
        const BackupCell *uuid = books->find(row, "uuid");
        const BackupCell *title = books->find(row, "title");
        // Both cells must be present and hold text; an empty text passes this test.
        if (!uuid || uuid->kind != BackupCell::text || !title || title->kind != BackupCell::text)
            fail("Invalid book record.");
        const BackupCell *cover = books->find(row, "local_cover_path");
        // A book without a cover, by a missing or a null cell, is accepted. A cover given as text
        // must be one of the manifest's references, and any other kind of value is refused.
        if (cover && cover->kind != BackupCell::null
            && (cover->kind != BackupCell::text || !references.count(books->textOf(*cover))))
            fail("Backup omits a referenced cover.");
    }

    out.manifest = manifestBytes;
    out.manifestCounts = manifest.counts;
    return out;
}

// Hashes the whole file from start to end without a size limit, holding one chunk in memory. The
// length taken at opening serves the progress alone; the loop ends at the first empty read, so an
// empty file yields the sum of no bytes and no report.
QString hashBackupFile(const QString &path, const BackupProgressCallback &progress, const BackupCheck &check)
{
    InputFile file(path, QStringLiteral("The file to check could not be found."),
                   QStringLiteral("The file to check is not a regular file."));
    const std::int64_t length = file.statusSize();
    Sha256Stream sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::int64_t done = 0;
    for (;;) {
        const std::int64_t n = file.read(buffer.get(), kChunk);
        if (n == 0)
            break;
        check();
        sha.add(buffer.get(), std::size_t(n));
        done += n;
        report(progress, QStringLiteral("Checking file checksum"), 0, 0, done, length);
    }
    return sha.hex();
}

} // namespace veltrane
