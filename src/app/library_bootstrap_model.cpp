/*
 * Folds the states of the library scope and the database file into one status with an id and a
 * path. A change of either provider leads to update(), which works out all three values from
 * scratch, stores them and then signals those that differ.
 */
#include "app/library_bootstrap_model.h"

#include "providers/library_facet.h"
#include "app/loan_reminder_host.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"

#include <QDir>
#include <QFileInfo>

namespace veltrane {

LibraryBootstrapModel::LibraryBootstrapModel(ProviderRegistry *registry, QObject *parent)
    : QObject(parent), m_registry(registry)
{
    connect(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), &ProviderNode::changed, this, &LibraryBootstrapModel::update);
    connect(registry->facet<LibraryFacet>().libraryDatabaseFileProvider(), &ProviderNode::changed, this, &LibraryBootstrapModel::update);
    update();
    m_reminderHost = new LoanReminderHost(registry, nullptr, this);
}

void LibraryBootstrapModel::update()
{
    if (!m_registry)
        return;
    const auto &scope = m_registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    const auto &file = m_registry->facet<LibraryFacet>().libraryDatabaseFileProvider()->state();

    Status status = Loading;
    QString id;
    QString path;
    // An error in either provider wins, even while the other is still loading.
    if (scope.hasError() || file.hasError()) {
        status = Failed;
    } else if (scope.hasValue() && file.hasValue()) {
        // While a switch is under way the file can still be the old library's:
        // never show a view whose scope and file belong to different libraries.
        if (QFileInfo(file.value()).absoluteDir().dirName() == scope.value().id()) {
            // The file's parent folder must bear the scope's id: scope "a" with a file in folder
            // "a" opens, but with one in folder "b" stays Loading with an empty id and path.
            status = Open;
            id = scope.value().id();
            path = file.value();
        }
    }

    // Compared before the members are overwritten and emitted after all three are set, so a slot
    // never reads a new status beside an old id.
    const bool statusMoved = status != m_status;
    const bool idMoved = id != m_libraryId;
    const bool fileMoved = path != m_databaseFile;
    m_status = status;
    m_libraryId = id;
    m_databaseFile = path;
    if (statusMoved)
        emit statusChanged();
    if (idMoved)
        emit libraryIdChanged();
    if (fileMoved)
        emit databaseFileChanged();
}

} // namespace veltrane
