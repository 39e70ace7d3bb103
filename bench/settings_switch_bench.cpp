// A library switch from the settings screen of the real application binary
// under Xvfb, driven through its diagnostics probe (VELTRANE_PROBE): the
// application starts on an empty local library, opens the settings screen
// and taps the row of a recovered library, and the time runs from the tap
// until the new view's shelf has painted its first page. The recovered
// library holds 100,000 copies in one case and none in the other; the two
// cases alternate, side by side in one run (target: the big library within
// 1.2 times the empty one).
//
// Every switch starts its own application over the home as prepared (the
// three library files, the settings with the welcome guide seen, no
// caches), so no switch profits from what an earlier one left behind.
//
// The 100,000 copies are all on the Library shelf (no wishlist, loaned,
// departed or removed copies); their content otherwise follows the
// realistic generator.
//
// Xvfb: $VELTRANE_XVFB_DISPLAY when set, else a server of our own on a free
// display. With VELTRANE_BENCH_VERBOSE set, every switch lists the probe's
// marks from the tap on.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/library_generator.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace veltrane;

namespace {

constexpr int kCopies = 100'000;
constexpr auto kMarkTimeout = std::chrono::seconds(60);
// The recovered library of the big case and the one of the empty case.
const QString kFullId = QStringLiteral("recovered-v1");
const QString kEmptyId = QStringLiteral("5e").repeated(32);

std::int64_t monotonicUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// ---- Xvfb ------------------------------------------------------------------

class Display {
public:
    ~Display()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    const std::string &name()
    {
        if (!m_name.empty())
            return m_name;
        if (const char *given = std::getenv("VELTRANE_XVFB_DISPLAY"); given && *given) {
            m_name = given;
            return m_name;
        }
        for (int n = 140; n < 200; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0)
                continue;
            const std::string display = ":" + std::to_string(n);
            std::vector<std::string> args{"Xvfb", display, "-screen", "0", "1920x1200x24", "-nolisten", "tcp"};
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0)
                break;
            for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::access(socket.c_str(), F_OK) != 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
                continue;
            }
            m_pid = pid;
            m_name = display;
            return m_name;
        }
        throw std::runtime_error("no X display: set VELTRANE_XVFB_DISPLAY or install Xvfb");
    }

private:
    std::string m_name;
    pid_t m_pid = 0;
};

struct Home {
    QString path;
    QString documents;
};

// ---- the home with its three libraries --------------------------------------

QCoro::Task<void> makeLibrary(QString file, int copies)
{
    AppDatabase db(file);
    // The first job creates the schema; the generator fills the file.
    auto fill = db.run(
        [](Connection &c, int n) {
            if (n > 0) {
                test::LibraryProfile profile;
                profile.copies = n;
                profile.wishlistPercent = 0;
                profile.loanedPercent = 0;
                profile.departedPercent = 0;
                profile.removedPercent = 0;
                test::generateLibrary(c, profile);
            }
            return 0;
        },
        copies);
    co_await fill;
    co_await db.close();
}

QCoro::Task<void> prepareDocuments(QString documents)
{
    const QDir libraries(QDir(documents).filePath(QStringLiteral("libraries")));
    for (const auto &[id, copies] : std::vector<std::pair<QString, int>>{
             {QStringLiteral("local-v1"), 0}, {kFullId, kCopies}, {kEmptyId, 0}}) {
        QDir().mkpath(libraries.filePath(id));
        co_await makeLibrary(libraries.filePath(id + QStringLiteral("/library.sqlite")), copies);
        if (id != QStringLiteral("local-v1")) {
            QFile record(libraries.filePath(id + QStringLiteral("/recovery.json")));
            if (!record.open(QIODevice::WriteOnly) ||
                record.write(R"({"version":1,"kind":"restored-backup","completedAt":"2026-01-01T00:00:00Z"})") < 0)
                throw std::runtime_error("the recovery record could not be written");
        }
    }
    // The welcome guide would cover the shelf; a used library has seen it.
    auto store = std::make_shared<SealedFileStore>(documents, nullptr);
    SettingsStore settings(store);
    co_await settings.setSeenWelcome();
}

void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(path));
        if (it.fileInfo().isDir()) {
            QDir().mkpath(target);
        } else if (!QFile::copy(path, target)) {
            throw std::runtime_error("cannot copy " + path.toStdString());
        } else {
            QFile::setPermissions(target, it.fileInfo().permissions());
        }
    }
}

// The documents as prepared once, and a fresh home made from them for each launch.
class Homes {
public:
    Homes() { m_template = m_root.filePath(QStringLiteral("template")); }

