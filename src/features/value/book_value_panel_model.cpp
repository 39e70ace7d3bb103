/*
 * Turns a library copy's valuation into the texts, flags and list index that a card shows, and
 * runs the two actions that change it. A new context or uuid subscribes to that copy's feed entry.
 * Each feed update, clock change or estimated-value change rebuilds the whole presentation through
 * the static present(), which reads no members. The price check and the format change share one
 * busy flag, so they exclude each other. Their results come back through the feed, while the
 * message reports how the request itself went.
 */
#include "features/value/book_value_panel_model.h"

#include "data/graph/stream_entry.h"
#include "data/value/edition_formats.h"
#include "data/value/valuation_service.h"
#include "platform/openable_link.h"
#include "screen/logging.h"
#include "screen/mutation_sync.h"
#include "providers/provider_registry.h"
#include "screen/registry_clock.h"
#include "providers/value_facet.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QUrl>

namespace veltrane {

namespace {

// A missing key, a JSON null and a parent that is not an object all give nullptr, so callers need
// one test. The pointer points into the object passed in and is valid only as long as that object
// lives unchanged.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Text only; another kind of value counts as absent.
std::optional<QString> textOf(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    // The type is tested first because get_ref throws when the value is of another kind.
    if (!value || !value->is_string())
        return std::nullopt;
    return toQ(value->get_ref<const std::string &>());
}

// Evidence the server may send as text or as a number ("Good", 0.8).
std::optional<QString> shownAsText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return toQ(value->get_ref<const std::string &>());
    // dump() writes the JSON form, so 0.8 reads "0.8" and true reads "true". Arrays and objects
    // fall through and count as absent.
    if (value->is_number() || value->is_boolean())
        return toQ(value->dump());
    return std::nullopt;
}

// A flag has to be a real JSON true; the text "true" or the number 1 counts as false.
bool isTrue(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// The order of the tests decides. A manual value wins over whatever status the automatic one has,
// and the reason is looked at only when the status is none of the three named here. An unknown
// status with an unknown reason ends at the last line.
QString explanationFor(bool manual, const QString &status, const QString &reason)
{
    if (manual)
        return QStringLiteral("Your own value · kept when prices refresh");
    if (status == QLatin1String("available"))
        return QStringLiteral("Replacement estimate for this edition");
    if (status == QLatin1String("pending"))
        return QStringLiteral("Checking prices for this edition…");
    if (status == QLatin1String("stale"))
        return QStringLiteral("The last price is out of date, so it isn’t counted");
    if (reason == QLatin1String("not_checked"))
        return QStringLiteral("Check the price or add your own value.");
    if (reason == QLatin1String("rate_limited") || reason == QLatin1String("provider_rate_limited"))
        return QStringLiteral("Pricing is busy. Try again in a moment.");
    if (reason == QLatin1String("no_matches") || reason == QLatin1String("no_comparables")
        || reason == QLatin1String("insufficient_evidence"))
        return QStringLiteral("No matching sales for this edition yet.");
    return QStringLiteral("No price found for this edition yet.");
}

// Joins whichever parts are present. With condition "Good", source "X" and confidence 0.8 and
// nothing else, the result is "Good · via X · 0.8 confidence · shipping & tax not confirmed".
QString evidenceFor(const Json &automatic, const std::optional<QString> &copyFormat)
{
    QStringList parts;
    if (std::optional<QString> condition = shownAsText(automatic, "condition"))
        parts.append(*condition);
    // The format the estimate was made for goes before the copy's own. Only an absent one falls
    // back: an empty text from the server stays empty and adds no part.
    std::optional<QString> format = textOf(automatic, "format");
    if (!format)
        format = copyFormat;
    if (format && !format->isEmpty())
        parts.append(editionFormatLabel(*format));
    if (std::optional<QString> source = textOf(automatic, "source"))
        parts.append(QStringLiteral("via ") + *source);
    if (std::optional<QString> confidence = shownAsText(automatic, "confidence"))
        parts.append(*confidence + QStringLiteral(" confidence"));
    // A date sent as text or as a fraction is skipped, as is one that friendlyDate turns into an
    // empty string.
    if (const Json *observed = member(automatic, "observedAt"); observed && observed->is_number_integer()) {
        const QString date = friendlyDate(observed->get<qint64>());
        if (!date.isEmpty())
            parts.append(date);
    }
    // Missing flags read as false, so one of the four texts is appended in each case and the
    // evidence of an automatic value is not empty, even for an empty object.
    const bool shipping = isTrue(automatic, "shippingIncluded");
    const bool tax = isTrue(automatic, "taxIncluded");
    if (shipping && tax)
        parts.append(QStringLiteral("shipping & tax included"));
    else if (shipping)
        parts.append(QStringLiteral("shipping included, tax not confirmed"));
    else if (tax)
        parts.append(QStringLiteral("tax included, shipping not confirmed"));
    else
        parts.append(QStringLiteral("shipping & tax not confirmed"));
    return parts.join(QStringLiteral(" · "));
}

} // namespace

QString BookValuePanelModel::dollars(qint64 cents)
{
    // The cents are written digit by digit to keep the leading zero: 705 gives 7 dollars and minor
    // 5, whose digits 0 and 5 make "$7.05".
    const qint64 minor = cents % 100;
    return QStringLiteral("$") + count(cents / 100) + QLatin1Char('.') + QLatin1Char(char('0' + minor / 10))
        + QLatin1Char(char('0' + minor % 10));
}

bool BookValuePanelModel::stackButtons(qreal textScale, qreal windowWidth)
{
    // Both limits are exclusive: at a scale of exactly 1.3 and a width of exactly 360 the buttons
    // still stand side by side.
    return textScale > 1.3 || windowWidth < 360;
}

BookValuePanelModel::Presentation BookValuePanelModel::present(const BookValueState &state, qint64 nowMs,
                                                               bool hasEstimatedValue)
{
    Presentation out;
    // Read before the try block, so that the user's own value is at hand when the automatic part
    // cannot be read.
    const std::optional<Money> manual = state.manual();
    QString status;
    QString reason;
    std::optional<Money> effective;
    try {
        status = state.status(nowMs);
        reason = state.reason();
        effective = state.effective(nowMs);
    } catch (const std::exception &error) {
        // A valuation the server wrote in a shape this build cannot read
        // counts as none.
        qCWarning(lcScreens).noquote() << "Unreadable valuation:" << error.what();
        // All three results are set again, because the exception may have come after some of them
        // were already assigned. A manual value stays effective and keeps its own explanation;
        // without one the card reads "Not valued yet" and invites a price check.
        status = QStringLiteral("unavailable");
        reason = QStringLiteral("not_checked");
        effective = manual;
    }

    out.valued = effective.has_value();
    out.valueText = effective ? dollars(effective->cents()) : QStringLiteral("Not valued yet");
    out.explanation = explanationFor(manual.has_value(), status, reason);

    // An unreadable format counts as no format: the evidence then relies on the valuation's own,
    // and the drop-down shows its first entry.
    std::optional<QString> copyFormat;
    try {
        copyFormat = state.format();
    } catch (const std::exception &) {
    }
    // This local copy must outlive the pointer that member() returns into it below.
    const std::optional<Json> valuation = state.valuation();
    if (valuation) {
        const Json *automatic = member(*valuation, "automatic");
        if (automatic && automatic->is_object()) {
            out.evidence = evidenceFor(*automatic, copyFormat);
            if (std::optional<QString> source = textOf(*automatic, "sourceUrl")) {
                // Strict parsing leaves a malformed address empty, and an empty URL is relative,
                // so it is dropped here along with addresses that have no scheme. What remains
                // must still pass isOpenableLink.
                const QUrl url(*source, QUrl::StrictMode);
                if (!url.isRelative() && isOpenableLink(url))
                    out.sourceUrl = *source;
            }
        }
    }
    // Index 0 stands both for no format and for a key that the list of formats does not know.
    out.formatIndex = copyFormat ? int(editionFormatIndex(*copyFormat).value_or(0)) : 0;
    out.editLabel = manual || hasEstimatedValue ? QStringLiteral("Edit value") : QStringLiteral("Set value");
    return out;
}

BookValuePanelModel::BookValuePanelModel(QObject *parent)
    : ScreenModel(parent), m_now([this] { return registryNowMs(registry()); })
{
    // Fills the card from an empty state, so that the getters have texts to give before a context
    // or a uuid arrives.
    m_presentation = present(BookValueState(Json::object()), m_now(), false);
}

BookValuePanelModel::~BookValuePanelModel() = default;

void BookValuePanelModel::onContext(ProviderRegistry *)
{
    followEntry();
}

void BookValuePanelModel::setUuid(const QString &uuid)
{
    if (m_uuid == uuid)
        return;
    m_uuid = uuid;
    emit uuidChanged();
    followEntry();
}

void BookValuePanelModel::setHasEstimatedValue(bool has)
{
    if (m_hasEstimatedValue == has)
        return;
    m_hasEstimatedValue = has;
    // update() emits presentationChanged, which is also the notify signal of hasEstimatedValue.
    update();
}

void BookValuePanelModel::setClock(std::function<qint64()> now)
{
    m_now = std::move(now);
    update();
}

QStringList BookValuePanelModel::formatLabels() const
{
    QStringList labels;
    for (const EditionFormat &format : editionFormats())
        labels.append(format.label);
    return labels;
}

QString BookValuePanelModel::checkLabel() const
{
    return m_busy ? QStringLiteral("Checking…") : QStringLiteral("Check price");
}

void BookValuePanelModel::followEntry()
{
    // The old connection goes first, so an update for the previous copy can no longer reach this
    // panel.
    disconnect(m_entryConnection);
    m_entry.reset();
    ProviderRegistry *registry = this->registry();
    if (registry && !m_uuid.isEmpty()) {
        m_entry = registry->facet<ValueFacet>().bookValue().get(m_uuid);
        m_entryConnection = follow(m_entry.get(), [this] { update(); });
    }
    // Runs without an entry too, so that clearing the uuid or losing the registry also clears the
    // previous copy's value from the card.
    update();
}

void BookValuePanelModel::update()
{
    std::optional<BookValueState> state;
    if (m_entry) {
        const AsyncValue<BookValueState> &current = m_entry->state();
        // A value that comes together with an error is not used.
        if (current.hasValue() && !current.hasError())
            state = current.value();
    }
    // Until the feed delivers (or while it fails): an empty details map.
    m_presentation = present(state ? *state : BookValueState(Json::object()), m_now(), m_hasEstimatedValue);
    emit presentationChanged();
}

void BookValuePanelModel::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void BookValuePanelModel::setMessage(const QString &message)
{
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void BookValuePanelModel::checkPrice()
{
    run(_checkPrice(), QStringLiteral("The price check"));
}

QCoro::Task<void> BookValuePanelModel::_checkPrice()
{
    // Nothing suspends between this test and setBusy(true), so a second click cannot slip in
    // between.
    if (m_busy)
        co_return;
    // This object and the registry can both be destroyed during the wait. The guards turn null
    // then, and self is tested before any member is touched again.
    QPointer<BookValuePanelModel> self(this);
    QPointer<ProviderRegistry> registry = this->registry();
    const QString uuid = m_uuid;
    setBusy(true);
    bool requested = false;
    try {
        // The shared pointer lives in the coroutine's frame and so keeps the service alive across
        // the wait.
        std::shared_ptr<ValuationService> service =
            registry ? registry->facet<ValueFacet>().valuationServiceProvider()->value() : nullptr;
        // Thrown to reach the handler below, so a closed library ends in the same message as a
        // failed request.
        if (!service)
            throw StateError(QStringLiteral("No library is open."));
        // Not a braced list inside co_await: g++ 12 miscompiles that.
        QStringList uuids{uuid};
        co_await service->refresh(std::move(uuids));
        requested = true;
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Price check failed:" << error.what();
    }
    // The page may have closed meanwhile.
    if (!self)
        co_return;
    // The sync has its own handler: the server has already accepted the request, so a sync that
    // cannot start is logged and the message still says the check was requested.
    if (requested) {
        try {
            startMutationSync(mutationSyncTriggerOf(registry, "the value panel"));
        } catch (const std::exception &error) {
            qCWarning(lcScreens).noquote() << "No sync after the price check:" << error.what();
        }
        setMessage(QString::fromUtf8(kRequested));
    } else {
        setMessage(QString::fromUtf8(kCheckFailed));
    }
    // Busy is cleared before the signal, so a listener may start the next action at once.
    setBusy(false);
    emit actionFinished();
}

void BookValuePanelModel::chooseFormat(int index)
{
    run(_chooseFormat(index), QStringLiteral("The edition format change"));
}

QCoro::Task<void> BookValuePanelModel::_chooseFormat(int index)
{
    // The range test comes before the list is indexed below; it also turns away the -1 of a
    // drop-down without a selection.
    if (m_busy || index < 0 || index >= editionFormats().size())
        co_return;
    QPointer<BookValuePanelModel> self(this);
    QPointer<ProviderRegistry> registry = this->registry();
    const QString uuid = m_uuid;
    const QString key = editionFormats()[index].key;
    setBusy(true);
    bool saved = false;
    try {
        std::shared_ptr<ValuationService> service =
            registry ? registry->facet<ValueFacet>().valuationServiceProvider()->value() : nullptr;
        if (!service)
            throw StateError(QStringLiteral("No library is open."));
        std::optional<QString> format = key;
        co_await service->setEdition(uuid, std::move(format));
        // Set before the sync starts, so an exception from the sync does not show the "could not
        // save" message for a format that was stored.
        saved = true;
        startMutationSync(mutationSyncTriggerOf(registry, "the value panel"));
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Saving the edition format failed:" << error.what();
    }
    if (!self)
        co_return;
    if (!saved)
        setMessage(QString::fromUtf8(kFormatFailed));
    setBusy(false);
    emit actionFinished();
}

void BookValuePanelModel::openSource()
{
    // present() has already filtered the address, so an empty one means there is no link to open.
    if (m_presentation.sourceUrl.isEmpty())
        return;
    openLink(QUrl(m_presentation.sourceUrl));
}

} // namespace veltrane
