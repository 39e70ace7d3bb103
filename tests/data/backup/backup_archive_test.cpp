/*
 * Exercises the backup writer, reader, hasher, progress label and cancellation token by behaviour.
 * The writer tests build a request over temporary files, write an archive and read it back with
 * the reader, Python's zipfile and zipinfo. The reader tests go the other way: archives crafted
 * entry by entry, each with a chosen defect, are inspected and the exact failure text is compared.
 * Because those texts differ per check, they also pin the order in which the reader checks things.
 * Every archive lives in the fixture's temporary folder, and many calls reuse one file name there,
 * so a test that needs two archives at once must name them.
 */
#include "data/backup/backup_archive.h"

#include "crafted_zip.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "util/errors.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <limits>
#include <unistd.h>

using namespace veltrane;
using namespace veltrane::test;
using json = nlohmann::ordered_json;

namespace {

// 256 MiB (256 × 1024 × 1024), the budget for tests that are not about the budget. Four entries of
// the largest allowed size fill it exactly.
constexpr std::int64_t kBudget = 268435456;

// Stands in for the cancellation check where a test never cancels: it returns without throwing, so
// the work runs to its end.
void noCheck() {}

// Inspects as an application whose schema is 7: a manifest with schemaVersion 6 or 7 is accepted
// and 8 is refused. Pass keep = true when the test goes on to read the bytes of an entry.
BackupInspection inspectFile(const QString &path, std::int64_t budget = kBudget, bool keep = false)
{
    return inspectBackupArchive(path, 7, budget, {}, noCheck, keep);
}

// GoogleTest builds a new fixture object for each test, so the fixed file names below cannot
// collide between tests. Within one test they do: a second call with the same name replaces the
// first file.
class ArchiveTest : public ::testing::Test {
protected:
    TempDir dir;

    // Returns the path, so the result can be passed straight to inspectFile. Give a name of its
    // own to an archive that must survive a later call, since refusal() also writes to the default
    // one.
    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("crafted.vlt-backup"))
    {
        const QString path = dir.file(name);
        writeBytes(path, bytes);
        return path;
    }
    // The message of the failure inspecting these bytes raises.
    QString refusal(const QByteArray &bytes, std::int64_t budget = kBudget)
    {
        // Each call overwrites the same crafted file, which is fine because the inspection is over
        // before the next call.
        const QString path = write(bytes);
        return failureOf<FormatError>([&] { inspectFile(path, budget); });
    }

    // Writes the compact dump to a fixed records.json. The request keeps only the path, so the
    // file must still hold these records when writeBackupArchive runs.
    QString writeRecords(const json &records)
    {
        const QString path = dir.file(QStringLiteral("records.json"));
        writeBytes(path, QByteArray::fromStdString(records.dump()));
        return path;
    }

    // Builds a request that is valid for empty records. Each cover is a pair of the reference as
    // the library stores it and the file to read it from. A test that adds rows must also raise
    // the matching count.
    BackupExportRequest request(const QString &records, std::vector<std::pair<QString, QString>> covers = {})
    {
        BackupExportRequest r;
        r.path = dir.file(QStringLiteral("out.vlt-backup"));
        r.recordsPath = records;
        // One zero count per table in backupTables() order, which is why a test can address the
        // books count as counts[0].
        for (const QString &t : backupTables())
            r.counts.emplace_back(t, 0);
        r.covers = std::move(covers);
        // The two empty optionals come out as JSON null under apiBase and userId, not as absent
        // keys.
        r.scope = BackupSourceScope{QStringLiteral("local-v1"), QStringLiteral("local"), std::nullopt, std::nullopt};
        r.schema = 7;
        return r;
    }

    // Creates a source file, usually a cover. The name matters as well as the bytes, because the
    // writer derives the extension of the archive entry from it.
    QString makeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.file(name);
        writeBytes(path, bytes);
        return path;
    }
};

// Holds an empty array for every table of backupTables(), so a test can push rows into a table
// without creating it first.
json emptyRecords()
{
    // Each inner pair starts with a string, so nlohmann reads the braces as an object. As
    // ordered_json it keeps insertion order when dumped.
    json r = {{"version", 1}, {"tables", json::object()}};
    for (const QString &t : backupTables())
        r["tables"][t.toStdString()] = json::array();
    return r;
}

