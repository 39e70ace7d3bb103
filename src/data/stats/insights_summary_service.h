#pragma once

// InsightsSummaryService: the open library turned into one InsightsSummary,
// and a live feed of it that loads again after every committed write to
// books and, while it is listened to and not paused, once a minute (an
// automatic value can expire without any write).
//
// The figures equal those of the plain statements over the value expression
// (InventoryValueSql::cte), but are read from the shelf's stored value parts
// (ShelfFacts) and a narrow index of books (Schema::insightsIndex), and the
// top lists are split in C++: the plain statements take seconds on a large
// library, mostly for the ISBN canonicalisation inside the value expression
// and the recursive split with its trim, and the wide rows of books cost a
// good part of a second to read.
//
// Manual values: SQLite rounds estimated_value*100 half away from zero, the
// rest of the application reads a stored dollar number through
// Money::fromLegacy; the correction adds the difference of the rare rows
// that land on a half cent, so totalMinor agrees with what the book pages
// show.

#include "data/stats/insights_summary.h"

#include <QCoroFwd>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace veltrane {

class AppDatabase;
class Connection;
class InsightsSummaryWatch;

class InsightsSummaryService {
public:
    using TopList = QList<QPair<QString, qint64>>;
    // The current time in epoch milliseconds.
    using Now = std::function<qint64()>;
    // Starts a periodic timer calling `tick` every `interval` until the
    // returned handle is dropped.
    using StartTimer =
        std::function<std::shared_ptr<void>(std::chrono::milliseconds interval, std::function<void()> tick)>;
    struct Clock {
        Now now;               // default: the system's
        StartTimer startTimer; // default: a QTimer on the calling thread
    };

    static constexpr std::chrono::milliseconds kRefreshInterval{60'000};
    static constexpr int kTopCount = 5;

    explicit InsightsSummaryService(std::shared_ptr<AppDatabase> database, Clock clock = {});

    // One summary in one transaction. Fails with the database's error or
    // FormatError("Invalid saved amount.") for a half-cent manual value
    // that Money cannot read.
    QCoro::Task<InsightsSummary> load() const;
    // A single-listener feed; nothing runs before InsightsSummaryWatch::listen.
    std::unique_ptr<InsightsSummaryWatch> watch() const;

    // The synchronous forms, on a connection inside a transaction.
    static InsightsSummary load(Connection &c, qint64 nowMs);
    enum class TopColumn { authors, categories };
    // Every comma-separated piece of the owned copies' column, trimmed;
    // empty pieces dropped; grouped by exact text. Ordered by count, then by
    // where it was first seen (book id, then place in that book's text).
    static TopList top(Connection &c, TopColumn column);
    // Both lists from one read of the owned copies.
    static std::pair<TopList, TopList> topAuthorsAndGenres(Connection &c);
    static qint64 manualRoundingCorrection(Connection &c);

    const Clock &clock() const { return m_clock; }
    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

private:
    std::shared_ptr<AppDatabase> m_database;
    Clock m_clock;
};

// The feed of one watch. Listen once; pause() stops loads and the timer (a
// hidden screen), resume() loads once and restarts the timer, cancel() ends
// it. A write to books loads once no further write has come for
// kChangeQuiet; triggers during a load fold into one more load after it; a
// load that was started before a pause, resume or cancel publishes nothing.
class InsightsSummaryWatch : public QObject {
public:
    using OnData = std::function<void(const InsightsSummary &)>;
    using OnError = std::function<void(std::exception_ptr)>;

    // How long the writes to books must pause before they load the summary.
    static constexpr std::chrono::milliseconds kChangeQuiet{300};

    explicit InsightsSummaryWatch(InsightsSummaryService service, QObject *parent = nullptr);
    ~InsightsSummaryWatch() override;

    // The first (and only) listener: follows the writes to books, loads at
    // once (queued) and starts the minute's timer. A second call raises.
    void listen(OnData onData, OnError onError);
    void pause();
    void resume();
    void cancel();

    bool isActive() const { return m_active; }
    bool isPaused() const { return m_paused; }
    bool isBusy() const { return m_busy; }
    // A write to books waits for its quiet time before it loads.
    bool changePending() const { return m_quiet.isActive(); }
    quint64 generation() const { return m_generation; }
    // Loads started so far (tests).
    int loadsStarted() const { return m_loadsStarted; }

private:
    void refresh();
    void noteChange();
    QCoro::Task<void> runLoad();
    void startTimer();
    void followChanges();
    void emitError(std::exception_ptr error);

    InsightsSummaryService m_service;
    OnData m_onData;
    OnError m_onError;
    bool m_listening = false;
    bool m_active = true;
    bool m_paused = false;
    bool m_busy = false;
    bool m_rerun = false;
    quint64 m_generation = 0;
    int m_loadsStarted = 0;
    std::shared_ptr<void> m_timer;
    QTimer m_quiet;
    QList<QMetaObject::Connection> m_changes;
};

} // namespace veltrane
