/*
 * Reads two JSON texts through nlohmann's event parser, turning each callback into a step of a
 * small state machine kept in `where`. A shared base counts depth and swallows unwanted values;
 * the derived readers decide what an opened container means and store scalars under the last key
 * seen. The manifest reader reports its findings as flags and optional fields, while the records
 * reader gathers cells by table and parseRecords throws. Records with a number beyond a double's
 * range are read twice: a raw scan finds such numbers by position, and the second reading puts
 * infinities there.
 */
#include "data/backup/backup_json.h"

#include "util/errors.h"
#include "util/json.h"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <unordered_map>
#include <unordered_set>

namespace veltrane::detail {

namespace {

using json = nlohmann::json;

// The archive's readers stream instead of building a tree, and keep the
// limit every other JSON reader keeps.
static_assert(BackupLimits::jsonDepth == kJsonNestingLimit);

// What both readers share: the depth limit, and skipping a value they do not
// keep (its containers counted in `skip`). A reader gives openContainer
// (which may set skip = 1), closeContainer and its scalar callbacks.
template <typename Reader>
struct DepthSax {
    // Counts open containers, skipped ones included, so nesting inside an ignored value still
    // meets the limit.
    int depth = 0;
    bool tooDeep = false;
    // Containers open within the value being ignored, itself included; at 0 the events are used.
    int skip = 0;

    // The derived reader passes itself as Reader, so its openContainer and closeContainer are
    // reached without virtual functions.
    Reader &self() { return static_cast<Reader &>(*this); }
    bool open(bool object)
    {
        // Returning false stops the parser at once, so nothing deeper is read.
        if (++depth > BackupLimits::jsonDepth) {
            tooDeep = true;
            return false;
        }
        // For an ignored [[1],2] the count goes 1, 2, 1, 0, and only then do events reach the
        // reader again.
        if (skip > 0) {
            ++skip;
            return true;
        }
        return self().openContainer(object);
    }
    bool close()
    {
        --depth;
        // The end of a skipped value is swallowed too: closeContainer would otherwise leave a
        // level that was never entered.
        if (skip > 0) {
            --skip;
            return true;
        }
        self().closeContainer();
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool binary(json::binary_t &) { return false; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }
};

// Searching at position 0 alone tests the prefix without scanning the rest of a long name.
bool isAssetEntryName(const std::string &v) { return v.rfind("assets/", 0) == 0; }

struct ManifestSax : DepthSax<ManifestSax> {
    ParsedManifest &out;
    // Held by reference, like `out`: both must outlive the reader, which is why parseManifest
    // keeps it local.
    const std::function<bool(const std::string &)> &isEntry;
    // The level being read; skipped containers never change it. For {"entries":{"a":{"bytes":3}}}
    // it runs top, entries, entry, and back the same way.
    enum class Where { none, top, counts, covers, entries, entry } where = Where::none;
    std::string currentKey;
    // Separate sets, since the same key may appear in different objects; fieldKeys is emptied for
    // each new entry.
    std::unordered_set<std::string> topKeys, countKeys, entryKeys, fieldKeys;
    std::unordered_map<std::string, bool> coverKeys;
    bool repeated = false;

    ManifestSax(ParsedManifest &out, const std::function<bool(const std::string &)> &isEntry)
        : out(out), isEntry(isEntry) {}

