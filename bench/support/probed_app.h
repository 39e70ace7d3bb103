/*
 * Runs a child process whose input is a pipe and whose output comes back as lines of a file. A
 * Display supplies the name of an X server, ProbedApp starts the binary against it, send writes
 * commands, and parseMark turns each finished line of the probe file into a Mark. No thread reads
 * in the background: the list of marks grows only while poll or lastPaintedPage runs, and a cursor
 * in that list decides what the next wait sees. A Display that started its own server must outlive
 * the applications shown on it. Failures reach the caller as exceptions.
 */
#pragma once

// The real application binary under Xvfb, driven through its diagnostics
// probe (VELTRANE_PROBE): a display of our own when none is given, the
// application started over a prepared HOME with its commands on stdin, and
// the probe's marks read back from its file as they come. Shared by the
// benchmarks that measure the shipped binary.

#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace veltrane::bench {

constexpr auto kMarkTimeout = std::chrono::seconds(60);

// The steady clock has an arbitrary zero, so only differences mean anything, but setting the wall
// clock cannot bend them. FramePaintProbe stamps its paints with this function too.
inline std::int64_t monotonicUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so the caller's order survives the sort. An even count averages the two middle
// values: 4, 1, 3, 2 gives 2.5.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank without interpolation: adding 0.5 before the cast rounds the position. With 20
    // values and q 0.95 the position is 18.05, plus 0.5 is 18.55, so index 18 is taken, the second
    // largest. For an even count, q 0.5 can therefore differ from median.
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// $VELTRANE_XVFB_DISPLAY when set, else an Xvfb of our own on a free display
// (stopped with this object).
class Display {
public:
    ~Display()
    {
        // The pid is set only for a server started here, so a display named by the environment is
        // left running.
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
            // Either trace marks the number as taken; a lock file can be there without its socket.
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
            // The socket's appearance is the sign that the server accepts clients. It gets 100
            // waits of 50 ms, about 5 seconds; after that the child is ended and reaped, and the
            // next number is tried.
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
    // The duration comes second in a painted mark, after the page, and first in the others.
    long long ms() const { return std::stoll(event == "shelf-page-painted" ? fields.at(1) : fields.at(0)); }
};

inline Mark parseMark(const std::string &line)
{
    Mark mark;
    mark.line = line;
    std::istringstream in(line);
    in >> mark.event;
    std::string field;
    while (in >> field)
        mark.fields.push_back(field);
    // Painted marks carry the page ahead of their duration, which moves the time stamp along by
    // one. "shelf-page-painted 3 12 5000" has its stamp at index 2, so monoUs is 5000; "ready 12
    // 5000" has it at index 1. A line too short for a stamp keeps monoUs at 0, while a stamp that
    // is no number makes stoll throw.
    const size_t monoAt = mark.event == "shelf-page-painted" ? 2 : 1;
    if (mark.fields.size() > monoAt)
        mark.monoUs = std::stoll(mark.fields[monoAt]);
    return mark;
}

class ProbedApp {
public:
    // Starts `binary` with HOME at `homePath`, on `display`, its probe
    // writing to `probePath` (removed first).
    ProbedApp(const std::string &binary, const QString &homePath, const std::string &display,
              const QString &probePath)
        : m_probePath(probePath.toStdString())
    {
        QFile::remove(probePath);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            // Some of these are set anew below and must not appear twice. The others, such as
            // XDG_DATA_HOME, would lead the application out of the prepared home or to the desktop
            // session of whoever runs the benchmark.
            static const char *dropped[] = {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                            "QT_QPA_PLATFORM", "VELTRANE_PROBE", "XDG_DATA_HOME",
                                            "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                            "XDG_STATE_HOME"};
            if (std::find(std::begin(dropped), std::end(dropped), key) != std::end(dropped))
                continue;
            env.push_back(entry);
        }
        const std::string home = homePath.toStdString();
        env.push_back("HOME=" + home);
        // HomeCopies::fresh makes this folder in each home, open to its owner alone.
        env.push_back("XDG_RUNTIME_DIR=" + home + "/runtime");
        env.push_back("DISPLAY=" + display);
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("VELTRANE_PROBE=" + m_probePath);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child reads from in[0] and this object keeps in[1]. Close-on-exec keeps the write
        // end out of the child; if the child held a copy, closing ours in stop would never give it
        // an end of input.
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
        // Must follow the opening of descriptor 1: both streams then share one file offset and do
        // not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string program = binary;
        char *argv[] = {program.data(), nullptr};
        m_startUs = monotonicUs();
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        // A constructor that throws gets no destructor call, so the write end has to be closed
        // here.
        if (rc != 0) {
            ::close(in[1]);
            throw std::runtime_error("the application could not be started: " + binary);
        }
        m_stdin = in[1];
    }

    ~ProbedApp() { stop(); }
    ProbedApp(const ProbedApp &) = delete;
    ProbedApp &operator=(const ProbedApp &) = delete;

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
                // The cursor moves before the test, so marks that fail pred are used up as well.
                // Waiting for a later event first makes an earlier one unreachable for the next
                // wait; marksSince still returns it.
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
            // Checked only after a read that brought nothing new, so even a timeout of zero looks
            // at the marks already in the file.
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // The page of the last painted mark read so far, 0 before any.
    long long lastPaintedPage()
    {
        // Reads ahead without moving the cursor, so a later wait still sees these marks.
        readMarks();
        return m_lastPainted;
    }

    Mark waitEvent(const std::string &event)
    {
        return waitFor([&](const Mark &m) { return m.event == event; });
    }

    // Every mark read so far from that time on.
    std::vector<Mark> marksSince(std::int64_t monoUs) const
    {
        // Does not read the file, and includes marks that earlier waits took or passed over.
        std::vector<Mark> out;
        for (const Mark &m : m_marks)
            if (m.monoUs >= monoUs)
                out.push_back(m);
        return out;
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

    void stop()
    {
        // Makes a second call harmless, as when the destructor follows an explicit stop.
        if (m_pid <= 0)
            return;
        if (m_stdin >= 0) {
            const char quit[] = "quit\n";
            [[maybe_unused]] auto n = ::write(m_stdin, quit, sizeof quit - 1);
            ::close(m_stdin);
            m_stdin = -1;
        }
        // Allows 200 waits of 25 ms, about 5 seconds, for an orderly end before the process is
        // killed.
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
        // A successful waitpid releases the pid, and asking again would fail and look like a
        // process still running. The flag remembers the end, and keeps stop from signalling a pid
        // the system may have given to another process.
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
        // Moves past complete lines only. If the chunk is "a 1 2" with its line break and then "b
        // 3" without one, the position grows by 6, and "b 3" is read again once the rest of its
        // line has been written.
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

inline bool isPainted(const Mark &m)
{
    return m.event == "shelf-page-painted";
}

} // namespace veltrane::bench