// Round trip through three readers. The project's own reader checks content and manifest, then
// Python and zipinfo check the ZIP headers, so a mistake shared by writer and reader would still
// show.
TEST_F(ArchiveTest, WrittenArchiveReadsBackInFullWithIndependentTools)
{
    json records = emptyRecords();
    // The local_cover_path values equal the references given to request() below. A book whose
    // cover the manifest does not map makes the reader fail with "Backup omits a referenced
    // cover."
    records["tables"]["books"].push_back({{"uuid", "u1"}, {"title", "Dune"}, {"local_cover_path", "assets/a.jpg"}});
    records["tables"]["books"].push_back({{"uuid", "u2"}, {"title", "Emma"}, {"local_cover_path", "/old/B.JPG"}});
    BackupExportRequest r = request(writeRecords(records),
                                    {{QStringLiteral("assets/a.jpg"), makeFile(QStringLiteral("a.jpg"), "cover-a")},
                                     {QStringLiteral("/old/B.JPG"), makeFile(QStringLiteral("B.JPG"), "cover-b")}});
    // The two books pushed above. Left at 0, the manifest would disagree with the rows and the
    // reader would report a count mismatch.
    r.counts[0].second = 2;
    std::vector<BackupProgress> reports;
    writeBackupArchive(r, [&](const BackupProgress &p) { reports.push_back(p); }, noCheck);

    const BackupInspection inspection = inspectFile(r.path, kBudget, true);
    // Two covers, the records and the manifest. It is an ASSERT because the lines below index into
    // the entries.
    ASSERT_EQ(inspection.entries.size(), 4u);
    EXPECT_EQ(inspection.entries[0].name, QStringLiteral("assets/") + sha256Of("cover-a") + QStringLiteral(".jpg"));
    // The source is B.JPG, yet the entry ends in .jpg: entry names take the content's digest and a
    // lower-case extension.
    EXPECT_EQ(inspection.entries[1].name, QStringLiteral("assets/") + sha256Of("cover-b") + QStringLiteral(".jpg"));
    EXPECT_EQ(inspection.entries[2].name, QStringLiteral("records.json"));
    EXPECT_EQ(inspection.entries[3].name, QStringLiteral("manifest.json"));
    EXPECT_EQ(inspection.bookCount(), 2);
    EXPECT_EQ(inspection.assetCount(), 2);
    EXPECT_EQ(inspection.entries[1].bytes, QByteArray("cover-b"));
    const json manifest = json::parse(inspection.manifest.toStdString());
    // The key stays the reference exactly as the library stored it, capitals and leading slash
    // included; only the value is the new entry name.
    EXPECT_EQ(manifest["coverReferences"]["/old/B.JPG"], inspection.entries[1].name.toStdString());
    EXPECT_EQ(manifest["counts"]["books"], 2);
    // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON
    // values by key would not.
    EXPECT_EQ(manifest["sourceScope"].dump(), R"({"id":"local-v1","kind":"local","apiBase":null,"userId":null})");
    EXPECT_EQ(manifest["credentialsIncluded"], false);
    // Collected by iteration, which follows the order in the document, so the comparison below
    // fails on a reordered manifest as well as on a missing or extra key.
    std::vector<std::string> keys;
    for (const auto &[k, v] : manifest.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "schemaVersion", "createdAt", "sourceScope",
                                              "counts", "coverReferences", "entries", "credentialsIncluded"}));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, QStringLiteral("Encoding archive"));
    // The last report counts the manifest too: 4 of 4 entries, with the byte count having reached
    // its total.
    EXPECT_EQ(reports.back().entriesDone, 4);
    EXPECT_EQ(reports.back().bytesDone, reports.back().bytesTotal);

    // Every header field as the format fixes it, read by Python's zipfile
    // and by the local headers' own bytes.
    const QString script = QStringLiteral(R"PY(
import sys, zipfile, struct, hashlib, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
infos = z.infolist()
assert infos[-1].filename == "manifest.json", infos[-1].filename
manifest = json.loads(z.read("manifest.json"))
raw = open(sys.argv[1], "rb").read()
for i in infos:
    assert i.create_version == 20 and i.extract_version == 20, (i.create_version, i.extract_version)
    assert i.flag_bits == 0x0800, hex(i.flag_bits)
    assert i.compress_type == 8
    assert i.external_attr == 0o644 << 16, hex(i.external_attr)
    assert i.extra == b"" and i.comment == b""
    sig, need, flags, method, t, d, crc, csize, usize, nlen, xlen = struct.unpack("<IHHHHHIIIHH", raw[i.header_offset:i.header_offset + 30])
    assert sig == 0x04034b50 and need == 20 and flags == 0x0800 and method == 8 and xlen == 0
    assert (crc, csize, usize) == (i.CRC, i.compress_size, i.file_size)
    if i.filename != "manifest.json":
        data = z.read(i.filename)
        e = manifest["entries"][i.filename]
        assert e["bytes"] == len(data) and e["sha256"] == hashlib.sha256(data).hexdigest()
assert list(manifest["entries"]) == [i.filename for i in infos[:-1]]
assert z.comment == b""
print("ok")
)PY");
    // A failed assert ends the script with a traceback and a non-zero exit code. The final "ok"
    // additionally shows that it ran to its last line.
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, r.path});
    // False when python3 could not be started as well as after 30 seconds, so a machine without it
    // fails here instead of passing unnoticed.
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(python.readAllStandardOutput().trimmed(), QByteArray("ok"));

    // The searches below match zipinfo's verbose output literally, padding included, and expect
    // one hit per entry, hence 4. An extended local header would mean sizes stored after the data,
    // which the flag value 0x0800 also rules out.
    QProcess zipinfo;
    zipinfo.start(QStringLiteral("zipinfo"), {QStringLiteral("-v"), r.path});
    ASSERT_TRUE(zipinfo.waitForFinished(30000));
    const QString info = QString::fromUtf8(zipinfo.readAllStandardOutput());
    EXPECT_EQ(zipinfo.exitCode(), 0) << info.toStdString();
    EXPECT_EQ(info.count(QStringLiteral("compression method:                             deflated")), 4) << info.toStdString();
    EXPECT_EQ(info.count(QStringLiteral("file security status:                           not encrypted")), 4);
    EXPECT_EQ(info.count(QStringLiteral("extended local header:                          no")), 4);
}

