#pragma once

#include "data/models/library_scope.h"

#include <QCoroFwd>
#include <QList>
#include <QString>

namespace veltrane {

// The library folders under the documents directory, and the one-time legacy
// migration with the seeding of the local library.
class LibraryScopeStore {
public:
    explicit LibraryScopeStore(QString documentsDirectory);

    const QString &documentsDirectory() const { return m_documents; }

    // libraries/<id> under the documents directory; creates nothing. An id that
    // is not "local-v1", "recovered-v1" or a lower-case digest is refused.
    QString directory(const LibraryScope &scope) const;
    // Creates the folder with its parents when missing; returns <folder>/library.sqlite.
    QCoro::Task<QString> databaseFile(LibraryScope scope) const;
    QCoro::Task<QList<LibraryScope>> available() const;
    QCoro::Task<void> retainDeletedAccount(LibraryScope scope) const;
    QCoro::Task<void> recoverLegacy() const;
    QCoro::Task<void> seedLocalFromRecovered() const;

private:
    QString m_documents;
};

// The live copies (of both lists) that a library on this device holds.
struct LibraryBookCount {
    LibraryScope scope;
    qint64 copies = 0;
};

// The libraries on this device other than `open` that hold live copies, in
// the order of LibraryScopeStore::available, each read on a connection of
// its own that is closed again. A library that cannot be read is left out:
// the count only tells the user where books are, it never blocks.
QCoro::Task<QList<LibraryBookCount>> booksInOtherLibraries(const LibraryScopeStore &store, LibraryScope open);

} // namespace veltrane
