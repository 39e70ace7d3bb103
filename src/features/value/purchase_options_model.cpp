/*
 * Holds the shop offers for a book as a plain list and derives from it what QML shows. Options
 * come in either as typed values or as QML maps, which are parsed and filtered first; both ways
 * end in the same setter, whose single signal refreshes the list, both row groups and the
 * commission flag. Each row carries its option's place in the full list, and a tap sends that
 * number back to look up the link. The link opens in a coroutine that may outlive the page.
 */
#include "features/value/purchase_options_model.h"

#include "data/value/currency_format.h"
#include "screen/logging.h"
#include "screen/ui_host.h"
#include "util/async.h"

#include <QCoroTask>
#include <QDebug>
#include <QUrl>

namespace veltrane {

namespace {

QString formatKey(BookFormat format)
{
    switch (format) {
    case BookFormat::print:
        return QStringLiteral("print");
    case BookFormat::ebook:
        return QStringLiteral("ebook");
    case BookFormat::audiobook:
        return QStringLiteral("audiobook");
    }
    return QStringLiteral("print");
}

// The inverse of formatKey for its three keys. The match is exact, so "Print" or an empty string
// gives nullopt, and fromVariant then rejects the whole entry.
std::optional<BookFormat> formatOf(const QString &key)
{
    if (key == QLatin1String("print"))
        return BookFormat::print;
    if (key == QLatin1String("ebook"))
        return BookFormat::ebook;
    if (key == QLatin1String("audiobook"))
        return BookFormat::audiobook;
    return std::nullopt;
}

// Keeps absent apart from empty: a missing key or a null value gives nullopt, while an empty
// string that is present stays a value.
std::optional<QString> optionalText(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

} // namespace

PurchaseOptionsModel::PurchaseOptionsModel(QObject *parent) : ScreenModel(parent) {}

PurchaseOptionsModel::~PurchaseOptionsModel() = default;

QVariantList PurchaseOptionsModel::options() const
{
    return toVariantList(m_options);
}

// Entries with an unknown format are dropped, so places can shift: print, "cd", ebook is stored as
// print at 0 and ebook at 1. The indexes in the rows refer to this stored list, not to the list
// passed in.
void PurchaseOptionsModel::setOptions(const QVariantList &options)
{
    QList<PurchaseOption> list;
    for (const QVariant &each : options) {
        if (std::optional<PurchaseOption> option = fromVariant(each))
            list.append(std::move(*option));
    }
    setOptionList(std::move(list));
}

// Emits even when the new list equals the old one. The row groups and showCommissionNote are
// computed from m_options on each read and have no other notification, so any change to the list
// has to go through here.
void PurchaseOptionsModel::setOptionList(QList<PurchaseOption> options)
{
    m_options = std::move(options);
    emit optionsChanged();
}

bool PurchaseOptionsModel::showCommissionNote() const
{
    for (const PurchaseOption &option : m_options)
        if (option.partnerLink())
            return true;
    return false;
}

QString PurchaseOptionsModel::subtitle(const PurchaseOption &option, const QLocale &locale)
{
    QStringList parts;
    if (option.priceAmount())
        parts.append(simpleCurrency(*option.priceAmount(), option.priceCurrency().value_or(QStringLiteral("USD")),
                                    locale));
    // An empty note is skipped as well as an absent one, since it would leave a bare separator.
    // With no price, the note "Used" and the source "Shop", the result is "Used · Price via Shop".
    if (option.note() && !option.note()->isEmpty())
        parts.append(*option.note());
    if (option.priceSource())
        parts.append(QStringLiteral("Price via ") + *option.priceSource());
    return parts.join(QStringLiteral(" · "));
}

QVariantList PurchaseOptionsModel::rows(bool audiobooks) const
{
    QVariantList out;
    for (qsizetype i = 0; i < m_options.size(); ++i) {
        const PurchaseOption &option = m_options[i];
        // Audiobooks go to one group, print and ebook to the other. For print, audiobook, ebook,
        // rows(false) has indexes 0 and 2 and rows(true) has index 1: i counts the skipped options
        // too, because open() looks the index up in m_options.
        if ((option.format() == BookFormat::audiobook) != audiobooks)
            continue;
        out.append(QVariantMap{
            {QStringLiteral("index"), int(i)},
            {QStringLiteral("title"), option.storeLabel()},
            {QStringLiteral("subtitle"), subtitle(option)},
        });
    }
    return out;
}

QVariantMap PurchaseOptionsModel::toVariant(const PurchaseOption &option)
{
    QVariantMap map{
        {QStringLiteral("storeLabel"), option.storeLabel()},
        {QStringLiteral("format"), formatKey(option.format())},
        {QStringLiteral("link"), option.link()},
        {QStringLiteral("partnerLink"), option.partnerLink()},
    };
    if (option.note())
        map.insert(QStringLiteral("note"), *option.note());
    if (option.priceAmount())
        map.insert(QStringLiteral("priceAmount"), *option.priceAmount());
    if (option.priceCurrency())
        map.insert(QStringLiteral("priceCurrency"), *option.priceCurrency());
    if (option.priceSource())
        map.insert(QStringLiteral("priceSource"), *option.priceSource());
    return map;
}

QVariantList PurchaseOptionsModel::toVariantList(const QList<PurchaseOption> &options)
{
    QVariantList out;
    for (const PurchaseOption &option : options)
        out.append(toVariant(option));
    return out;
}

std::optional<PurchaseOption> PurchaseOptionsModel::fromVariant(const QVariant &value)
{
    const QVariantMap map = value.toMap();
    const std::optional<BookFormat> format = formatOf(map.value(QStringLiteral("format")).toString());
    if (!format)
        return std::nullopt;
    std::optional<double> price;
    // Checked before converting, so that a missing price stays absent instead of turning into 0
    // and being shown as a price.
    const QVariant amount = map.value(QStringLiteral("priceAmount"));
    if (amount.isValid() && !amount.isNull())
        price = amount.toDouble();
    return PurchaseOption(map.value(QStringLiteral("storeLabel")).toString(), *format,
                          map.value(QStringLiteral("link")).toString(),
                          map.value(QStringLiteral("partnerLink")).toBool(), optionalText(map, "note"), price,
                          optionalText(map, "priceCurrency"), optionalText(map, "priceSource"));
}

void PurchaseOptionsModel::open(int index)
{
    run(_open(index), QStringLiteral("Opening a shop link"));
}

QCoro::Task<void> PurchaseOptionsModel::_open(int index)
{
    // The index comes from QML and may be older than the current list. One out of range ends here
    // without openFinished.
    if (index < 0 || index >= m_options.size())
        co_return;
    // A copy, not a reference: m_options can be replaced while the browser is being asked, and the
    // label is still needed afterwards.
    const PurchaseOption option = m_options[index];
    QPointer<PurchaseOptionsModel> self(this);
    QPointer<UiHost> host = uiHost();
    if (!host)
        co_return;
    bool opened = false;
    try {
        QUrl link(option.link());
        opened = co_await host->openUrl(std::move(link));
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << "Opening a shop link failed:" << error.what();
    }
    // The page may have closed while the browser was asked.
    if (!self || !host)
        co_return;
    // Reached with opened false both when openUrl reports false and when it threw; openFinished
    // follows in either case.
    if (!opened)
        showMessage(QStringLiteral("Could not open ") + option.storeLabel());
    emit openFinished();
}

} // namespace veltrane