// Four references lead to two files in the archive. Sharing works by file (one path under two
// references) and by content (two paths with equal bytes), once the extension is lowered.
TEST_F(ArchiveTest, CoverEntriesAreSharedByReferenceFileAndContent)
{
    const QString a = makeFile(QStringLiteral("a.jpg"), "same bytes");
    const QString upper = makeFile(QStringLiteral("b.JPG"), "same bytes");
    const QString other = makeFile(QStringLiteral("c.png"), "other");
    BackupExportRequest r = request(writeRecords(emptyRecords()),
                                    {{QStringLiteral("assets/a.jpg"), a},
                                     {QStringLiteral("/legacy/a.jpg"), a},      // same file, second reference
                                     {QStringLiteral("/legacy/b.JPG"), upper},  // equal bytes, extension in capitals
                                     {QStringLiteral("assets/c.png"), other}});
    writeBackupArchive(r, {}, noCheck);
    const BackupInspection inspection = inspectFile(r.path);
    const QString shared = QStringLiteral("assets/") + sha256Of("same bytes") + QStringLiteral(".jpg");
    // Two distinct covers plus records.json and manifest.json; without sharing there would be 6.
    ASSERT_EQ(inspection.entries.size(), 4u);
    EXPECT_EQ(inspection.entries[0].name, shared);
    EXPECT_EQ(inspection.entries[1].name, QStringLiteral("assets/") + sha256Of("other") + QStringLiteral(".png"));
    ASSERT_EQ(inspection.coverReferences.size(), 4u);
    // The first three references, in the order of the request, map to the shared entry; the fourth
    // is the .png.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(inspection.coverReferences[std::size_t(i)].second, shared);
}

// With no covers the asset entries simply drop out, leaving the two documents in their usual
// order, the manifest last.
TEST_F(ArchiveTest, LibraryWithoutCoversIsRecordsThenManifest)
{
    BackupExportRequest r = request(writeRecords(emptyRecords()));
    writeBackupArchive(r, {}, noCheck);
    const BackupInspection inspection = inspectFile(r.path);
    ASSERT_EQ(inspection.entries.size(), 2u);
    EXPECT_EQ(inspection.entries[0].name, QStringLiteral("records.json"));
    EXPECT_EQ(inspection.entries[1].name, QStringLiteral("manifest.json"));
    EXPECT_TRUE(inspection.coverReferences.empty());
    // The map is written even when empty, so the key is present in the manifest of every library.
    EXPECT_NE(inspection.manifest.indexOf(R"("coverReferences":{})"), -1);
}

// Covers are checked while writing: one that is too large is a FormatError, one that cannot be
// read as a regular file is a StateError.
TEST_F(ArchiveTest, WriterRefusesWhatTheFormatCannotHold)
{
    const QString records = writeRecords(emptyRecords());
    // Exactly the limit passes; one byte more fails.
    const QString atLimit = makeFile(QStringLiteral("limit.jpg"), QByteArray(BackupLimits::coverBytes, 'x'));
    const QString over = makeFile(QStringLiteral("over.jpg"), QByteArray(BackupLimits::coverBytes + 1, 'x'));
    BackupExportRequest ok = request(records, {{QStringLiteral("assets/l.jpg"), atLimit}});
    EXPECT_NO_THROW(writeBackupArchive(ok, {}, noCheck));

    // The state flag picks the expected exception type: true for StateError, false for
    // FormatError. The text is compared as well.
    struct Case {
        const char *what;
        std::vector<std::pair<QString, QString>> covers;
        QString text;
        bool state;
    };
    const std::vector<Case> cases = {
        {"cover over 20 MiB", {{QStringLiteral("assets/o.jpg"), over}},
         QStringLiteral("A cover exceeds the backup image size limit."), false},
        {"missing cover", {{QStringLiteral("assets/m.jpg"), dir.file(QStringLiteral("gone.jpg"))}},
         QStringLiteral("Backup is incomplete: a referenced cover is missing."), true},
        // A reference to a device is read as nothing, not without end.
        {"device", {{QStringLiteral("/dev/zero"), QStringLiteral("/dev/zero")}},
         QStringLiteral("Backup is incomplete: a referenced cover is missing."), true},
        {"folder", {{QStringLiteral("/tmp"), dir.path()}},
         QStringLiteral("Backup is incomplete: a referenced cover is missing."), true},
    };
    int n = 0;
    for (const Case &c : cases) {
        BackupExportRequest r = request(records, c.covers);
        // A separate output path per case, so no case meets the output of an earlier one or of the
        // successful write above.
        r.path = dir.file(QStringLiteral("case-%1.vlt-backup").arg(n++));
        const QString got = c.state ? failureOf<StateError>([&] { writeBackupArchive(r, {}, noCheck); })
                                    : failureOf<FormatError>([&] { writeBackupArchive(r, {}, noCheck); });
        EXPECT_EQ(got, c.text) << c.what;
    }
}

