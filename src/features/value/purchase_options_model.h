#pragma once

// The places to buy at the end of the book page: the options of
// AffiliateService::optionsFor in two groups, "Where to buy" and "Listen",
// each row a shop that opens in the browser.

#include "data/value/purchase_option.h"
#include "screen/screen_model.h"

#include <QList>
#include <QLocale>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

class PurchaseOptionsModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The options as toVariantList gives them, in list order.
    Q_PROPERTY(QVariantList options READ options WRITE setOptions NOTIFY optionsChanged)
    // The rows of each group: {index, title, subtitle}; index is the option's
    // place in `options`, for open().
    Q_PROPERTY(QVariantList whereToBuy READ whereToBuy NOTIFY optionsChanged)
    Q_PROPERTY(QVariantList listen READ listen NOTIFY optionsChanged)
    // Some link carries a partner id.
    Q_PROPERTY(bool showCommissionNote READ showCommissionNote NOTIFY optionsChanged)

public:
    explicit PurchaseOptionsModel(QObject *parent = nullptr);
    ~PurchaseOptionsModel() override;

    QVariantList options() const;
    void setOptions(const QVariantList &options);
    const QList<PurchaseOption> &optionList() const { return m_options; }
    void setOptionList(QList<PurchaseOption> options);

    QVariantList whereToBuy() const { return rows(false); }
    QVariantList listen() const { return rows(true); }
    bool showCommissionNote() const;

    // The row's subtitle: the price in the locale's simple currency format
    // (US dollars when the option names no currency), the note and "Price
    // via " and the source, each when present, joined with " · ".
    static QString subtitle(const PurchaseOption &option, const QLocale &locale = QLocale());

    // A QML form of the options and back ({storeLabel, format ("print",
    // "ebook", "audiobook"), link, partnerLink, note, priceAmount,
    // priceCurrency, priceSource}; absent values left out).
    static QVariantMap toVariant(const PurchaseOption &option);
    static QVariantList toVariantList(const QList<PurchaseOption> &options);
    static std::optional<PurchaseOption> fromVariant(const QVariant &value);

    // A row's tap: opens its link in the browser; when that fails and the
    // section is still shown, the snack bar "Could not open " and the shop.
    Q_INVOKABLE void open(int index);
    QCoro::Task<void> _open(int index);

signals:
    void optionsChanged();
    void openFinished();

private:
    QVariantList rows(bool audiobooks) const;

    QList<PurchaseOption> m_options;
};

} // namespace veltrane
