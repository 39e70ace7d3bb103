#pragma once

// OrganizationService: applies one organize action to one copy, in one
// transaction of the library database: the copy's patch (through
// BookRepository::applyPatch, so the row, the extension record and the sync
// outbox are written together) and, under a receipt, the copy's undo entry.
// It refuses the copy when it changed since the caller's preview, when it
// was removed, or when the caller's library is no longer the one in use.
// One instance per use; it keeps no state.

#include "data/organization/organization.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QString>

#include <functional>
#include <optional>

namespace veltrane {

class AppDatabase;
class Connection;

struct OrganizationAssignOptions {
    // False once the caller's library is no longer the one in use. Asked
    // before and after the write; false after it rolls the write back.
    std::function<bool()> isActive{};
    // The organization receipt that records the change, if any.
    std::optional<QString> receiptId{};
};

class OrganizationService {
public:
    explicit OrganizationService(AppDatabase &database);

    AppDatabase &database() const { return *m_db; }

    // Applies `organization` to the copy with this uuid. `expected` is the
    // copy's details map as the caller's preview saw it (nullopt: no check).
    // True when a patch was written; false when the copy needed no change or
    // was already handled under the receipt. StateError "The active library
    // changed.", "This copy was removed.", "This organization operation has
    // ended. Create a new preview." or "Organization changed elsewhere.
    // Reopen the editor."; the FormatErrors of toPatch; whatever applyPatch
    // raises. Any failure leaves the database as it was.
    // options.isActive is asked on the interface thread.
    QCoro::Task<bool> assign(QString uuid, Organization organization, std::optional<Json> expected,
                             OrganizationAssignOptions options = {});

    // The same inside the caller's transaction on `c` (joined through a
    // savepoint). Here isActive is called on the connection's thread.
    static bool assign(Connection &c, const QString &uuid, const Organization &organization,
                       const std::optional<Json> &expected, const OrganizationAssignOptions &options);

    static QString activeLibraryChangedMessage();
    static QString copyRemovedMessage();
    static QString changedElsewhereMessage();

private:
    AppDatabase *m_db;
};

} // namespace veltrane