// The writer does not judge the extension. A name with none, or with the nine letters of
// "abcdefghi", is written without complaint, and the path check of the reader then refuses the
// archive.
TEST_F(ArchiveTest, CoverWithoutUsableExtensionFailsTheReader)
{
    // Each name serves both as reference and as file name, and as the stem of the output, so the
    // two rounds do not share an archive.
    for (const QString &name : {QStringLiteral("noextension"), QStringLiteral("long.abcdefghi")}) {
        BackupExportRequest r = request(writeRecords(emptyRecords()), {{name, makeFile(name, "x")}});
        r.path = dir.file(name + QStringLiteral(".vlt-backup"));
        writeBackupArchive(r, {}, noCheck);
        EXPECT_EQ(failureOf<FormatError>([&] { inspectFile(r.path); }), QStringLiteral("Unsafe or unsupported backup path."))
            << name.toStdString();
    }
}

// The writer calls the check repeatedly while it works, and an exception from it leaves
// writeBackupArchive unchanged in type and text.
TEST_F(ArchiveTest, CancellationStopsTheWriter)
{
    const QString cover = makeFile(QStringLiteral("big.jpg"), QByteArray(1 << 20, 'c'));
    BackupExportRequest r = request(writeRecords(emptyRecords()), {{QStringLiteral("assets/b.jpg"), cover}});
    int checks = 0;
    const auto check = [&] {
        // Raises on the fifth call, so the first four return normally and the writer is already
        // under way. A writer that called the check fewer than five times would finish and fail
        // the test.
        if (++checks == 5)
            BackupCancelled::raise();
    };
    EXPECT_EQ(failureOf<BackupCancelled>([&] { writeBackupArchive(r, {}, check); }), BackupCancelled::text());
}

