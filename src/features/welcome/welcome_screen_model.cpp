/*
 * Drives the welcome guide: the text of its pages, the page on show and the ways of leaving it.
 * Three registry providers feed one refresh, which caches their values and signals only when
 * something the pages use has changed. Leaving by an action writes the seen flag first and
 * navigates afterwards, so a failed write keeps the guide open with an error. Leaving by a pop
 * cannot wait, so the write then runs in a coroutine that does not depend on the model. The
 * finished and shown flags keep these two paths from doing the same work twice.
 */
#include "features/welcome/welcome_screen_model.h"

#include "data/errors/user_errors.h"
#include "data/graph/task_entry.h"
#include "data/settings/settings_store.h"
#include "providers/guide_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/logging.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDebug>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>

namespace veltrane {

namespace {

const QString kWelcomePath = QStringLiteral("/welcome");
const QString kHome = QStringLiteral("/");

// The name is the bare file name: "backup" gives qrc:/assets/icons/backup.svg.
QUrl icon(const char *name)
{
    return QUrl(QStringLiteral("qrc:/assets/icons/") + QString::fromLatin1(name) + QStringLiteral(".svg"));
}

// Every page gets a "note" key, empty here, so the view finds the same keys in each map; pages()
// fills it in for the first page.
QVariantMap page(const QString &caption, const QString &title, const QString &body, const QUrl &iconUrl)
{
    return {
        {QStringLiteral("caption"), caption},
        {QStringLiteral("title"), title},
        {QStringLiteral("body"), body},
        {QStringLiteral("icon"), iconUrl},
        {QStringLiteral("note"), QString()},
    };
}

// Writes the flag without an awaiter; once written, the registry the guide
// belonged to reads it again (if that registry is still there). A failed
// write is only logged: the guide simply shows again next start.
QCoro::Task<void> markSeenAfterPop(std::shared_ptr<SettingsStore> settings, QPointer<ProviderRegistry> registry)
{
    // The settings pointer and the registry guard are held by value in the coroutine, so nothing
    // here reaches back to the model, which may be gone before the write ends.
    if (!settings)
        co_return;
    try {
        co_await settings->setSeenWelcome();
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Marking the guide seen:" << error.what();
        co_return;
    }
    if (registry)
        registry->facet<GuideFacet>().returningGuideProvider()->invalidate();
}

} // namespace

QString guideLibraryMessage(const std::optional<LibraryScope> &scope, bool returning)
{
    // Decided before the prefix is built, so the loading note reads the same for new and returning
    // users.
    if (!scope)
        return QStringLiteral("Your library is still loading. Give it a moment before adding books.");
    const QString prefix = returning ? QStringLiteral("Welcome back. ") : QString();
    switch (scope->kind()) {
    case LibraryKind::local:
        return prefix + QStringLiteral("New books stay in the local library on this device. Signing in does not "
                                       "upload them; choose your account library in Settings to add books there.");
    case LibraryKind::account:
        return prefix + QStringLiteral("New books go to your active account library and sync when you are signed "
                                       "in and online. Books saved only on this device stay separate.");
    case LibraryKind::recovered:
        return prefix + QStringLiteral("New books go to this recovered library. Nothing uploads automatically. "
                                       "You can switch libraries in Settings at any time.");
    }
    return {};
}

std::optional<QString> guideBackupFolder(const Json &record, const std::optional<LibraryScope> &scope)
{
    if (!record.is_object())
        return std::nullopt;
    // The folder belongs to one library: a record of another one (still
    // offered while the status reloads after a switch) says nothing here.
    const auto owner = record.find("_scopeId");
    // A record without "_scopeId" counts as ours. One that has it must hold a string equal to the
    // active library's id, so while no library is active a record that names an owner is refused.
    const bool ours = owner == record.end()
                      || (owner->is_string() && scope && toQ(owner->get<std::string>()) == scope->id());
    const auto label = record.find("destinationLabel");
    // The order matters: the label is read as a string only after it is known to exist and to be
    // one. An empty label counts as no folder.
    if (!ours || label == record.end() || !label->is_string() || label->get<std::string>().empty())
        return std::nullopt;
    return toQ(label->get<std::string>());
}

WelcomeScreenModel::WelcomeScreenModel(QObject *parent) : ScreenModel(parent) {}

WelcomeScreenModel::~WelcomeScreenModel() = default;

void WelcomeScreenModel::onContext(ProviderRegistry *registry)
{
    // Set up outside the registry check, so a pop is noticed even when there is no registry.
    followPops([this](const QString &location) { navigatorPopping(location); });
    if (registry) {
        const auto refresh = [this] { this->refresh(); };
        follow(registry->facet<GuideFacet>().returningGuideProvider(), refresh);
        follow(registry->facet<LibraryFacet>().activeLibraryScopeProvider(), refresh);
        follow(registry->facet<SyncFacet>().protectionStatusProvider(), refresh);
    }
    // The first read, made directly so the pages do not wait for a provider to change. Without a
    // registry it falls back to a new user, no library and no folder.
    refresh();
}

void WelcomeScreenModel::refresh()
{
    ProviderRegistry *registry = this->registry();
    bool returning = false;
    std::optional<LibraryScope> scope;
    // Starts as an empty object, which has no label, so an absent or failed status leads to no
    // folder.
    Json record = Json::object();
    if (registry) {
        // Values offered while an entry reloads still count, except the
        // library's: while another one is chosen the old one's note would
        // be wrong, so the guide says it is still loading. A failure counts
        // as nothing.
        const AsyncValue<bool> &flag = registry->facet<GuideFacet>().returningGuideProvider()->state();
        returning = !flag.hasError() && flag.hasValue() && flag.value();
        const AsyncValue<LibraryScope> &active = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        if (!active.isLoading() && !active.hasError() && active.hasValue())
            scope = active.value();
        const AsyncValue<Json> &status = registry->facet<SyncFacet>().protectionStatusProvider()->state();
        if (!status.hasError() && status.hasValue() && status.value().is_object())
            record = status.value();
    }

    // Uses the scope worked out just above, not m_scope, so folder and library match; it must also
    // run before scope is moved from below.
    std::optional<QString> folder = guideBackupFolder(record, scope);
    // Once both sides agree on having a value, !scope means both are empty, and m_scope is
    // dereferenced only when it is set. Kind is compared as well as id because the library note
    // depends on it.
    const bool sameScope = scope.has_value() == m_scope.has_value()
                           && (!scope || (scope->id() == m_scope->id() && scope->kind() == m_scope->kind()));
    // contentChanged makes the view read all the pages again, so it is held back when a provider
    // update alters none of the three values.
    if (returning == m_returning && sameScope && folder == m_folder)
        return;
    m_returning = returning;
    m_scope = std::move(scope);
    m_folder = std::move(folder);
    emit contentChanged();
}

void WelcomeScreenModel::setTextScale(qreal scale)
{
    if (scale == m_textScale)
        return;
    // pagerShown has no signal of its own and relies on this one: going from 1.5 to 1.6 turns it
    // false.
    m_textScale = scale;
    emit textScaleChanged();
}

void WelcomeScreenModel::setPageIndex(int index)
{
    // With four pages, -1 becomes 0 and 7 becomes 3. Clamping comes before the comparison, so
    // asking for 7 while on page 3 emits nothing.
    index = std::clamp(index, 0, kPageCount - 1);
    if (index == m_pageIndex)
        return;
    m_pageIndex = index;
    emit pageIndexChanged();
}

QString WelcomeScreenModel::nextLabel() const
{
    return lastPage() ? QStringLiteral("Close guide") : QStringLiteral("Next  →");
}

QString WelcomeScreenModel::searchLabel() const
{
    return m_returning ? QStringLiteral("Find your next book") : QStringLiteral("Search for your first book");
}

QString WelcomeScreenModel::libraryMessage() const
{
    return guideLibraryMessage(m_scope, m_returning);
}

QVariantList WelcomeScreenModel::pages() const
{
    QVariantMap first = page(
        QStringLiteral("YOUR LIVING LIBRARY"),
        m_returning ? QStringLiteral("Your library.\nReady for the next chapter.")
                    : QStringLiteral("Every book you love.\nFinally in one place."),
        QStringLiteral("Scan or search, review the book, then choose Library or Wishlist."), icon("qr_code_scanner"));
    first.insert(QStringLiteral("note"), libraryMessage());

    const std::optional<QString> &folder = m_folder;
    const QString safeBody =
        folder ? QStringLiteral("Backups of this library are saved to ") + *folder
                     + QStringLiteral(". Weekly backups run while the app is open.")
               : QStringLiteral("Choose a folder in Backup and restore and we will save a full copy of your library "
                                "there, then keep it fresh each week while the app is open.");
    // The number of entries must equal kPageCount: clamping and lastPage() use that constant, not
    // the size of this list.
    return {
        first,
        page(QStringLiteral("MAKE IT YOURS"), QStringLiteral("Complete the shelf.\nKeep every detail."),
             QStringLiteral("Add a missing cover from your camera or photos. Track reading, value, loans, and "
                            "series order from each book."),
             icon("menu_book")),
        page(QStringLiteral("SEE THE STORY"), QStringLiteral("Understand your taste.\nShare your shelf."),
             QStringLiteral("Insights reveals your reading patterns. Series Watch spots gaps, and Shelf "
                            "Personality creates a social-ready card."),
             icon("auto_awesome")),
        page(QStringLiteral("KEEP IT SAFE"), QStringLiteral("Give your books\na safe second home."), safeBody,
             icon("backup")),
    };
}

void WelcomeScreenModel::next()
{
    if (lastPage()) {
        start(kHome);
        return;
    }
    setPageIndex(m_pageIndex + 1);
}

void WelcomeScreenModel::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void WelcomeScreenModel::setErrorText(const QString &text)
{
    if (text == m_errorText)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

// One way: nothing sets the flag back to false, so finishedChanged is emitted at most once per
// model.
void WelcomeScreenModel::setFinished()
{
    if (m_finished)
        return;
    m_finished = true;
    emit finishedChanged();
}

void WelcomeScreenModel::start(const QString &route)
{
    // It catches its own failures.
    run(_start(route), QStringLiteral("Welcome guide action"));
}

// The route is taken by value because the coroutine still needs it after the caller's string may
// be gone.
QCoro::Task<void> WelcomeScreenModel::_start(QString route)
{
    // No suspension lies between this test and setBusy(true), so a second tap cannot slip in
    // between them.
    if (m_busy)
        co_return;
    QPointer<WelcomeScreenModel> self(this);
    setBusy(true);
    setErrorText(QString());
    try {
        co_await _finish();
        // The back key may have closed the guide during the write; navigating now would act on
        // whatever page lies under it.
        if (!self || !m_shown)
            co_return;
        QPointer<Navigator> navigator = context() ? context()->navigator() : nullptr;
        if (!navigator)
            co_return;
        // Popping takes this page (and this model, soon after) away: only
        // the navigator is used from here on.
        if (navigator->pop()) {
            // For "/" the pop alone is enough, as it uncovers what was there. Other routes are
            // pushed on top of that.
            if (route != kHome && navigator)
                navigator->push(route);
        } else {
            navigator->go(route);
        }
    } catch (...) {
        // Covers a failed write as well as missing settings, both thrown by _finish(). Busy is
        // cleared below, so the user can try again.
        if (self && m_shown)
            setErrorText(userError(std::current_exception()));
    }
    if (self && m_shown)
        setBusy(false);
}

QCoro::Task<void> WelcomeScreenModel::_finish()
{
    QPointer<WelcomeScreenModel> self(this);
    ProviderRegistry *registry = this->registry();
    std::shared_ptr<SettingsStore> settings = registry ? registry->facet<SettingsFacet>().settingsStore() : nullptr;
    if (!settings)
        throw StateError(QStringLiteral("The settings are not available."));
    // The write comes before the finished flag, so a failure leaves the flag unset and a later pop
    // still tries to mark the guide seen.
    co_await settings->setSeenWelcome();
    if (!self)
        co_return;
    setFinished();
    // The registry is asked for again because the context may have changed during the write. If
    // the guide was popped meanwhile, this is skipped and markSeenAfterPop does the invalidating.
    if (ProviderRegistry *now = this->registry(); m_shown && now)
        now->facet<GuideFacet>().returningGuideProvider()->invalidate();
}

void WelcomeScreenModel::navigatorPopping(const QString &location)
{
    // Only the path is compared, so "/welcome?x=1" matches too. Pops of other pages, and any after
    // the guide's own, are ignored.
    if (!m_shown || QUrl(location).path() != kWelcomePath)
        return;
    onPop();
    m_shown = false;
}

void WelcomeScreenModel::onPop()
{
    // After a start action _finish() has already set the flag, so the pop made by _start() does
    // not write the setting a second time.
    if (m_finished)
        return;
    // Set before the write has succeeded, unlike in _finish(): the page is going away and could
    // not show an error.
    setFinished();
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    run([registry] { return markSeenAfterPop(registry->facet<SettingsFacet>().settingsStore(), QPointer<ProviderRegistry>(registry)); },
        QStringLiteral("Marking the guide seen"));
}

} // namespace veltrane
