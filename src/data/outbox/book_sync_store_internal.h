#pragma once

// Pieces shared by the two halves of BookSyncStore (the outbox side in
// book_sync_store.cpp, the server-reply side in book_sync_store_replies.cpp).
// Not for use outside the store.

#include "util/json.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

class Connection;

namespace sync_store {

// A copy's server copy as stored in server_book_shadows.
struct Shadow {
    qint64 revision = 0;
    Json record; // always an object
};

// Decodes stored JSON text that must be an object: FormatError when it does
// not decode, TypeError when it is something else. `what` names the column.
Json decodeObject(const std::string &text, const char *what);
// The same for a JSON list of texts (protected_fields).
QStringList decodeNameList(const std::string &text, const char *what);

std::optional<Shadow> readShadow(Connection &c, const QString &uuid);

// A write of sync_outbox or sync_conflicts is announced as a change of books:
// the queue counts follow books notices, and an acknowledgement whose record
// equals the local row writes no books column of its own.
void queueChanged(Connection &c);

// Puts every entry of `over` into `into`: a key already there keeps its place
// and takes the new value, a new key is appended.
void layOver(Json &into, const Json &over);

// The text under key, when the object has one; nullopt otherwise.
std::optional<QString> textAt(const Json &object, const char *key);

// The canonical ISBN-13 of the JSON value: null for anything but a valid
// ISBN text.
std::optional<QString> canonicalOf(const Json *isbn);

// The next updatedAt of a row whose stored value is `stored`: now, or
// stored + 1 when the stored value is not earlier than now.
qint64 nextUpdatedAt(qint64 stored);

// The synced keys that live in books columns (22 of them).
bool isBookColumnKey(std::string_view key);
// Keys of a merged record that the rebuild copies into the extension record.
const std::array<const char *, 8> &extensionRecordKeys();

// Writes the copy's extension record: the stored one with `values` laid over.
void writeExtensions(Connection &c, const QString &uuid, const Json &values);

// Stores one server record as the copy's shadow (see BookSyncStore::applyResponse).
void canonical(Connection &c, const Json &record, std::optional<qint64> revision = std::nullopt);
// Rebuilds the copy's books row from its shadow and its pending patches.
void materialize(Connection &c, const QString &uuid);

} // namespace sync_store
} // namespace veltrane