// One crafted archive per check of the reader, in the reader's order.
TEST_F(ArchiveTest, ReaderRefusesEachDamageAtItsStep)
{
    // The common starting point: one book whose cover is included. The asset name is kept because
    // some cases rebuild the manifest's entry list by hand.
    CraftBackup base;
    base.addBook("u1", "Dune", "assets/x.jpg");
    const std::string asset = base.addAsset("assets/x.jpg", "cover");
    const std::vector<CraftEntry> good = base.entries();
    // Proves the unmodified archive passes, so each refusal below comes from the one change its
    // case makes.
    ASSERT_NO_THROW(inspectFile(write(craftZip(good))));

    // Changes a copy of the finished entries. The manifest was already made, so its sums and sizes
    // are not brought up to date; suited to damage found before the checksums, or to the manifest
    // itself.
    const auto with = [&](const std::function<void(std::vector<CraftEntry> &)> &change) {
        std::vector<CraftEntry> e = good;
        change(e);
        return craftZip(e);
    };
    // Changes a copy of the source before it is packed, so the manifest's sums fit the changed
    // records. That lets a case such as records version 2 get past the checksum and reach the
    // later check it is about.
    const auto backup = [&](const std::function<void(CraftBackup &)> &change) {
        CraftBackup b = base;
        change(b);
        return b.zip();
    };
    // A well-formed digest that belongs to no entry. In capitals it breaks the name rule; in lower
    // case it makes a reference that looks right but leads nowhere.
    const QString hex64 = QString(64, u'a');
    // An empty text means that some failure is required but its wording is left open.
    struct Case {
        const char *what;
        QByteArray archive;
        QString text;
    };
    const std::vector<Case> cases = {
        {"not a zip", QByteArray("not a zip at all"), QString()},
        {"no entries", craftZip({}), QStringLiteral("Invalid backup entry count.")},
        {"directory entry", with([](auto &e) { e.insert(e.begin(), CraftEntry{"assets/", ""}); }),
         QStringLiteral("Unsafe or unsupported backup path.")},
        {"backslash", with([](auto &e) { e[0].name = "assets\\x.jpg"; }), QStringLiteral("Unsafe or unsupported backup path.")},
        {"dot-dot", with([](auto &e) { e[0].name = "assets/../records.json"; }),
         QStringLiteral("Unsafe or unsupported backup path.")},
        {"absolute", with([](auto &e) { e[0].name = "/records.json"; }), QStringLiteral("Unsafe or unsupported backup path.")},
        {"drive", with([](auto &e) { e[0].name = "c:records.json"; }), QStringLiteral("Unsafe or unsupported backup path.")},
        {"upper-case hex", with([&](auto &e) { e[0].name = QByteArray("assets/") + hex64.toUpper().toLatin1() + ".jpg"; }),
         QStringLiteral("Unsafe or unsupported backup path.")},
        {"other file", with([](auto &e) { e[0].name = "notes.txt"; }), QStringLiteral("Unsafe or unsupported backup path.")},
        {"duplicate", with([](auto &e) { e.insert(e.begin(), e[1]); }),
         QStringLiteral("Duplicate, linked or encrypted backup entry.")},
        {"symbolic link", with([](auto &e) { e[0].externalAttributes = 0120777u << 16; }),
         QStringLiteral("Duplicate, linked or encrypted backup entry.")},
        {"encrypted", with([](auto &e) { e[0].flags |= 1; }), QStringLiteral("Duplicate, linked or encrypted backup entry.")},
        {"method bzip2", with([](auto &e) { e[0].method = 12; }), QStringLiteral("Backup expansion limit exceeded.")},
        {"entry over 64 MiB", with([](auto &e) { e[0].declaredSize = 64 * 1024 * 1024 + 1; }),
         QStringLiteral("Backup expansion limit exceeded.")},
        {"bomb", with([](auto &e) { e[0].data = QByteArray(4 << 20, '\0'); e[0].declaredSize = 5; }),
         QStringLiteral("Backup decompression exceeded its declared size.")},
        {"stored longer than declared", with([](auto &e) { e[0].method = 0; e[0].declaredSize = 2; }),
         QStringLiteral("Backup decompression exceeded its declared size.")},
        {"short of declared", with([](auto &e) { e[0].declaredSize = std::uint32_t(e[0].data.size() + 1); }),
         QStringLiteral("Damaged backup entry.")},
        {"bad crc", with([](auto &e) { e[0].crc = 0x12345678; }), QStringLiteral("Damaged backup entry.")},
        {"no manifest", with([](auto &e) { e.pop_back(); }), QStringLiteral("Unsupported backup version.")},
        {"later schema", backup([](CraftBackup &b) { b.manifest["schemaVersion"] = 8; }),
         QStringLiteral("Unsupported backup version.")},
        {"wrong format", backup([](CraftBackup &b) { b.manifest["format"] = "zip"; }),
         QStringLiteral("Unsupported backup version.")},
        {"manifest not an object", with([](auto &e) { e.back().data = "[]"; }), QStringLiteral("Unsupported backup version.")},
        {"entry missing from manifest", backup([&](CraftBackup &b) {
             // Lists the records but leaves out the asset. The size and digest given are wrong
             // too, yet the mismatch of names is what gets reported, so names are compared before
             // sums.
             b.manifest["entries"] = {{"records.json", {{"bytes", 1}, {"sha256", "0"}}}};
         }),
         QStringLiteral("Backup manifest does not match entries.")},
        {"checksum", backup([&](CraftBackup &b) {
             const QByteArray records = QByteArray::fromStdString(b.records.dump());
             b.manifest["entries"] = json::object();
             // "cover" and "other" are both 5 bytes long, so the size agrees and only the digest
             // is wrong.
             b.manifest["entries"][asset] = {{"bytes", 5}, {"sha256", sha256Of("other").toStdString()}};
             // The records entry is kept correct, which leaves the asset as the sole cause of the
             // mismatch.
             b.manifest["entries"]["records.json"] = {{"bytes", records.size()}, {"sha256", sha256Of(records).toStdString()}};
         }),
         QStringLiteral("Backup checksum mismatch.")},
        {"records version", backup([](CraftBackup &b) { b.records["version"] = 2; }), QStringLiteral("Invalid backup records.")},
        // true is no version, though a row's true reads as 1.
        {"records version true", backup([](CraftBackup &b) { b.records["version"] = true; }),
         QStringLiteral("Invalid backup records.")},
        {"records version 1.0", backup([](CraftBackup &b) { b.records["version"] = 1.0; }),
         QStringLiteral("Invalid backup records.")},
        // Decoded as UTF-8 a byte-order mark is U+FEFF, which JSON does not
        // allow before its value.
        {"records with a byte-order mark", backup([](CraftBackup &b) { b.recordsText = "\xEF\xBB\xBF" + b.records.dump(); }),
         QStringLiteral("Invalid backup records.")},
        {"manifest with a byte-order mark", with([](auto &e) { e.back().data.prepend("\xEF\xBB\xBF"); }),
         QStringLiteral("Unsupported backup version.")},
        {"records not json", with([](auto &e) {
             // Valid sums over invalid JSON: only the records check can tell.
             CraftBackup b;
             // Replaces all entries, so the manifest must be rebuilt to list this single one-byte
             // file.
             e = {CraftEntry{"records.json", "{"}};
             json m = b.manifest;
             m["entries"] = {{"records.json", {{"bytes", 1}, {"sha256", sha256Of("{").toStdString()}}}};
             e.push_back(CraftEntry{"manifest.json", QByteArray::fromStdString(m.dump())});
         }),
         QStringLiteral("Invalid backup records.")},
        {"unknown table", backup([](CraftBackup &b) { b.records["tables"]["organization_receipts"] = json::array(); }),
         QStringLiteral("Unsupported backup table.")},
        {"table not an array", backup([](CraftBackup &b) { b.records["tables"]["sync_outbox"] = json::object(); }),
         QStringLiteral("Unsupported backup table.")},
        {"row not an object", backup([](CraftBackup &b) { b.records["tables"]["sync_outbox"] = {1}; }),
         QStringLiteral("Unsupported backup table.")},
        {"count", backup([](CraftBackup &b) { b.manifest["counts"] = {{"books", 2}}; }), QStringLiteral("Backup count mismatch.")},
        {"no books", backup([](CraftBackup &b) {
             b.records["tables"].erase("books");
             b.manifest["coverReferences"] = json::object();
         }),
         QStringLiteral("Backup has no collection table.")},
        {"reference outside the archive", backup([&](CraftBackup &b) {
             // The value passes as a name, but the archive holds no such entry.
             b.manifest["coverReferences"]["assets/y.jpg"] = "assets/" + hex64.toStdString() + ".jpg";
         }),
         QStringLiteral("Cover references must name an included cover asset.")},
        {"reference not under assets", backup([](CraftBackup &b) { b.manifest["coverReferences"]["r"] = "records.json"; }),
         QStringLiteral("Cover references must name an included cover asset.")},
        {"book without title", backup([](CraftBackup &b) { b.records["tables"]["books"][0].erase("title"); }),
         QStringLiteral("Invalid book record.")},
        {"cover not referenced", backup([](CraftBackup &b) { b.addBook("u2", "Emma", "assets/z.jpg"); }),
         QStringLiteral("Backup omits a referenced cover.")},
        // Where two checks apply, the earlier one wins.
        {"unsafe before duplicate", with([](auto &e) {
             // Puts an unsafe name first and then repeats the original first entry, which the
             // insertion has moved to index 1.
             e.insert(e.begin(), CraftEntry{"evil/../x", ""});
             e.push_back(e[1]);
         }),
         QStringLiteral("Unsafe or unsupported backup path.")},
        {"damage before version", with([](auto &e) {
             // Both a wrong CRC and a missing manifest. Entries are decompressed before the
             // manifest is judged, so the damage is reported.
             e[0].crc = 1;
             e.pop_back();
         }),
         QStringLiteral("Damaged backup entry.")},
        {"checksum before records", backup([&](CraftBackup &b) {
             // The version alone would give "Invalid backup records."; the wrong sums are found
             // first. Both names are listed, so the comparison of names does not answer earlier
             // still.
             b.records["version"] = 9;
             b.manifest["entries"] = json::object();
             b.manifest["entries"][asset] = {{"bytes", 5}, {"sha256", "bad"}};
             b.manifest["entries"]["records.json"] = {{"bytes", 1}, {"sha256", "bad"}};
         }),
         QStringLiteral("Backup checksum mismatch.")},
    };
    for (const Case &c : cases) {
        const QString got = refusal(c.archive);
        // For a call that throws nothing, failureOf answers with text starting "no failure"; that
        // is the only result a case without a text rejects.
        if (c.text.isEmpty())
            EXPECT_FALSE(got.startsWith(QStringLiteral("no failure"))) << c.what;
        else
            EXPECT_EQ(got, c.text) << c.what;
    }
}

