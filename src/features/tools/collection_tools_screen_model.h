#pragma once

// The collection tools hub: grouped entries that lead to the screens working
// on the whole collection, the inventory report with its cancel banner, and
// the undo of a recent organization change.
//
// A change of the active library (a scope that is loading, failed, or of
// another id than the last one seen) raises the library generation and
// cancels a running report, also while its options dialog is still open.
// Every step of a running report or undo after a wait goes on only while
// _goesOn holds for the session and generation taken when it began; a report or undo overtaken that way ends without a message, and
// the export removes its file.

#include "screen/screen_model.h"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;

class CollectionToolsScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool reportRunning READ reportRunning NOTIFY changed)
    Q_PROPERTY(bool reportCancelled READ reportCancelled NOTIFY changed)
    Q_PROPERTY(bool undoRunning READ undoRunning NOTIFY changed)
    // The active scope holds an account library: the two review entries show.
    Q_PROPERTY(bool accountLibrary READ accountLibrary NOTIFY changed)
    // The entries of each group in order: [{key, icon, title, subtitle, enabled}].
    Q_PROPERTY(QVariantList organizeTools READ organizeTools NOTIFY changed)
    Q_PROPERTY(QVariantList dataTools READ dataTools NOTIFY changed)
    Q_PROPERTY(QVariantList updatesTools READ updatesTools NOTIFY changed)

public:
    static constexpr int kMessageMs = 4000;
    static constexpr const char *kReportFailed = "The inventory report could not be created. Please retry.";
    static constexpr const char *kUndoFailed = "Organization undo could not finish. Review and retry.";

    explicit CollectionToolsScreenModel(QObject *parent = nullptr);
    ~CollectionToolsScreenModel() override;

    bool reportRunning() const { return m_reportRunning; }
    bool reportCancelled() const { return m_reportCancelled; }
    bool undoRunning() const { return m_undoRunning; }
    bool accountLibrary() const;
    quint64 libraryGeneration() const { return m_generation; }

    QVariantList organizeTools() const { return toolsOf(Group::organize); }
    QVariantList dataTools() const { return toolsOf(Group::data); }
    QVariantList updatesTools() const { return toolsOf(Group::updates); }

    // An entry tapped. `screenRect` is the screen's rectangle in window
    // coordinates and `windowSize` the window's, for the report's share
    // origin; the other entries ignore them.
    Q_INVOKABLE void activate(const QString &key, const QRectF &screenRect, const QSizeF &windowSize);
    // The banner's "Cancel report".
    Q_INVOKABLE void cancelReport();

    // Where the share sheet opens from: the screen's rectangle, or 1 x 1 at
    // the window's centre while the screen has no size yet.
    static QRectF shareOrigin(const QRectF &screenRect, const QSizeF &windowSize);

    QCoro::Task<void> _exportReport(QRectF origin);
    QCoro::Task<void> _undoOrganization();

    // Whether work begun in `session` under `generation` may go on: the
    // generation is unchanged and the session's library is open, settled and
    // still current. The caller checks that the screen itself still stands.
    bool _goesOn(const LibrarySession &session, quint64 generation) const;

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    enum class Group { organize, data, updates };
    QVariantList toolsOf(Group group) const;
    void scopeArrived();
    void notify(const QString &text) const;

    bool m_reportRunning = false;
    bool m_reportCancelled = false;
    bool m_undoRunning = false;
    quint64 m_generation = 0;
    // The scope state seen last: whether one was, and its library id.
    bool m_scopeSeen = false;
    std::optional<QString> m_scopeId;
};

} // namespace veltrane
