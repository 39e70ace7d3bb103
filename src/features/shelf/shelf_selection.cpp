/*
 * Keeps the set of selected copy ids and turns it, with the run's counters, into the texts of the
 * selection bar; the bulk functions hold no state and work from their arguments. A menu entry
 * carries an action name, actionNamed turns that name back into a BulkAction, and patchFor builds
 * the JSON change for one copy. The flags and counters of a run are read here but not changed, so
 * whoever drives the run sets and resets them.
 */
#include "features/shelf/shelf_selection.h"

#include "util/json.h"
#include "util/text_format.h"

#include <QVariantMap>

namespace veltrane {

void ShelfSelection::setActive(bool active)
{
    m_active = active;
    if (!active)
        m_ids.clear();
}

void ShelfSelection::toggle(qint64 id)
{
    // remove returns false when the id was not in the set, and that is the case in which it must
    // be added.
    if (!m_ids.remove(id))
        m_ids.insert(id);
}

void ShelfSelection::add(const QList<qint64> &ids)
{
    for (qint64 id : ids)
        m_ids.insert(id);
}

void ShelfSelection::clear()
{
    // Leaves running, done and total as they are, so clearing during a run does not disturb its
    // progress text.
    m_active = false;
    m_ids.clear();
}

QString ShelfSelection::statusText() const
{
    if (running)
        return QStringLiteral("%1 of %2 completed").arg(done).arg(total);
    return QStringLiteral("%1 selected").arg(m_ids.size());
}

qsizetype ShelfSelection::outsideCount(const QList<qint64> &pageIds) const
{
    // With 5 selected and 2 of them on the page the result is 3. Each id may appear once in
    // pageIds, since a repeated one would be subtracted twice.
    qsizetype onPage = 0;
    for (qint64 id : pageIds)
        onPage += m_ids.contains(id) ? 1 : 0;
    return m_ids.size() - onPage;
}

QString ShelfSelection::outsideText(const QList<qint64> &pageIds) const
{
    const qsizetype outside = running ? 0 : outsideCount(pageIds);
    return outside > 0 ? QStringLiteral("%1 selected outside this page").arg(outside) : QString();
}

namespace bulk {

namespace {
// Shared by menuEntries and actionNamed, so that each name the menu hands out is recognised when
// it comes back.
const QString kOrganize = QStringLiteral("organize");
const QString kMove = QStringLiteral("move");
const QString kUnread = QStringLiteral("unread");
const QString kReading = QStringLiteral("reading");
const QString kRead = QStringLiteral("read");
const QString kRemove = QStringLiteral("remove");
} // namespace

std::optional<BulkAction> actionNamed(const QString &name)
{
    static const QList<std::pair<QString, BulkAction>> names{
        {kOrganize, BulkAction::organize}, {kMove, BulkAction::move},     {kUnread, BulkAction::unread},
        {kReading, BulkAction::reading},   {kRead, BulkAction::read},     {kRemove, BulkAction::remove}};
    for (const auto &[text, action] : names) {
        if (text == name)
            return action;
    }
    return std::nullopt;
}

QVariantList menuEntries(BookList list)
{
    auto entry = [](const QString &action, const QString &label) {
        return QVariantMap{{QStringLiteral("action"), action}, {QStringLiteral("label"), label}};
    };
    QVariantList out{entry(kOrganize, QStringLiteral("Assign shelf, location & tags")),
                     entry(kMove, QStringLiteral("Move to other shelf"))};
    if (list == BookList::library) {
        out << entry(kUnread, QStringLiteral("Mark as unread")) << entry(kReading, QStringLiteral("Mark as reading"))
            << entry(kRead, QStringLiteral("Mark as read"));
    }
    out << entry(kRemove, QStringLiteral("Remove selected"));
    return out;
}

Json patchFor(BulkAction action, BookList from, const Book &copy, qint64 nowMs)
{
    Json patch = Json::object();
    if (action == BulkAction::move) {
        if (from == BookList::library) {
            patch["list"] = 1;
        } else {
            patch["list"] = 0;
            patch["ownershipState"] = "active";
            if (!copy.acquiredAt)
                patch["acquiredAt"] = nowMs;
        }
        return patch;
    }
    // Expects a status action here: organize or remove would also fall through to 2 and mark the
    // copy as read.
    const int status = action == BulkAction::unread ? 0 : action == BulkAction::reading ? 1 : 2;
    patch["status"] = status;
    // A copy without times that is marked as read gets nowMs for both start and finish.
    if (status >= 1 && !copy.readingStartedAt)
        patch["readingStartedAt"] = nowMs;
    if (status == 2 && !copy.readingFinishedAt)
        patch["readingFinishedAt"] = nowMs;
    // An explicit null, because leaving the key out would not express that the time is to be
    // cleared.
    if (status == 0)
        patch["readingFinishedAt"] = nullptr;
    return patch;
}

QString organizeResult(qint64 changed, qint64 unchanged, qint64 conflicted, qint64 failed, bool cancelled)
{
    QString text = copies(changed) + QStringLiteral(" changed; ") + QString::number(unchanged) +
                   QStringLiteral(" unchanged; ") + QString::number(conflicted) + QStringLiteral(" conflicted; ") +
                   QString::number(failed) + QStringLiteral(" failed.");
    if (cancelled)
        text += QStringLiteral(" Remaining copies were cancelled.");
    return text;
}

} // namespace bulk

} // namespace veltrane