// These limits apply to the file as a whole: size on disk, number of entries, the caller's budget
// and the fixed total. The message shows which one answered.
TEST_F(ArchiveTest, ReaderLimitsBeforeInflating)
{
    // Over 256 MiB on disk (a sparse file costs nothing).
    const QString huge = dir.file(QStringLiteral("huge.vlt-backup"));
    writeBytes(huge, "x");
    // Extends the one-byte file to one byte over the limit. Its content is no ZIP, so the size
    // message also shows that the size is checked before the archive is parsed.
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), BackupLimits::archiveBytes + 1), 0);
    EXPECT_EQ(failureOf<FormatError>([&] { inspectFile(huge); }), QStringLiteral("Backup archive is too large."));

    // One entry over 10000. All share one name, so getting the count message means the count is
    // checked before duplicates.
    std::vector<CraftEntry> many(10001, CraftEntry{"records.json", ""});
    EXPECT_EQ(refusal(craftZip(many)), QStringLiteral("Invalid backup entry count."));

    CraftBackup b;
    const QByteArray archive = b.zip();
    const QString path = write(archive);
    // The records and manifest together expand to more than 10 bytes. Going over the caller's
    // budget has its own exception type, so callers can tell it from a malformed archive.
    EXPECT_EQ(failureOf<BackupExpansionLimit>([&] { inspectFile(path, 10); }),
              QStringLiteral("Backup expansion budget exceeded."));
    // The budget is checked before any name: an unsafe archive over budget
    // reads as over budget.
    std::vector<CraftEntry> unsafe = b.entries();
    unsafe[0].name = "../x";
    const QString unsafePath = write(craftZip(unsafe), QStringLiteral("unsafe.vlt-backup"));
    EXPECT_EQ(failureOf<BackupExpansionLimit>([&] { inspectFile(unsafePath, 10); }),
              QStringLiteral("Backup expansion budget exceeded."));

    // Honest entries that fill 256 MiB, then one byte more: the running
    // total stops it even under a larger budget.
    const QByteArray zeros(BackupLimits::entryBytes, '\0');
    std::vector<CraftEntry> big;
    for (int i = 0; i < 5; ++i) {
        // 63 letters and one digit from 0 to 4 make five distinct 64-digit hex names, which the
        // path check accepts.
        const QByteArray name = QByteArray("assets/") + QByteArray(63, 'a') + char('0' + i) + ".jpg";
        big.push_back(CraftEntry{name, i < 4 ? zeros : QByteArray("x")});
    }
    // 4 × 64 MiB is exactly the fixed total and the fifth entry adds 1 byte. The 1 GiB budget is
    // not reached, so "limit", not "budget", must appear in the message. The archive has no
    // manifest, so the total is enforced before the version check.
    EXPECT_EQ(refusal(craftZip(big), std::int64_t(1) << 30), QStringLiteral("Backup expansion limit exceeded."));
}

