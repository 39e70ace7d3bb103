#pragma once

// The state of the welcome guide: its four pages and the one on show, the
// start actions that close the guide and lead to a first task, and the
// marking of the guide as seen (by an action, or by the back key). What the
// pages say follows the active library, whether the guide was seen before
// (the registry's returning flag) and the library's backup folder.

#include "data/models/library_scope.h"
#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QMetaObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

// The note on page 1 about where new books go: a loading note while there is
// no active library yet, else one per kind of library, after "Welcome back. "
// for a returning user.
QString guideLibraryMessage(const std::optional<LibraryScope> &scope, bool returning);

// The backup folder the last page names: the protection record's
// "destinationLabel" when the record is this library's (its "_scopeId" is
// the active library's, or it names none); none otherwise.
std::optional<QString> guideBackupFolder(const Json &record, const std::optional<LibraryScope> &scope);

class WelcomeScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The desktop's text scale (the view binds AppTheme.textScale).
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
    // False above a text scale of 1.5: only the shown page is drawn, and
    // only "Next" moves on.
    Q_PROPERTY(bool pagerShown READ pagerShown NOTIFY textScaleChanged)
    Q_PROPERTY(int pageIndex READ pageIndex WRITE setPageIndex NOTIFY pageIndexChanged)
    Q_PROPERTY(int pageCount READ pageCount CONSTANT)
    Q_PROPERTY(bool lastPage READ lastPage NOTIFY pageIndexChanged)
    // "Next  →", or "Close guide" on the last page.
    Q_PROPERTY(QString nextLabel READ nextLabel NOTIFY pageIndexChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)
    // Shown above the actions; empty when there is none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(bool returning READ returning NOTIFY contentChanged)
    Q_PROPERTY(QString searchLabel READ searchLabel NOTIFY contentChanged)
    Q_PROPERTY(QString libraryMessage READ libraryMessage NOTIFY contentChanged)
    // One map per page: caption, title (two lines), body, icon, and on the
    // first page the library note.
    Q_PROPERTY(QVariantList pages READ pages NOTIFY contentChanged)

public:
    static constexpr int kPageCount = 4;
    // Above this text scale the pages do not swipe.
    static constexpr qreal kPagerMaxTextScale = 1.5;

    explicit WelcomeScreenModel(QObject *parent = nullptr);
    ~WelcomeScreenModel() override;

    qreal textScale() const { return m_textScale; }
    void setTextScale(qreal scale);
    bool pagerShown() const { return m_textScale <= kPagerMaxTextScale; }
    int pageIndex() const { return m_pageIndex; }
    // The page a swipe settled on (clamped to the pages).
    void setPageIndex(int index);
    static int pageCount() { return kPageCount; }
    bool lastPage() const { return m_pageIndex == kPageCount - 1; }
    QString nextLabel() const;
    bool busy() const { return m_busy; }
    bool finished() const { return m_finished; }
    const QString &errorText() const { return m_errorText; }
    bool returning() const { return m_returning; }
    QString searchLabel() const;
    QString libraryMessage() const;
    QVariantList pages() const;

    // "Next  →": the next page; on the last page, "Close guide": start "/".
    Q_INVOKABLE void next();

    // A start action: marks the guide seen, closes it and opens `route` over
    // what lay under it ("/": nothing more), or makes `route` the only page
    // when the guide was the only one. A second request while one runs does
    // nothing; a failure shows its text and leaves the guide open.
    Q_INVOKABLE void start(const QString &route);
    // The same, for a caller that waits for it.
    QCoro::Task<void> _start(QString route);
    // Marks the guide seen: writes the setting, sets the finished flag and,
    // while the screen stands, has the returning flag read again. Raises
    // when the write fails (the flag then stays unset).
    QCoro::Task<void> _finish();
    // The guide was closed by the back key (or a back button): marks it seen
    // without waiting, unless it already was; a failed write is dropped.
    void onPop();

signals:
    void textScaleChanged();
    void pageIndexChanged();
    void busyChanged();
    void finishedChanged();
    void errorTextChanged();
    void contentChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void navigatorPopping(const QString &location);
    void refresh();
    void setBusy(bool busy);
    void setErrorText(const QString &text);
    void setFinished();

    qreal m_textScale = 1;
    int m_pageIndex = 0;
    bool m_busy = false;
    bool m_finished = false;
    // False once the guide's page was popped: nothing on screen to update.
    bool m_shown = true;
    QString m_errorText;
    // From the registry.
    bool m_returning = false;
    std::optional<LibraryScope> m_scope;
    std::optional<QString> m_folder;
};

} // namespace veltrane