    void prepare()
    {
        if (m_prepared)
            return;
        std::fprintf(stderr, "preparing the libraries (%d copies) in %s\n", kCopies, qPrintable(m_template));
        test::runTask(prepareDocuments(m_template), std::chrono::minutes(10));
        m_prepared = true;
    }

    Home fresh()
    {
        prepare();
        Home home;
        home.path = m_root.filePath(QStringLiteral("home-%1").arg(++m_launches));
        home.documents = QDir(home.path).filePath(QStringLiteral(".local/share/Veltrane"));
        copyTree(m_template, home.documents);
        const QString runtime = QDir(home.path).filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The home before this one is done with.
        if (!m_last.isEmpty())
            QDir(m_last).removeRecursively();
        m_last = home.path;
        return home;
    }

    QString scratch(const QString &name) const { return m_root.filePath(name); }

private:
    QTemporaryDir m_root;
    QString m_template;
    QString m_last;
    bool m_prepared = false;
    int m_launches = 0;
};

// ---- the application and its probe ------------------------------------------

struct Mark {
    std::string event;
    std::vector<std::string> fields; // after the event name
    std::string line;
    std::int64_t monoUs = 0;

    // The fields of shelf-page-painted: page, ms, mono, total, rows, state.
    long long page() const { return std::stoll(fields.at(0)); }
    long long total() const { return std::stoll(fields.at(3)); }
    long long rows() const { return std::stoll(fields.at(4)); }
    const std::string &state() const { return fields.at(5); }
    long long ms() const { return std::stoll(event == "shelf-page-painted" ? fields.at(1) : fields.at(0)); }
};

Mark parseMark(const std::string &line)
{
    Mark mark;
    mark.line = line;
    std::istringstream in(line);
    in >> mark.event;
    std::string field;
    while (in >> field)
        mark.fields.push_back(field);
    const size_t monoAt = mark.event == "shelf-page-painted" ? 2 : 1;
    if (mark.fields.size() > monoAt)
        mark.monoUs = std::stoll(mark.fields[monoAt]);
    return mark;
}

class App {
public:
    App(const Home &home, const std::string &display, const QString &probePath)
        : m_probePath(probePath.toStdString())
    {
        QFile::remove(probePath);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            static const char *dropped[] = {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                            "QT_QPA_PLATFORM", "VELTRANE_PROBE", "XDG_DATA_HOME",
                                            "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                            "XDG_STATE_HOME"};
            if (std::find(std::begin(dropped), std::end(dropped), key) != std::end(dropped))
                continue;
            env.push_back(entry);
        }
        const std::string homePath = home.path.toStdString();
        env.push_back("HOME=" + homePath);
        env.push_back("XDG_RUNTIME_DIR=" + homePath + "/runtime");
        env.push_back("DISPLAY=" + display);
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("VELTRANE_PROBE=" + m_probePath);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2];
        if (::pipe(in) != 0)
            throw std::runtime_error("pipe failed");
        ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
        const std::string log = m_probePath + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[0]);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string binary = VELTRANE_APP_BINARY;
        char *argv[] = {binary.data(), nullptr};
        m_startUs = monotonicUs();
        const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            ::close(in[1]);
            throw std::runtime_error("the application could not be started: " + binary);
        }
        m_stdin = in[1];
    }

    ~App() { stop(); }

    std::int64_t startUs() const { return m_startUs; }
    pid_t pid() const { return m_pid; }

    void send(const std::string &command)
    {
        const std::string line = command + "\n";
        if (::write(m_stdin, line.data(), line.size()) != ssize_t(line.size()))
            throw std::runtime_error("the application stopped reading commands");
    }

    // The next mark (after those already taken) that satisfies `pred`.
    Mark waitFor(const std::function<bool(const Mark &)> &pred,
                 std::chrono::milliseconds timeout = kMarkTimeout)
    {
        if (std::optional<Mark> mark = poll(pred, timeout))
            return *mark;
        throw std::runtime_error("no expected mark in time; see " + m_probePath);
    }

    // The same, or nothing when the time runs out.
    std::optional<Mark> poll(const std::function<bool(const Mark &)> &pred, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (m_next < m_marks.size()) {
                const Mark &mark = m_marks[m_next++];
                if (mark.event == "shelf-probe-error")
                    throw std::runtime_error("probe: " + mark.line);
                if (pred(mark))
                    return mark;
            }
            readMarks();
            if (m_next < m_marks.size())
                continue;
            if (exited())
                throw std::runtime_error("the application ended early; see " + m_probePath + ".log");
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // The page of the last painted mark read so far, 0 before any.
    long long lastPaintedPage()
    {
        readMarks();
        return m_lastPainted;
    }

    Mark waitEvent(const std::string &event)
    {
        return waitFor([&](const Mark &m) { return m.event == event; });
    }

    // Resident memory in kB (VmRSS).
    long rssKb() const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }

    // Every mark read so far from that time on.
    std::vector<Mark> marksSince(std::int64_t monoUs) const
    {
        std::vector<Mark> out;
        for (const Mark &m : m_marks)
            if (m.monoUs >= monoUs)
                out.push_back(m);
        return out;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        if (m_stdin >= 0) {
            const char quit[] = "quit\n";
            [[maybe_unused]] auto n = ::write(m_stdin, quit, sizeof quit - 1);
            ::close(m_stdin);
            m_stdin = -1;
        }
        for (int i = 0; i < 200 && !exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!exited()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = 0;
    }

private:
    bool exited()
    {
        if (m_pid <= 0 || m_reaped)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            return true;
        }
        return false;
    }

    void readMarks()
    {
        std::ifstream file(m_probePath, std::ios::binary);
        if (!file)
            return;
        file.seekg(std::streamoff(m_readPos));
        std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t start = 0;
        for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1)
        {
            m_marks.push_back(parseMark(chunk.substr(start, end - start)));
            if (m_marks.back().event == "shelf-page-painted")
                m_lastPainted = m_marks.back().page();
        }
        m_readPos += start;
    }

    std::string m_probePath;
    pid_t m_pid = 0;
    bool m_reaped = false;
    int m_stdin = -1;
    std::int64_t m_startUs = 0;
    size_t m_readPos = 0;
    std::vector<Mark> m_marks;
    size_t m_next = 0;
    long long m_lastPainted = 0;
};