// Covers what the reader accepts although the project's writer does not produce it: uncompressed
// entries and a manifest that is not last.
TEST_F(ArchiveTest, StoredEntriesAndAnyManifestPositionPass)
{
    CraftBackup b;
    b.addBook("u1", "Dune");
    std::vector<CraftEntry> e = b.entries();
    for (CraftEntry &entry : e)
        entry.method = 0;
    // Rotating over reverse iterators moves the last element to the front and shifts the others
    // back: [records, manifest] becomes [manifest, records].
    std::rotate(e.rbegin(), e.rbegin() + 1, e.rend()); // manifest first
    ASSERT_EQ(e.front().name, QByteArray("manifest.json"));
    const BackupInspection inspection = inspectFile(write(craftZip(e)));
    EXPECT_EQ(inspection.bookCount(), 1);

    // One below the application's schema 7. Older backups are accepted; only later ones are
    // refused.
    b.manifest["schemaVersion"] = 6;
    EXPECT_NO_THROW(inspectFile(write(b.zip(), QStringLiteral("older.vlt-backup"))));
}

TEST_F(ArchiveTest, NestingIsLimitedInBothDocuments)
{
    // nested(1) is [], nested(2) is [[]], and so on: the loop adds one level for each step from 1
    // to depth - 1.
    const auto nested = [](int depth) {
        json v = json::array();
        for (int i = 1; i < depth; ++i)
            v = json::array({v});
        return v;
    };
    // The manifest itself is level 1.
    CraftBackup atLimit;
    // 1 level for the manifest object plus 63 arrays gives 64, the deepest that passes. The 64
    // arrays used below make 65.
    atLimit.manifest["extra"] = nested(63);
    EXPECT_NO_THROW(inspectFile(write(atLimit.zip(), QStringLiteral("limit.vlt-backup"))));
    CraftBackup deep;
    deep.manifest["extra"] = nested(64);
    EXPECT_EQ(refusal(deep.zip()), QStringLiteral("Unsupported backup version."));

    CraftBackup deepRecords;
    // Built as text because dumping a json value this deep would recurse once per level. The
    // brackets balance, so the document is valid JSON and depth is the only objection.
    deepRecords.recordsText = R"({"version":1,"tables":{"books":[]},"extra":)" + std::string(200000, '[')
        + std::string(200000, ']') + "}";
    EXPECT_EQ(refusal(deepRecords.zip()), QStringLiteral("Invalid backup records."));
}

