#pragma once

#include "data/models/book_format.h"

#include <QString>
#include <optional>

namespace veltrane {

// One place to buy a title, as the book page lists it. Audiobook options go
// under "Listen", the others under "Where to buy".
class PurchaseOption {
public:
    PurchaseOption(QString storeLabel, BookFormat format, QString link, bool partnerLink,
                   std::optional<QString> note = std::nullopt,
                   std::optional<double> priceAmount = std::nullopt,
                   std::optional<QString> priceCurrency = std::nullopt,
                   std::optional<QString> priceSource = std::nullopt)
        : m_storeLabel(std::move(storeLabel)), m_format(format), m_link(std::move(link)),
          m_partnerLink(partnerLink), m_note(std::move(note)), m_priceAmount(priceAmount),
          m_priceCurrency(std::move(priceCurrency)), m_priceSource(std::move(priceSource))
    {
    }

    const QString &storeLabel() const { return m_storeLabel; }
    BookFormat format() const { return m_format; }
    // The HTTPS address opened in the browser.
    const QString &link() const { return m_link; }
    // The link carries a partner id (the page then shows the commission note).
    bool partnerLink() const { return m_partnerLink; }
    const std::optional<QString> &note() const { return m_note; }
    const std::optional<double> &priceAmount() const { return m_priceAmount; }
    // US dollars when none.
    const std::optional<QString> &priceCurrency() const { return m_priceCurrency; }
    // Shown after "Price via ".
    const std::optional<QString> &priceSource() const { return m_priceSource; }

private:
    QString m_storeLabel;
    BookFormat m_format;
    QString m_link;
    bool m_partnerLink;
    std::optional<QString> m_note;
    std::optional<double> m_priceAmount;
    std::optional<QString> m_priceCurrency;
    std::optional<QString> m_priceSource;
};

} // namespace veltrane
