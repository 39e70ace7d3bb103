#pragma once

// Follows the shelf page of one query and decides what the page area shows:
// the page, the previous page while the next one loads, a progress
// indicator or the failure. Each build remembers the page on screen together
// with its key (the library session it came from, the screen's generation,
// the list), so a card opens only for the library and generation of the build
// that showed it, and a new query keeps the old page up only while that key
// still holds.

#include "data/models/book.h"
#include "data/books/shelf_query.h"
#include "screen/library_session.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class ProviderRegistry;
template <typename T>
class StreamEntry;

class ShelfPageFollower : public QObject {
    Q_OBJECT
public:
    struct Key {
        // Holds the database weakly: a switch is free to close it.
        LibrarySession session;
        quint64 generation = 0;
        BookList list = BookList::library;

        // Both hold one library session (LibrarySession::sameAs), generation
        // and list.
        bool sameAs(const Key &other) const;
    };

    enum class Shows { Loading, Failed, Page };

    explicit ShelfPageFollower(QObject *parent = nullptr);
    ~ShelfPageFollower() override;

    // Follows the page of `query` from the registry's shelf page provider;
    // nothing happens for the query already followed.
    void follow(ProviderRegistry &registry, const ShelfQuery &query);

    // Stops following (the stream's query no longer re-runs for this
    // follower); the page on screen stays for its key, and the next
    // follow() keeps it up until the new stream delivers.
    void release();

    // One build of the page area under the screen's current key.
    void build(const Key &current);

    Shows shows() const { return m_shows; }
    // The page on screen, and the key of the build that showed it.
    const std::optional<ShelfPage> &shown() const { return m_shown; }
    const Key &shownKey() const { return m_shownKey; }
    // The failure's user text while shows() is Failed.
    const QString &errorText() const { return m_errorText; }

signals:
    // The followed page published: the page area is built again.
    void pageChanged();

private:
    std::optional<ShelfQuery> m_query;
    std::shared_ptr<StreamEntry<ShelfPage>> m_entry;
    QMetaObject::Connection m_connection;
    // The entry published (or is new) since the last build.
    bool m_delivered = false;

    std::optional<ShelfPage> m_lastPage;
    Key m_lastKey;

    Shows m_shows = Shows::Loading;
    std::optional<ShelfPage> m_shown;
    Key m_shownKey;
    QString m_errorText;
};

} // namespace veltrane
