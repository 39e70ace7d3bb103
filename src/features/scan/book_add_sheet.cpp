#include "features/scan/book_add_sheet.h"

#include "data/db/app_database.h"
#include "providers/provider_registry.h"
#include "providers/screen_context.h"
#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

const QUrl &BookAddSheet::source()
{
    static const QUrl url(QStringLiteral("qrc:/Veltrane/features/scan/BookAddSheet.qml"));
    return url;
}

BookAddSheet::BookAddSheet(QObject *parent) : HostedDialog(parent), m_edition(BookInfo::Fields{}) {}

BookAddSheet::BookAddSheet(ScreenContext *context, BookInfo edition, BookList list, QObject *parent)
    : HostedDialog(parent), m_context(context), m_edition(std::move(edition)), m_list(list)
{
    if (ProviderRegistry *registry = context ? context->registry() : nullptr)
        m_openedDatabase = registry->database();
}

BookAddSheet::~BookAddSheet() = default;

ScreenContext *BookAddSheet::context() const
{
    return m_context;
}

void BookAddSheet::setContext(ScreenContext *context)
{
    if (m_context == context)
        return;
    m_context = context;
    emit contextChanged();
}

QString BookAddSheet::title() const
{
    return m_edition.title();
}

QString BookAddSheet::authorLine() const
{
    return m_edition.authorLine();
}

QString BookAddSheet::coverUrl() const
{
    return sharpCoverUrl(m_edition.coverUrl()).value_or(QString());
}

QString BookAddSheet::isbnLine() const
{
    const QString isbn = m_edition.isbn().value_or(QString()).trimmed();
    if (isbn.isEmpty())
        return m_edition.source();
    return QStringLiteral("ISBN ") + isbn + QStringLiteral(" · ") + m_edition.source();
}

QString BookAddSheet::description() const
{
    return m_edition.description().value_or(QString()).trimmed();
}

void BookAddSheet::setListIndex(int index)
{
    if (m_saving || index < 0 || index > 1 || index == int(m_list))
        return;
    m_list = BookList(index);
    emit listChanged();
    emit addLabelChanged();
}

QString BookAddSheet::addLabel() const
{
    if (m_saving)
        return QStringLiteral("Saving…");
    return m_list == BookList::wishlist ? QStringLiteral("Add to Wishlist") : QStringLiteral("Add to Library");
}

void BookAddSheet::add() {}

void BookAddSheet::addAnotherCopy() {}

void BookAddSheet::openExisting() {}

void BookAddSheet::cancel()
{
    if (!m_saving)
        close(std::nullopt);
}

QCoro::Task<void> BookAddSheet::_save(bool)
{
    co_return;
}

void BookAddSheet::setSaving(bool saving)
{
    if (m_saving == saving)
        return;
    m_saving = saving;
    emit savingChanged();
    emit addLabelChanged();
}

void BookAddSheet::setMessage(const QString &message)
{
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void BookAddSheet::close(std::optional<AddBookResult> result)
{
    if (m_closed)
        return;
    m_closed = true;
    m_result = result;
    requestClose();
}

QCoro::Task<std::optional<AddBookResult>> showBookAddSheet(ScreenContext *context, BookInfo edition, BookList list)
{
    QPointer<UiHost> ui = context ? context->uiHost() : nullptr;
    if (!ui)
        throw StateError(QStringLiteral("There is no view to show the add sheet in."));
    // Deleted later: the view's sheet may still be bound to it while it closes.
    std::unique_ptr<BookAddSheet, void (*)(BookAddSheet *)> sheet(
        new BookAddSheet(context, std::move(edition), list), [](BookAddSheet *s) { s->deleteLater(); });
    co_await ui->showHostedDialog(BookAddSheet::source(), sheet.get());
    co_return sheet->result();
}

} // namespace veltrane