    // A scalar at the current position.
    template <typename F>
    bool scalar(F keep)
    {
        if (skip > 0)
            return true;
        // A member of entries that is a plain scalar still gets an entry, with both fields unset,
        // so its name is not lost.
        if (where == Where::entries && !out.entriesOverflow)
            out.entries.push_back(ManifestEntry{currentKey, std::nullopt, std::nullopt});
        if (where == Where::top && currentKey == "coverReferences")
            out.coverReferencesBad = true;
        keep();
        return true;
    }
    // Under counts every integer is kept; at the top and in an entry only the known keys are, and
    // others pass without effect.
    bool integerValue(std::int64_t v)
    {
        return scalar([&] {
            switch (where) {
            case Where::top:
                if (currentKey == "version")
                    out.version = v;
                else if (currentKey == "schemaVersion")
                    out.schemaVersion = v;
                break;
            case Where::counts:
                out.counts.emplace_back(QString::fromStdString(currentKey), v);
                break;
            case Where::entry:
                if (currentKey == "bytes")
                    out.entries.back().bytes = v;
                break;
            case Where::covers:
                out.coverReferencesBad = true;
                break;
            default:
                break;
            }
        });
    }
    // Booleans, fractions and integers that do not fit come here too, so a field stays unset
    // rather than being converted: "bytes": 3.0 gives no size.
    bool null() { return scalar([&] { if (where == Where::covers) out.coverReferencesBad = true; }); }
    bool boolean(bool) { return null(); }
    bool number_integer(json::number_integer_t v) { return integerValue(v); }
    bool number_unsigned(json::number_unsigned_t v)
    {
        // The parser reports non-negative integers here; 9223372036854775807 is kept, and one more
        // is treated like null.
        if (v > json::number_unsigned_t(std::numeric_limits<std::int64_t>::max()))
            return null();
        return integerValue(std::int64_t(v));
    }
    bool number_float(json::number_float_t, const std::string &) { return null(); }
    bool string(std::string &v)
    {
        return scalar([&] {
            switch (where) {
            case Where::top:
                if (currentKey == "format")
                    out.format = v;
                break;
            case Where::covers:
                // The flag is never cleared, so no pair is added after the first unsuitable value,
                // though earlier pairs remain in the list.
                if (!isAssetEntryName(v) || !isEntry(v))
                    out.coverReferencesBad = true;
                else if (!out.coverReferencesBad)
                    out.coverReferences.emplace_back(QString::fromStdString(currentKey), QString::fromStdString(v));
                break;
            case Where::entry:
                if (currentKey == "sha256")
                    out.entries.back().sha256 = v;
                break;
            default:
                break;
            }
        });
    }
    // Returning false on the first repeat ends the parse, before a second value could replace or
    // join the first.
    bool key_(std::unordered_set<std::string> &seen, const std::string &k)
    {
        if (!seen.insert(k).second)
            repeated = true;
        return !repeated;
    }
    bool key(std::string &k)
    {
        // Keys inside a skipped value are neither remembered nor checked for repeats.
        if (skip > 0)
            return true;
        currentKey = k;
        switch (where) {
        case Where::top:
            return key_(topKeys, k);
        case Where::counts:
            return key_(countKeys, k);
        case Where::entries:
            // Tested before this member is stored: with maxEntries entries already held, the next
            // key sets the flag, and from then on members are read but not added.
            if (out.entries.size() >= std::size_t(BackupLimits::maxEntries))
                out.entriesOverflow = true;
            return key_(entryKeys, k);
        case Where::entry:
            return key_(fieldKeys, k);
        case Where::covers:
            if (coverKeys.count(k)) {
                repeated = true;
                return false;
            }
            if (!out.coverReferencesBad)
                coverKeys.emplace(k, true);
            return true;
        default:
            return true;
        }
    }
    // Picks the new level from the current one and the key just read; a container that matches no
    // branch is skipped whole.
    bool openContainer(bool object)
    {
        if (where == Where::none) {
            if (!object)
                return false; // the manifest must be an object
            where = Where::top;
            return true;
        }
        if (object && where == Where::top) {
            if (currentKey == "counts") {
                where = Where::counts;
                return true;
            }
            if (currentKey == "coverReferences") {
                where = Where::covers;
                return true;
            }
            if (currentKey == "entries") {
                where = Where::entries;
                out.entriesIsObject = true;
                return true;
            }
        }
        // The entry is pushed as its object opens, so that the field callbacks can fill
        // entries.back().
        if (object && where == Where::entries && !out.entriesOverflow) {
            out.entries.push_back(ManifestEntry{currentKey, std::nullopt, std::nullopt});
            fieldKeys.clear();
            where = Where::entry;
            return true;
        }
        if (where == Where::covers)
            out.coverReferencesBad = true;
        // An array here, as in "a": [], leaves an entry without fields, just as a scalar does.
        if (where == Where::entries && !out.entriesOverflow)
            out.entries.push_back(ManifestEntry{currentKey, std::nullopt, std::nullopt});
        if (where == Where::top && currentKey == "coverReferences")
            out.coverReferencesBad = true;
        skip = 1;
        return true;
    }
    void closeContainer()
    {
        // Runs only for containers that were entered, so each case undoes one step of
        // openContainer; the default closes the root.
        switch (where) {
        case Where::entry:
            where = Where::entries;
            break;
        case Where::counts:
        case Where::covers:
        case Where::entries:
            where = Where::top;
            break;
        default:
            where = Where::none;
            break;
        }
    }
};

[[noreturn]] void invalidRecords() { throw FormatError(QStringLiteral("Invalid backup records.")); }

// Keeps a table flat: cells in one vector, text in one string, each column name once in `keys`,
// and rowEnds marking where rows stop. Faults in a table's shape are only noted while reading, so
// that parseRecords can raise them in document order once the whole text has parsed.
struct RecordsSax : DepthSax<RecordsSax> {
    std::vector<BackupTable> tables;
    // Number tokens seen so far, and those (by place) that stand for ±Infinity.
    std::uint64_t numbers = 0;
    // Empty during the first reading; parseRecords fills it before the second.
    std::unordered_map<std::uint64_t, double> infinities;
    bool overflow = false;
    std::optional<std::int64_t> version;
    bool tablesSeen = false;
    bool tablesIsObject = false;
    bool repeatedTop = false;
    // The first failure among the tables, in document order.
    std::vector<bool> badTables;

