/*
 * Resolves each registry accessor to the facet that owns the entry and returns what that facet
 * holds, so the registry's public face stays in one class while the entries live in their areas.
 * Three layers build on each other: entry accessors return a node, family accessors ask a keyed
 * family for the instance of one key, and the current-value accessors call an entry accessor and
 * read its value or holder. Counting the family instances goes through madeFacet instead, which
 * can answer that a facet does not exist yet. The theme setter is the one function that changes a
 * value, and it leaves the storing to run on after it returns.
 */
#include "providers/provider_registry.h"

// The accessors of the first areas' entries, each read through its facet:
// above every facet, so the registry itself includes none of them.

#include "data/account/auth_controller.h"
#include "data/graph/family.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/models/book_info.h"
#include "data/models/book_value_state.h"
#include "data/feeds/inbox_page.h"
#include "data/models/shelf_query.h"
#include "data/sync/sync_controller.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/config_facet.h"
#include "providers/feeds_facet.h"
#include "providers/guide_facet.h"
#include "providers/library_facet.h"
#include "providers/lookup_facet.h"
#include "providers/series_facet.h"
#include "providers/settings_facet.h"
#include "providers/sync_facet.h"
#include "providers/theme_facet.h"
#include "providers/theme_mode_notifier.h"
#include "providers/value_facet.h"
#include "util/async.h"

