#pragma once

// Streaming readers of the archive's two JSON documents. Neither builds a
// JSON tree: a hostile document (millions of empty rows, deep nesting) then
// costs little more memory than its own bytes. Internal to backup/.

#include "data/backup/backup_archive.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::detail {

struct ManifestEntry {
    std::string name;
    std::optional<std::int64_t> bytes;
    std::optional<std::string> sha256;
};

struct ParsedManifest {
    bool wellFormed = false; // JSON, an object, nesting within the limit, no repeated key
    std::optional<std::string> format;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> schemaVersion;
    bool entriesIsObject = false;
    bool entriesOverflow = false; // more members than an archive can hold
    std::vector<ManifestEntry> entries;
    std::vector<std::pair<QString, std::int64_t>> counts; // integer members only
    // coverReferences held something other than texts naming an archive
    // entry under "assets/" (or was no object).
    bool coverReferencesBad = false;
    std::vector<std::pair<QString, QString>> coverReferences;
};

// `isEntry` tells whether an archive entry of that name exists.
ParsedManifest parseManifest(const QByteArray &bytes, const std::function<bool(const std::string &)> &isEntry);

// Parses records.json against the manifest's counts; throws the first
// failure of the records checks (invalid records, unsupported table, count
// mismatch, no collection table).
std::vector<BackupTable> parseRecords(const QByteArray &bytes,
                                      const std::vector<std::pair<QString, std::int64_t>> &counts);

} // namespace veltrane::detail