bool isPainted(const Mark &m)
{
    return m.event == "shelf-page-painted";
}

Display *g_display = nullptr;
Homes *g_homes = nullptr;
int g_runs = 0;

// One launch on the empty local library, the settings screen opened, the row
// of library `id` tapped; the time from the tap to the new shelf's first
// painted page, in ms.
double switchTo(const QString &id, int copies)
{
    const Home home = g_homes->fresh();
    App app(home, g_display->name(), g_homes->scratch(QStringLiteral("probe-%1.txt").arg(++g_runs)));
    const Mark first = app.waitFor(isPainted);
    if (first.total() != 0 || first.state() != "empty")
        throw std::runtime_error("the local library should start empty: " + first.line);
    // The saved view is read after the first frame: let the shelf settle.
    while (app.poll(isPainted, std::chrono::milliseconds(500))) {
    }
    app.send("settings");
    const Mark shown = app.waitEvent("settings-shown");
    if (shown.fields.size() < 3 || shown.fields[2] != "3")
        throw std::runtime_error("the settings screen should list three libraries: " + shown.line);
    app.send("library " + id.toStdString());
    const Mark tapped = app.waitFor([](const Mark &m) { return m.event == "shelf-command" && m.line.find(" library ") != std::string::npos; });
    const Mark painted = app.waitFor(isPainted);
    const std::string expected = copies ? "rows" : "empty";
    if (painted.total() != copies || painted.state() != expected || painted.page() != 1)
        throw std::runtime_error("the new shelf's first page: " + painted.line);
    if (qEnvironmentVariableIsSet("VELTRANE_BENCH_VERBOSE"))
        for (const Mark &m : app.marksSince(tapped.monoUs))
            std::fprintf(stderr, "  +%.1f ms %s\n", double(m.monoUs - tapped.monoUs) / 1000.0, m.line.c_str());
    app.stop();
    return double(painted.monoUs - tapped.monoUs) / 1000.0;
}

// Each iteration switches once to each library, the order alternating.
void BM_SwitchFromSettings(benchmark::State &state)
{
    std::vector<double> full, empty;
    try {
        g_homes->prepare();
        bool fullFirst = false;
        for (auto _ : state) {
            fullFirst = !fullFirst;
            for (bool big : fullFirst ? std::vector{true, false} : std::vector{false, true}) {
                const double ms = big ? switchTo(kFullId, kCopies) : switchTo(kEmptyId, 0);
                (big ? full : empty).push_back(ms);
                if (big)
                    state.SetIterationTime(ms / 1000.0);
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["full_median_ms"] = median(full);
    state.counters["full_max_ms"] = quantile(full, 1.0);
    state.counters["empty_median_ms"] = median(empty);
    state.counters["empty_max_ms"] = quantile(empty, 1.0);
    state.counters["ratio"] = median(empty) > 0 ? median(full) / median(empty) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A write to an application that has gone must fail, not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    Display display;
    Homes homes;
    g_display = &display;
    g_homes = &homes;

    benchmark::RegisterBenchmark("SettingsSwitch/ToRecovered/100000_vs_empty", BM_SwitchFromSettings)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