    enum class Where { none, top, tables, table, row } where = Where::none;
    std::string currentKey;
    std::unordered_set<std::string> topKeys, tableNames;
    // Column name to its index in the current table's keys; cleared when a table begins, as
    // numbering restarts at 0.
    std::unordered_map<std::string, std::uint32_t> keyIndex;
    std::vector<std::uint32_t> rowKeys; // keys of the current row, for repeats

    // badTables grows together with tables, so its last flag belongs to the table being read.
    void failTable() { badTables.back() = true; }
    static bool knownTable(const std::string &name)
    {
        for (const QString &t : backupTables())
            if (t.toStdString() == name)
                return true;
        return false;
    }
    // Appends a cell for currentKey to the current table. Rows {"a":1,"b":2} and {"b":3} give the
    // keys a, b and cells with key 0, 1, 1.
    BackupCell &newCell()
    {
        BackupTable &t = tables.back();
        auto found = keyIndex.find(currentKey);
        std::uint32_t index;
        if (found == keyIndex.end()) {
            // A real table has a few dozen columns; thousands of names are
            // an attack on memory, not a backup.
            if (t.keys.size() >= 4096)
                throw FormatError(QStringLiteral("Invalid backup records."));
            index = std::uint32_t(t.keys.size());
            t.keys.push_back(currentKey);
            keyIndex.emplace(currentKey, index);
        } else {
            index = found->second;
        }
        // A column repeated within a row keeps both cells but marks the table.
        for (std::uint32_t k : rowKeys)
            if (k == index)
                t.unrestorable = true;
        rowKeys.push_back(index);
        t.cells.emplace_back();
        t.cells.back().key = index;
        return t.cells.back();
    }
    // Callers pass a filler instead of a cell because only a row stores one: the version fills a
    // scratch cell, and directly under tables or a table the filler is not run.
    bool scalarValue(const std::function<void(BackupCell &)> &fill)
    {
        if (skip > 0)
            return true;
        switch (where) {
        case Where::top:
            // Only an integer cell counts; text, null or 1.0 leaves the version empty, which
            // parseRecords refuses.
            if (currentKey == "version") {
                BackupCell scratch;
                fill(scratch);
                version = scratch.kind == BackupCell::integer ? std::optional<std::int64_t>(scratch.i) : std::nullopt;
            }
            return true;
        case Where::tables:
        case Where::table:
            failTable();
            return true;
        case Where::row:
            fill(newCell());
            return true;
        default:
            return true;
        }
    }
    bool null()
    {
        return scalarValue([](BackupCell &c) { c.kind = BackupCell::null; });
    }
    bool boolean(bool v)
    {
        // true is no version number, whatever a row makes of it.
        if (skip == 0 && where == Where::top && currentKey == "version") {
            version.reset();
            return true;
        }
        return scalarValue([v](BackupCell &c) {
            c.kind = BackupCell::integer;
            c.i = v ? 1 : 0;
        });
    }
    // Every number token of the document counts once, in order, so that a
    // number past a double's range found by the second reading (below) is
    // known by its place.
    bool number_integer(json::number_integer_t v)
    {
        // Comes before the skip test in scalarValue: numbers in ignored values must be counted
        // too, or later places would shift.
        if (const std::optional<double> infinite = nextNumber())
            return realCell(*infinite);
        return integerCell(v);
    }
    bool number_unsigned(json::number_unsigned_t v)
    {
        if (const std::optional<double> infinite = nextNumber())
            return realCell(*infinite);
        // Too large for the signed cell, the value is kept as a real, which may round it.
        if (v > json::number_unsigned_t(std::numeric_limits<std::int64_t>::max()))
            return realCell(double(v));
        return integerCell(std::int64_t(v));
    }
    bool number_float(json::number_float_t v, const std::string &)
    {
        if (const std::optional<double> infinite = nextNumber())
            return realCell(*infinite);
        return realCell(v);
    }
    // Places start at 1, as in overflowingNumbers: for [5, 1e999] the second call finds the
    // infinity under 2.
    std::optional<double> nextNumber()
    {
        ++numbers;
        if (infinities.empty())
            return std::nullopt;
        const auto found = infinities.find(numbers);
        return found == infinities.end() ? std::nullopt : std::optional<double>(found->second);
    }
    bool integerCell(std::int64_t v)
    {
        return scalarValue([v](BackupCell &c) {
            c.kind = BackupCell::integer;
            c.i = v;
        });
    }
    bool realCell(double v)
    {
        return scalarValue([v](BackupCell &c) {
            c.kind = BackupCell::real;
            c.d = v;
        });
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e)
    {
        // 406: a number too large for a double.
        overflow = e.id == 406;
        return false;
    }
    bool string(std::string &v)
    {
        // Outside a row no text is stored; the shared path ignores it, empties the version or
        // fails the table.
        if (skip > 0 || where != Where::row)
            return scalarValue([](BackupCell &c) { c.kind = BackupCell::text; });
        BackupCell &c = newCell();
        BackupTable &t = tables.back();
        c.kind = BackupCell::text;
        // The offset is taken before appending: "ab" then "cde" get offsets 0 and 2, with lengths
        // 2 and 3.
        c.s.offset = std::uint32_t(t.text.size());
        c.s.length = std::uint32_t(v.size());
        t.text += v;
        return true;
    }
    bool key(std::string &k)
    {
        if (skip > 0)
            return true;
        currentKey = k;
        if (where == Where::top && !topKeys.insert(k).second)
            repeatedTop = true;
        // Even an unknown or repeated name starts a table, so the values that follow have a place
        // and the failure keeps its position in the document.
        if (where == Where::tables) {
            BackupTable t;
            t.name = QString::fromStdString(k);
            tables.push_back(std::move(t));
            badTables.push_back(false);
            keyIndex.clear();
            if (!knownTable(k) || !tableNames.insert(k).second)
                failTable();
        }
        return true;
    }
    bool openContainer(bool object)
    {
        switch (where) {
        case Where::none:
            if (!object)
                return false;
            where = Where::top;
            return true;
        case Where::top:
            // When "tables" is not an object it is skipped whole and tablesIsObject stays false,
            // which parseRecords refuses.
            if (currentKey == "tables") {
                tablesSeen = true;
                if (object) {
                    tablesIsObject = true;
                    where = Where::tables;
                    return true;
                }
            }
            if (currentKey == "version")
                version.reset();
            skip = 1;
            return true;
        // A table must be an array and its elements objects; anything else fails the table while
        // reading goes on.
        case Where::tables:
            if (object) {
                failTable();
                skip = 1;
                return true;
            }
            where = Where::table;
            return true;
        case Where::table:
            if (!object) {
                failTable();
                skip = 1;
                return true;
            }
            // Repeats matter only within a row, so this list restarts while keyIndex lasts for the
            // table.
            rowKeys.clear();
            where = Where::row;
            return true;
        case Where::row:
            // An object or array as a column value: kept out, and the table
            // marked as one that cannot be restored.
            tables.back().unrestorable = true;
            skip = 1;
            return true;
        }
        return true;
    }
    void closeContainer()
    {
        switch (where) {
        case Where::row:
            // Rows of 2, 0 and 3 cells give the ends 2, 2 and 5, so an empty row still has its own
            // end.
            tables.back().rowEnds.push_back(std::uint32_t(tables.back().cells.size()));
            where = Where::table;
            break;
        case Where::table:
            where = Where::tables;
            break;
        case Where::tables:
            where = Where::top;
            break;
        default:
            where = Where::none;
            break;
        }
    }
};

// nlohmann's parser would skip a leading mark by itself, so both entry points test for it first.
bool hasByteOrderMark(const QByteArray &bytes) { return bytes.startsWith("\xEF\xBB\xBF"); }

// The number tokens of a JSON text that lie past a double's range, by their
// place among all number tokens (from 1), with the infinity each stands for;
// `patched` gets a copy in which each of them reads 0, padded with blanks.
std::unordered_map<std::uint64_t, double> overflowingNumbers(const QByteArray &bytes, QByteArray &patched)
{
    // Under the C locale '.' is the decimal point whatever the process has set; the object is made
    // once and kept.
    static const locale_t plain = ::newlocale(LC_ALL_MASK, "C", nullptr);
    std::unordered_map<std::uint64_t, double> found;
    patched = bytes;
    std::uint64_t place = 0;
    bool inString = false;
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (inString) {
            // Steps over the escaped character, so an escaped quote does not end the string and
            // digits in texts are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        qsizetype end = i;
        // strchr also matches the zero that ends its set, hence the separate test for a NUL byte.
        while (end < n && (std::strchr("0123456789+-.eE", bytes[end]) != nullptr && bytes[end] != '\0'))
            ++end;
        // Numbers within range are counted as well, to keep in step with nextNumber.
        ++place;
        const std::string token(bytes.constData() + i, std::size_t(end - i));
        const double value = ::strtod_l(token.c_str(), nullptr, plain);
        if (std::isinf(value)) {
            found.emplace(place, value);
            // "-1e999" becomes 0 and five blanks: the length is unchanged and the second reading
            // still meets one number at this place.
            patched[i] = '0';
            for (qsizetype k = i + 1; k < end; ++k)
                patched[k] = ' ';
        }
        // The loop adds one, so the scan resumes right after the token.
        i = end - 1;
    }
    return found;
}

} // namespace

// A text that fails to parse is reported through wellFormed, not thrown, and what was gathered
// before the stop stays in the result.
ParsedManifest parseManifest(const QByteArray &bytes, const std::function<bool(const std::string &)> &isEntry)
{
    ParsedManifest out;
    ManifestSax sax(out, isEntry);
    // Decoded as UTF-8, a byte-order mark is U+FEFF, which JSON does not
    // allow before a value: the text is not JSON.
    const bool ok = !hasByteOrderMark(bytes)
        && json::sax_parse(bytes.constBegin(), bytes.constEnd(), &sax, json::input_format_t::json, true);
    out.wellFormed = ok && !sax.repeated && !sax.tooDeep;
    return out;
}

std::vector<BackupTable> parseRecords(const QByteArray &bytes,
                                      const std::vector<std::pair<QString, std::int64_t>> &counts)
{
    if (hasByteOrderMark(bytes))
        invalidRecords();
    RecordsSax sax;
    bool ok = json::sax_parse(bytes.constBegin(), bytes.constEnd(), &sax, json::input_format_t::json, true);
    if (!ok && sax.overflow) {
        // A number past a double's range is how ±Infinity is archived; read
        // again with each such number in place as its infinity.
        QByteArray patched;
        std::unordered_map<std::uint64_t, double> infinities = overflowingNumbers(bytes, patched);
        // A fresh reader drops the half-filled tables and the number count; the infinities must go
        // in after this reset, which would empty them.
        sax = RecordsSax{};
        sax.infinities = std::move(infinities);
        ok = json::sax_parse(patched.constBegin(), patched.constEnd(), &sax, json::input_format_t::json, true);
    }
    // An empty version also compares unequal to 1, so a missing one fails here.
    if (!ok || sax.tooDeep || sax.repeatedTop || sax.version != 1 || !sax.tablesIsObject)
        invalidRecords();
    // Each table in document order: its shape first, then its count.
    for (std::size_t i = 0; i < sax.tables.size(); ++i) {
        if (sax.badTables[i])
            throw FormatError(QStringLiteral("Unsupported backup table."));
        std::optional<std::int64_t> expected;
        for (const auto &[name, n] : counts)
            if (name == sax.tables[i].name)
                expected = n;
        // A table without a count is a mismatch even when it has no rows.
        if (!expected || *expected != std::int64_t(sax.tables[i].rowCount()))
            throw FormatError(QStringLiteral("Backup count mismatch."));
    }
    // A plain return would copy this member; moving it spares a second copy of the cells and text.
    return std::move(sax.tables);
}

} // namespace veltrane::detail
