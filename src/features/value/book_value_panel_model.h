#pragma once

// The card under a library copy's "Value" section: what the copy is worth and
// why, the evidence of an automatic value, the edition binding, and the
// price check. It follows bookValueProvider for the copy; the edit-value
// action belongs to the book page (the panel only asks for it).

#include "data/models/book_value_state.h"
#include "screen/screen_model.h"

#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <functional>
#include <memory>

namespace veltrane {

template <typename T>
class StreamEntry;

class BookValuePanelModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The copy.
    Q_PROPERTY(QString uuid READ uuid WRITE setUuid NOTIFY uuidChanged)
    // The copy's row holds an estimated value (the book page knows its Book).
    Q_PROPERTY(bool hasEstimatedValue READ hasEstimatedValue WRITE setHasEstimatedValue NOTIFY presentationChanged)

    Q_PROPERTY(QString valueText READ valueText NOTIFY presentationChanged)
    // There is an effective value (else valueText is "Not valued yet", muted).
    Q_PROPERTY(bool valued READ valued NOTIFY presentationChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY presentationChanged)
    // "" without an automatic value.
    Q_PROPERTY(QString evidence READ evidence NOTIFY presentationChanged)
    // The source's address when it is an https one, else "" (no link).
    Q_PROPERTY(QString sourceUrl READ sourceUrl NOTIFY presentationChanged)
    Q_PROPERTY(QStringList formatLabels READ formatLabels CONSTANT)
    Q_PROPERTY(int formatIndex READ formatIndex NOTIFY presentationChanged)
    // "Set value" or "Edit value".
    Q_PROPERTY(QString editLabel READ editLabel NOTIFY presentationChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // "Check price", or "Checking…" while busy.
    Q_PROPERTY(QString checkLabel READ checkLabel NOTIFY busyChanged)
    // The outcome of the last action; "" until there is one.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    static constexpr const char *kRequested = "Price check requested. Sync to see the result.";
    static constexpr const char *kCheckFailed = "Could not check the price. Sign in and check your connection.";
    static constexpr const char *kFormatFailed = "Could not save the edition format.";

    // What the card shows for one value state.
    struct Presentation {
        QString valueText;
        bool valued = false;
        QString explanation;
        QString evidence;
        QString sourceUrl;
        int formatIndex = 0;
        QString editLabel;
    };
    static Presentation present(const BookValueState &state, qint64 nowMs, bool hasEstimatedValue);

    // Cents as US dollars: 123450 is "$1,234.50".
    static QString dollars(qint64 cents);

    // The two buttons stand one above the other with large text or in a
    // narrow window.
    Q_INVOKABLE static bool stackButtons(qreal textScale, qreal windowWidth);

    explicit BookValuePanelModel(QObject *parent = nullptr);
    ~BookValuePanelModel() override;

    const QString &uuid() const { return m_uuid; }
    void setUuid(const QString &uuid);
    bool hasEstimatedValue() const { return m_hasEstimatedValue; }
    void setHasEstimatedValue(bool has);

    const QString &valueText() const { return m_presentation.valueText; }
    bool valued() const { return m_presentation.valued; }
    const QString &explanation() const { return m_presentation.explanation; }
    const QString &evidence() const { return m_presentation.evidence; }
    const QString &sourceUrl() const { return m_presentation.sourceUrl; }
    QStringList formatLabels() const;
    int formatIndex() const { return m_presentation.formatIndex; }
    const QString &editLabel() const { return m_presentation.editLabel; }
    bool busy() const { return m_busy; }
    QString checkLabel() const;
    const QString &message() const { return m_message; }

    // The clock the staleness of a valuation is judged by (tests).
    void setClock(std::function<qint64()> now);

    // "Check price": asks the server to value the copy, then starts a sync
    // that brings the result. Ignored while busy. Returns at once.
    Q_INVOKABLE void checkPrice();
    QCoro::Task<void> _checkPrice();
    // The edition drop-down: stores the chosen binding. Ignored while busy
    // or for no entry (-1). Returns at once.
    Q_INVOKABLE void chooseFormat(int index);
    QCoro::Task<void> _chooseFormat(int index);
    // "View source": opens the https source in the browser.
    Q_INVOKABLE void openSource();

signals:
    void uuidChanged();
    void presentationChanged();
    void busyChanged();
    void messageChanged();
    // An action finished (tests).
    void actionFinished();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void followEntry();
    void update();
    void setBusy(bool busy);
    void setMessage(const QString &message);

    QString m_uuid;
    bool m_hasEstimatedValue = false;
    std::shared_ptr<StreamEntry<BookValueState>> m_entry;
    QMetaObject::Connection m_entryConnection;
    std::function<qint64()> m_now;
    Presentation m_presentation;
    bool m_busy = false;
    QString m_message;
};

} // namespace veltrane