namespace veltrane {

// --- Entries ------------------------------------------------------------------------

PlainEntry<std::shared_ptr<SettingsStore>> *ProviderRegistry::settingsStoreProvider() const
{
    // The facet owns its entries and disposes them when the registry goes, so this pointer is
    // borrowed, as with the other entry accessors: do not delete it or keep it past the registry.
    return facet<SettingsFacet>().settingsStoreProvider();
}
LibraryScopeStoreProvider *ProviderRegistry::libraryScopeStoreProvider() const
{
    return facet<SettingsFacet>().libraryScopeStoreProvider();
}
PlainEntry<std::shared_ptr<MovementDraftStore>> *ProviderRegistry::movementDraftStoreProvider() const
{
    return facet<SettingsFacet>().movementDraftStoreProvider();
}
StateHolderEntry<LibrarySelection> *ProviderRegistry::librarySelectionProvider() const
{
    return facet<LibraryFacet>().librarySelectionProvider();
}
ActiveLibraryScopeProvider *ProviderRegistry::activeLibraryScopeProvider() const
{
    return facet<LibraryFacet>().activeLibraryScopeProvider();
}
LibraryDatabaseFileProvider *ProviderRegistry::libraryDatabaseFileProvider() const
{
    return facet<LibraryFacet>().libraryDatabaseFileProvider();
}
PlainEntry<std::shared_ptr<AppDatabase>> *ProviderRegistry::databaseProvider() const
{
    // The value behind this entry can be null: without a database path the entry's maker returns
    // no database. Code that reads it has to check first.
    return facet<LibraryFacet>().databaseProvider();
}
StateHolderEntry<BaseUrlNotifier> *ProviderRegistry::baseUrlProvider() const
{
    return facet<AccountFacet>().baseUrlProvider();
}
PlainEntry<std::shared_ptr<ApiClient>> *ProviderRegistry::apiClientProvider() const
{
    return facet<AccountFacet>().apiClientProvider();
}
PlainEntry<std::shared_ptr<AuthService>> *ProviderRegistry::authServiceProvider() const
{
    return facet<AccountFacet>().authServiceProvider();
}
StateHolderEntry<AuthController> *ProviderRegistry::authControllerProvider() const
{
    // A state holder entry gives access to an object through holder(), where a plain entry gives a
    // value through value(); the current-value accessors at the end differ accordingly.
    return facet<AccountFacet>().authControllerProvider();
}
StateHolderEntry<SyncController> *ProviderRegistry::syncControllerProvider() const
{
    return facet<SyncFacet>().syncControllerProvider();
}
PlainEntry<std::shared_ptr<SyncService>> *ProviderRegistry::syncServiceProvider() const
{
    return facet<SyncFacet>().syncServiceProvider();
}
PlainEntry<MutationSyncTrigger> *ProviderRegistry::mutationSyncTriggerProvider() const
{
    return facet<SyncFacet>().mutationSyncTriggerProvider();
}
TaskEntry<Json> *ProviderRegistry::protectionStatusProvider() const
{
    // A task entry gets its result when its coroutine ends, so there is no current-value shortcut
    // for it below; a reader has to deal with the waiting and failed states.
    return facet<SyncFacet>().protectionStatusProvider();
}
PlainEntry<std::shared_ptr<CollectionService>> *ProviderRegistry::collectionServiceProvider() const
{
    return facet<SeriesFacet>().collectionServiceProvider();
}
StreamEntry<QList<Book>> *ProviderRegistry::seriesBooksProvider() const
{
    // The library and wishlist accessors return this same type from another facet. A mix-up
    // between the three would still compile, so check the facet and the method name when changing
    // one.
    return facet<SeriesFacet>().seriesBooksProvider();
}
PlainEntry<std::shared_ptr<ValuationService>> *ProviderRegistry::valuationServiceProvider() const
{
    return facet<ValueFacet>().valuationServiceProvider();
}
PlainEntry<std::shared_ptr<BookRepository>> *ProviderRegistry::bookRepositoryProvider() const
{
    return facet<BooksFacet>().bookRepositoryProvider();
}
PlainEntry<std::shared_ptr<MovementService>> *ProviderRegistry::movementServiceProvider() const
{
    return facet<BooksFacet>().movementServiceProvider();
}
PlainEntry<std::shared_ptr<CoverAssetStore>> *ProviderRegistry::coverAssetStoreProvider() const
{
    return facet<BooksFacet>().coverAssetStoreProvider();
}
PlainEntry<std::shared_ptr<CoverRecoveryService>> *ProviderRegistry::coverRecoveryServiceProvider() const
{
    return facet<BooksFacet>().coverRecoveryServiceProvider();
}
TaskEntry<qint64> *ProviderRegistry::coverIssueCountProvider() const
{
    return facet<BooksFacet>().coverIssueCountProvider();
}
PlainEntry<std::shared_ptr<ImportService>> *ProviderRegistry::importServiceProvider() const
{
    return facet<BooksFacet>().importServiceProvider();
}
PlainEntry<std::shared_ptr<ExportService>> *ProviderRegistry::exportServiceProvider() const
{
    return facet<BooksFacet>().exportServiceProvider();
}
StreamEntry<QList<Book>> *ProviderRegistry::libraryProvider() const
{
    return facet<BooksFacet>().libraryProvider();
}
StreamEntry<QList<Book>> *ProviderRegistry::wishlistProvider() const
{
    return facet<BooksFacet>().wishlistProvider();
}
PlainEntry<std::shared_ptr<NotificationService>> *ProviderRegistry::notificationServiceProvider() const
{
    return facet<FeedsFacet>().notificationServiceProvider();
}
PlainEntry<std::shared_ptr<NativeFeedService>> *ProviderRegistry::nativeFeedServiceProvider() const
{
    return facet<FeedsFacet>().nativeFeedServiceProvider();
}
PlainEntry<std::shared_ptr<RemoteConfigService>> *ProviderRegistry::remoteConfigServiceProvider() const
{
    return facet<ConfigFacet>().remoteConfigServiceProvider();
}
StateHolderEntry<AppConfigNotifier> *ProviderRegistry::appConfigProvider() const
{
    return facet<ConfigFacet>().appConfigProvider();
}
PlainEntry<std::shared_ptr<AffiliateService>> *ProviderRegistry::affiliateServiceProvider() const
{
    return facet<ConfigFacet>().affiliateServiceProvider();
}
PlainEntry<std::shared_ptr<BookLookupService>> *ProviderRegistry::lookupServiceProvider() const
{
    return facet<LookupFacet>().lookupServiceProvider();
}
PlainEntry<std::shared_ptr<EnrichmentService>> *ProviderRegistry::enrichmentServiceProvider() const
{
    return facet<LookupFacet>().enrichmentServiceProvider();
}
PlainEntry<std::shared_ptr<ScanFeedback>> *ProviderRegistry::scanFeedbackProvider() const
{
    return facet<LookupFacet>().scanFeedbackProvider();
}
PlainEntry<std::shared_ptr<ScanBatchStore>> *ProviderRegistry::scanBatchStoreProvider() const
{
    return facet<LookupFacet>().scanBatchStoreProvider();
}
StreamEntry<QList<ScanBatchItem>> *ProviderRegistry::scanBatchItemsProvider() const
{
    return facet<LookupFacet>().scanBatchItemsProvider();
}
StateHolderEntry<ThemeModeNotifier> *ProviderRegistry::themeModeProvider() const
{
    return facet<ThemeFacet>().themeModeProvider();
}
TaskEntry<bool> *ProviderRegistry::returningGuideProvider() const
{
    return facet<GuideFacet>().returningGuideProvider();
}

// --- Families -----------------------------------------------------------------------

std::shared_ptr<StreamEntry<std::optional<Book>>> ProviderRegistry::bookByIdProvider(qint64 id) const
{
    // The caller gets a share in the instance for this id, not a borrowed pointer as with the
    // entries above. Ids 7 and 8 lead to two instances, each following its own row.
    return facet<BooksFacet>().bookById().get(id);
}
std::shared_ptr<StreamEntry<ShelfPage>> ProviderRegistry::shelfPageProvider(const ShelfQuery &query) const
{
    // The whole query is the key, so any part of it that takes part in key comparison leads to a
    // page stream of its own.
    return facet<BooksFacet>().shelfPage().get(query);
}
std::shared_ptr<StreamEntry<BookValueState>> ProviderRegistry::bookValueProvider(const QString &uuid) const
{
    return facet<ValueFacet>().bookValue().get(uuid);
}
std::shared_ptr<TaskEntry<std::optional<BookInfo>>> ProviderRegistry::bookLookupProvider(const QString &isbn) const
{
    // The text is passed on as given, without tidying: "0-306-40615-2" and "0306406152" go to the
    // family as two different keys. Callers that want one shared lookup must settle on one form
    // first.
    return facet<LookupFacet>().bookLookup().get(isbn);
}
std::shared_ptr<StreamEntry<InboxPage>> ProviderRegistry::inboxPageProvider(int page) const
{
    // No range check happens here; the page number goes to the family unchanged.
    return facet<FeedsFacet>().inboxPage().get(page);
}
ProviderRegistry::FamilySizes ProviderRegistry::familySizes() const
{
    // Only the facets made so far hold instances.
    FamilySizes sizes;
    // madeFacet returns a pointer that is null for a facet not made yet, while facet returns a
    // reference and cannot say so. A facet that is missing leaves its counts as FamilySizes starts
    // them: with only the books facet made, bookById and shelfPage are filled in and the other
    // three stay untouched.
    if (const BooksFacet *books = madeFacet<BooksFacet>()) {
        sizes.bookById = books->bookById().size();
        sizes.shelfPage = books->shelfPage().size();
    }
    if (const ValueFacet *value = madeFacet<ValueFacet>())
        sizes.bookValue = value->bookValue().size();
    if (const LookupFacet *lookup = madeFacet<LookupFacet>())
        sizes.bookLookup = lookup->bookLookup().size();
    if (const FeedsFacet *feeds = madeFacet<FeedsFacet>())
        sizes.inboxPage = feeds->inboxPage().size();
    return sizes;
}

// --- Current values -------------------------------------------------------------------

std::shared_ptr<SettingsStore> ProviderRegistry::settingsStore() const
{
    // Read from the entry at each call, not from a copy kept in the registry, so a call after a
    // recomputation gives the new value. The same holds for the accessors that follow.
    return settingsStoreProvider()->value();
}
std::shared_ptr<ScanFeedback> ProviderRegistry::scanFeedback() const
{
    return scanFeedbackProvider()->value();
}
std::shared_ptr<AppDatabase> ProviderRegistry::database() const
{
    // One database is made per path, so a pointer kept across a switch to another library still
    // refers to the old one. Ask again for each piece of work, and expect null while no library's
    // path is known.
    return databaseProvider()->value();
}
std::shared_ptr<BookRepository> ProviderRegistry::bookRepository() const
{
    // The streams that watch this entry check its value for null before use; callers of this
    // shortcut need the same check.
    return bookRepositoryProvider()->value();
}
std::shared_ptr<MovementService> ProviderRegistry::movementService() const
{
    return movementServiceProvider()->value();
}
std::shared_ptr<CoverAssetStore> ProviderRegistry::coverAssetStore() const
{
    return coverAssetStoreProvider()->value();
}
AuthController *ProviderRegistry::authController() const
{
    // The holder belongs to its entry, so this raw pointer is borrowed like the entry itself.
    return authControllerProvider()->holder();
}
SyncController *ProviderRegistry::syncController() const
{
    return syncControllerProvider()->holder();
}
LibrarySelection *ProviderRegistry::librarySelection() const
{
    // The entry's build resets this object in place when the sign-in state changes: the pointer
    // can stay the same while the pick behind it is dropped.
    return librarySelectionProvider()->holder();
}
MutationSyncTrigger ProviderRegistry::mutationSyncTrigger() const
{
    // The entry holds the trigger itself, not a shared pointer to it, so this returns a trigger by
    // value.
    return mutationSyncTriggerProvider()->value();
}
ThemeModeNotifier *ProviderRegistry::themeModeNotifier() const
{
    return themeModeProvider()->holder();
}

// Reads the live holder and not the stored setting, so it gives a newly set mode even while the
// write is still running.
ThemeMode ProviderRegistry::themeMode() const
{
    return themeModeNotifier()->mode();
}

// Does not wait for the storing. A failed write ends in a warning with the text below and does not
// reach the caller, who cannot learn from this call whether the mode was kept.
void ProviderRegistry::setThemeMode(ThemeMode mode)
{
    // The mode is published before this returns; only the write goes on.
    detach(themeModeNotifier()->set(mode), warnOnFailure(QStringLiteral("Theme mode could not be stored")));
}

} // namespace veltrane
