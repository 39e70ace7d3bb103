#pragma once

// The copies of the open library whose cover photo needs attention, 20 to a
// page, each with the guidance of its cover issue and three ways out: retry
// that copy's transfer, replace the photo on the book page, or restore a full
// backup when the photo itself is gone.
//
// The page of issues is read again on every start and end of a sync, when the
// library's database changes and after a retry or a visit to the book page;
// an answer overtaken by a newer read is dropped. The count is the registry's
// cover issue count: while it reloads or failed the last count stays, and
// only a fresh count lowers the page. A library switch raises the library
// generation: work begun before ends without effect.

#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace veltrane {

struct CoverRecoveryIssue;

class CoverRecoveryScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // "loading" (the scope loads or has no value), "failed" (the scope
    // failed) or "ready".
    Q_PROPERTY(QString body READ body NOTIFY changed)
    // The state of the shown page: "loading", "failed", "empty" or "items".
    Q_PROPERTY(QString issuesState READ issuesState NOTIFY changed)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
    Q_PROPERTY(QString emptyMessage READ emptyMessage NOTIFY changed)
    // One map per issue: uuid, title, guidance, attempts (the small line),
    // restore (the photo is gone: a full backup may help).
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(int page READ page NOTIFY changed)
    Q_PROPERTY(qint64 count READ count NOTIFY changed)
    Q_PROPERTY(bool pagerShown READ pagerShown NOTIFY changed)
    Q_PROPERTY(QString pagerText READ pagerText NOTIFY changed)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY changed)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString busyCopy READ busyCopy NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool accountLibrary READ accountLibrary NOTIFY changed)
    Q_PROPERTY(bool syncRunning READ syncRunning NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)

public:
    static constexpr int pageSize = 20;

    explicit CoverRecoveryScreenModel(QObject *parent = nullptr);
    ~CoverRecoveryScreenModel() override;

    QString body() const;
    QString issuesState() const;
    QString emptyTitle() const;
    QString emptyMessage() const;
    QVariantList cards() const;
    int page() const { return m_page; }
    qint64 count() const { return m_count; }
    bool pagerShown() const { return m_count > pageSize || m_page > 0; }
    QString pagerText() const;
    bool previousEnabled() const { return m_page > 0 && !busy(); }
    bool nextEnabled() const { return qint64(m_page + 1) * pageSize < m_count && !busy(); }
    QString message() const { return m_message.value_or(QString()); }
    QString busyCopy() const { return m_busyCopy.value_or(QString()); }
    bool busy() const { return m_busyCopy.has_value(); }
    bool accountLibrary() const;
    bool syncRunning() const;
    // The scope is an account library and a session is signed in.
    bool syncPossible() const;
    bool retryEnabled() const { return !busy() && !syncRunning() && syncPossible(); }
    quint64 libraryGeneration() const { return m_generation; }

    // "2 attempts · Last tried Mar 4, 2026 9:05 PM" for an issue object.
    static QString attemptsLine(const Json &issue);

    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void syncLibrary();
    Q_INVOKABLE void retry(const QString &uuid);
    Q_INVOKABLE void replacePhoto(const QString &uuid);
    Q_INVOKABLE void restoreBackup();

    QCoro::Task<void> _retry(QString uuid);
    QCoro::Task<void> _replacePhoto(QString uuid);
    // Reads the shown page again (the completion of the newest read).
    QCoro::Task<void> _loadPage();

    static QString retriedMessage();
    static QString stillFailingMessage();

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void scopeChanged();
    void refresh();
    void countChanged();
    void setPage(int page);
    void reloadPage();
    void reloadAll();

    int m_page = 0;
    quint64 m_generation = 0;
    std::optional<QString> m_busyCopy;
    std::optional<QString> m_message;
    std::optional<QString> m_shownLibrary;
    qint64 m_count = 0;
    // The shown page: its read number, and its issues once read.
    quint64 m_pageRequest = 0;
    int m_loadedPage = -1;
    bool m_pageLoading = true;
    bool m_pageFailed = false;
    QList<CoverRecoveryIssue> m_issues;
};

} // namespace veltrane
