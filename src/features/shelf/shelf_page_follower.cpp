#include "features/shelf/shelf_page_follower.h"

#include "data/db/app_database.h"
#include "data/errors/user_errors.h"
#include "data/graph/stream_entry.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"

namespace veltrane {

bool ShelfPageFollower::Key::sameAs(const Key &other) const
{
    return session.sameAs(other.session) && generation == other.generation && list == other.list;
}

ShelfPageFollower::ShelfPageFollower(QObject *parent) : QObject(parent) {}

ShelfPageFollower::~ShelfPageFollower()
{
    QObject::disconnect(m_connection);
}

void ShelfPageFollower::follow(ProviderRegistry &registry, const ShelfQuery &query)
{
    if (m_query && *m_query == query && m_entry)
        return;
    QObject::disconnect(m_connection);
    m_query = query;
    // The new handle first, so an instance both queries share is not dropped.
    std::shared_ptr<StreamEntry<ShelfPage>> entry = registry.facet<BooksFacet>().shelfPage().get(query);
    m_entry = std::move(entry);
    m_delivered = true;
    m_connection = connect(m_entry.get(), &ProviderNode::changed, this, [this] {
        m_delivered = true;
        emit pageChanged();
    });
}

void ShelfPageFollower::release()
{
    QObject::disconnect(m_connection);
    m_query.reset();
    m_entry.reset();
}

void ShelfPageFollower::build(const Key &current)
{
    std::optional<ShelfPage> shown;
    Key shownKey = current;
    Shows shows = Shows::Loading;
    QString error;

    if (m_entry) {
        const AsyncValue<ShelfPage> &page = m_entry->state();
        if (page.hasValue() && (m_delivered || !m_lastPage)) {
            // The database is the one the page arrived from: a library switch
            // after that never lends the old page the new library's key.
            m_lastPage = page.value();
            m_lastKey.session = current.session;
        }
        m_delivered = false;
        if (page.state() == AsyncState::value) {
            // Remembered with this build's generation and list: a change that
            // keeps the library (a sign-in) leaves the page usable.
            m_lastKey.generation = current.generation;
            m_lastKey.list = current.list;
            shown = page.value();
            shownKey = m_lastKey;
        } else if (page.isLoading() && !page.hasValue() && m_lastPage && m_lastKey.sameAs(current)) {
            // Keep the previous page on screen until the new one arrives.
            shown = m_lastPage;
            shownKey = m_lastKey;
        } else if (page.hasError()) {
            shows = Shows::Failed;
            error = userError(page.error());
        }
    } else if (m_lastPage && m_lastKey.sameAs(current)) {
        // Released: the page it had stays while its key holds.
        shown = m_lastPage;
        shownKey = m_lastKey;
    }
    if (shown)
        shows = Shows::Page;
    m_shown = std::move(shown);
    m_shownKey = shownKey;
    m_shows = shows;
    m_errorText = error;
}

} // namespace veltrane
