/*
 * Draws the run's timeline by piping a gnuplot script to a gnuplot child process started in the
 * output directory. Script builds one stacked panel for each column that holds values.
 * PlotTimeline makes a close-on-exec pipe and spawns gnuplot with that pipe as its stdin and its
 * stdout and stderr sent to /dev/null. It then closes its own read end, writes the script and
 * closes the write end so gnuplot reaches end of input, and waits for the exit status. The small
 * RAII classes close descriptors, destroy the spawn actions and reap the child on every return
 * path. An empty result means success; otherwise it is the problem.
 */
#include "timeline_plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The parent's environment, handed unchanged to the child by posix_spawnp.
extern char** environ;

namespace brk7sim {
namespace {

// One panel of the plot: a column of timeline.tsv (1 is seconds; a missing value is '-').
struct Panel {
    const char* axis;
    int column;
    const char* title;
    // When set, the panel is drawn only if this flag of TimelineColumns is true.
    bool TimelineColumns::*present;  // null: always present
};
// Array order is the top-to-bottom panel order; the FIFO panel has no flag and is always drawn.
constexpr Panel kPanels[] = {
    {"device FIFO (ms)", 2, "FIFO level", nullptr},
    {"feedback (Hz)", 3, "feedback value", &TimelineColumns::feedback},
    {"latency (ms)", 4, "measured latency", &TimelineColumns::latency},
};
// Pixels per panel, so the image height follows the panel count: 300 for the FIFO alone, 900 for
// all three.
constexpr int kPanelHeight = 300;

std::string Script(const TimelineColumns& columns) {
    int panels = 0;
    std::string plots;
    for (const Panel& panel : kPanels) {
        if (panel.present != nullptr && !(columns.*panel.present)) continue;
        ++panels;
        plots += std::string("set ylabel '") + panel.axis + "'\nplot 'timeline.tsv' using 1:" +
                 std::to_string(panel.column) + " with lines title '" + panel.title + "'\n";
    }
    // With feedback but no latency, panels is 2: the image is 1200x600 and the layout is "2,1".
    // The escaped "\\t" reaches gnuplot as '\t', matching the tab-separated data file.
    return "set terminal pngcairo size 1200," + std::to_string(panels * kPanelHeight) +
           "\nset output 'timeline.png'\nset datafile separator '\\t'\nset datafile missing '-'\n"
           "set multiplot layout " + std::to_string(panels) + ",1 title 'brk7sim run'\n"
           "set xlabel 'seconds'\nset grid\n" + plots + "unset multiplot\n";
}

// A file descriptor that closes itself.
class UniqueFd {
public:
    // -1 means no descriptor is owned.
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return m_fd; }
    // Setting -1 after closing lets Reset be called early and again by the destructor without a
    // second close.
    void Reset() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The child's spawn settings, destroyed with it.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// A started child process that is waited for when it goes out of scope.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    // Reaps a child that early returns left unwaited; this blocks until the child exits.
    ~ChildProcess() {
        if (m_pid > 0) Wait();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The exit status; -1 when it did not exit normally.
    int Wait() {
        int status = 0;
        // Retries only when a signal interrupted the wait.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Marks the child as reaped so the destructor does not wait again.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid;
};

}  // namespace

std::string PlotTimeline(const std::string& directory, const TimelineColumns& columns) {
    int ends[2];
    // O_CLOEXEC makes both pipe ends close in the child at exec. Only the dup2 copy on stdin
    // survives, because dup2 does not carry the flag over.
    if (pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe for gnuplot: ") + std::strerror(errno);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    SpawnActions actions;
    // File actions run in the order added. The child changes into `directory` first, so the
    // relative timeline.tsv and timeline.png resolve there.
    posix_spawn_file_actions_addchdir_np(actions.Get(), directory.c_str());
    posix_spawn_file_actions_adddup2(actions.Get(), readEnd.Get(), STDIN_FILENO);
    // gnuplot's remarks (a flat feedback line's "empty y range") are not the run's output.
    posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A writable array, because posix_spawnp takes argv as char* elements.
    char program[] = "gnuplot";
    char* arguments[] = {program, nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number rather than setting errno, hence
    // strerror(spawned) below.
    const int spawned = posix_spawnp(&pid, program, actions.Get(), nullptr, arguments, environ);
    if (spawned != 0) return std::string("gnuplot could not be started (") + std::strerror(spawned) + ")";
    ChildProcess gnuplot(pid);
    // The parent drops its read end so that once gnuplot exits, the pipe has no reader left and
    // the write does not wait for one.
    readEnd.Reset();
    const std::string script = Script(columns);
    // One write call; a short or failed write is treated as failure below.
    const ssize_t written = write(writeEnd.Get(), script.data(), script.size());
    // Closing gives gnuplot end of input so it finishes the script and exits; waiting before this
    // would hang.
    writeEnd.Reset();
    const int status = gnuplot.Wait();
    // status is -1 when gnuplot did not exit normally, so that case is also reported as a failure.
    if (written != ssize_t(script.size()) || status != 0) {
        return "gnuplot failed (exit status " + std::to_string(status) + ")";
    }
    return {};
}

}  // namespace brk7sim