// The JSON spelling decides the kind of a cell: 4.0 is real although it is a whole number, 1 is an
// integer, and true is stored as the integer 1.
TEST_F(ArchiveTest, RowsKeepTheirStorageClassesCompactly)
{
    CraftBackup b;
    json row = {{"uuid", "u1"}, {"title", "Dune"}, {"rating", 4.0}, {"list", 1}, {"notes", nullptr}, {"flag", true}};
    b.records["tables"]["books"] = {row};
    // One row whose patch value is an object. The archive is still accepted; only the table is
    // marked as not restorable, and books keeps its own flag unset.
    b.records["tables"]["sync_outbox"] = {{{"patch", {{"nested", 1}}}}};
    const BackupInspection inspection = inspectFile(write(b.zip()));
    const BackupTable *books = inspection.table(QStringLiteral("books"));
    ASSERT_NE(books, nullptr);
    EXPECT_EQ(books->find(0, "rating")->kind, BackupCell::real);
    EXPECT_EQ(books->find(0, "rating")->d, 4.0);
    EXPECT_EQ(books->find(0, "list")->kind, BackupCell::integer);
    EXPECT_EQ(books->find(0, "notes")->kind, BackupCell::null);
    EXPECT_EQ(books->find(0, "flag")->i, 1);
    EXPECT_EQ(books->textOf(*books->find(0, "title")), "Dune");
    EXPECT_FALSE(books->unrestorable);
    // An object as a value cannot be restored; the inspection says so.
    EXPECT_TRUE(inspection.table(QStringLiteral("sync_outbox"))->unrestorable);
}

// A number past a double's range is how the snapshot archives a REAL of
// ±Infinity: it reads back as that infinity, wherever it stands, and the
// numbers around it keep their own values.
TEST_F(ArchiveTest, NumbersPastADoublesRangeReadAsInfinity)
{
    CraftBackup b;
    // Written as text, since a double holding infinity cannot be dumped as a JSON number. The
    // title contains 1e999 and escaped quotes to show that digits inside strings are left alone.
    b.recordsText = R"({"version":1,"tables":{"books":[)"
                    R"({"uuid":"u1","title":"1e999 \"2e999\"","a":1e999,"b":-1e999,"c":-2.5,"d":7},)"
                    R"({"uuid":"u2","title":"x","a":1E+400,"b":3,"c":1e-999,"d":-0.5e999}]}})";
    b.manifest["counts"] = {{"books", 2}};
    const BackupInspection inspection = inspectFile(write(b.zip()));
    const BackupTable *books = inspection.table(QStringLiteral("books"));
    ASSERT_NE(books, nullptr);
    ASSERT_EQ(books->rowCount(), 2u);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(books->textOf(*books->find(0, "title")), R"(1e999 "2e999")");
    EXPECT_EQ(books->find(0, "a")->kind, BackupCell::real);
    EXPECT_EQ(books->find(0, "a")->d, inf);
    EXPECT_EQ(books->find(0, "b")->d, -inf);
    EXPECT_EQ(books->find(0, "c")->d, -2.5);
    EXPECT_EQ(books->find(0, "d")->i, 7);
    EXPECT_EQ(books->find(1, "a")->d, inf);
    EXPECT_EQ(books->find(1, "b")->i, 3);
    // Too small is not too large: 1e-999 rounds to 0, while 1E+400 and -0.5e999 become infinities
    // with their sign.
    EXPECT_EQ(books->find(1, "c")->d, 0.0);
    EXPECT_EQ(books->find(1, "d")->d, -inf);
}

// Hashes 200000 bytes and compares with the digest of the same bytes in memory. The last report
// must carry the full size as both done and total.
TEST_F(ArchiveTest, HashIsTheFileDigest)
{
    const QString file = makeFile(QStringLiteral("f.bin"), QByteArray(200000, 'h'));
    std::vector<BackupProgress> reports;
    EXPECT_EQ(hashBackupFile(file, [&](const BackupProgress &p) { reports.push_back(p); }, noCheck),
              sha256Of(QByteArray(200000, 'h')));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().label(), QStringLiteral("Checking file checksum · 200000/200000 bytes"));
}

// A total of 0 means unknown and hides its count, whatever was done so far: 5 of 0 entries and 10
// of 0 bytes leave just the phase.
TEST(BackupProgress, LabelShowsOnlyCountsWithATotal)
{
    EXPECT_EQ((BackupProgress{QStringLiteral("Inspecting archive"), 3, 10, 0, 0}.label()),
              QStringLiteral("Inspecting archive · 3/10 entries"));
    EXPECT_EQ((BackupProgress{QStringLiteral("Encoding archive"), 1, 2, 1000000, 2000000}.label()),
              QStringLiteral("Encoding archive · 1/2 entries · 1000000/2000000 bytes"));
    EXPECT_EQ((BackupProgress{QStringLiteral("Capturing books"), 5, 0, 10, 0}.label()), QStringLiteral("Capturing books"));
}

// Callbacks run in the order they were added, the removed one is skipped, and a second cancel()
// runs none again. Before cancel() the check passes; afterwards it throws.
TEST(BackupCancellation, CancelsOnceAndCallsEachStopInOrder)
{
    BackupCancellation token;
    std::vector<int> calls;
    token.addStopCallback([&] { calls.push_back(1); });
    const auto second = token.addStopCallback([&] { calls.push_back(2); });
    token.addStopCallback([&] { calls.push_back(3); });
    token.removeStopCallback(second);
    EXPECT_NO_THROW(token.check());
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(failureOf<BackupCancelled>([&] { token.check(); }), BackupCancelled::text());
}

} // namespace
