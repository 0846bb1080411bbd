/*
 * Starts a program through posix_spawn with chosen descriptors and signal actions, then gathers
 * its output and its end by polling. The constructor collects the spawn settings in a TSpawnPlan
 * and keeps the read ends of the pipes. Until destruction, Pump alone reads those pipes and reaps
 * the child, and the Wait methods call it in slices until their condition holds or they give up.
 * Between waits nothing drains a pipe, so a child that writes much can block. Out_ and Err_ only
 * grow, so a wait also finds text that came earlier.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

extern char** environ;

namespace {

// The longest a single Pump waits, so a deadline can be overrun by about this much.
constexpr std::chrono::milliseconds kSlice{20};

// Takes the error as a number because posix_spawn returns its code, while pipe2 leaves it in
// errno.
[[noreturn]] void Throw(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

bool Contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Looks at the child's number, not the test's: handing over {fd, 5} leaves standard output
// captured.
bool IsHanded(const TChildProcess::TSetup& setup, int childFd)
{
    return std::any_of(setup.Handed.begin(), setup.Handed.end(), [&](const auto& h) { return h.second == childFd; });
}

// posix_spawn's attributes and file actions, released in any case.
struct TSpawnPlan {
    TSpawnPlan()
    {
        posix_spawnattr_init(&Attributes);
        posix_spawn_file_actions_init(&Actions);
    }
    ~TSpawnPlan()
    {
        posix_spawn_file_actions_destroy(&Actions);
        posix_spawnattr_destroy(&Attributes);
    }
    TSpawnPlan(const TSpawnPlan&) = delete;
    TSpawnPlan& operator=(const TSpawnPlan&) = delete;

    posix_spawnattr_t Attributes;
    posix_spawn_file_actions_t Actions;
};

// Sets a signal's action in the test process for as long as it lives: an
// ignored action is what a spawned program inherits.
class TScopedIgnore {
public:
    explicit TScopedIgnore(int signal) : Signal_(signal)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(Signal_, &ignore, &Previous_);
    }
    ~TScopedIgnore() { ::sigaction(Signal_, &Previous_, nullptr); }
    TScopedIgnore(const TScopedIgnore&) = delete;
    TScopedIgnore& operator=(const TScopedIgnore&) = delete;

private:
    int Signal_;
    struct sigaction Previous_ {};
};

} // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& args, const TSetup& setup)
{
    // The pointers borrow the strings in `args`, which must hold at least the program's path:
    // argv[0] is started as it stands, without a search of PATH.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    TSpawnPlan plan;
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal that is to start ignored must stay out of this set, or the spawn would reset the
    // action inherited from TScopedIgnore.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        if (!Contains(setup.Ignored, signal))
            sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&plan.Attributes, &defaults);
    posix_spawnattr_setsigmask(&plan.Attributes, &none);
    posix_spawnattr_setflags(&plan.Attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // -1 marks a pipe that is not made; OutFd_ or ErrFd_ then starts out as if already at its end.
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    const bool captureOut = !Contains(setup.Closed, STDOUT_FILENO) && !IsHanded(setup, STDOUT_FILENO);
    const bool captureErr = !Contains(setup.Closed, STDERR_FILENO) && !IsHanded(setup, STDERR_FILENO);
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 puts on 1
    // and 2 do not carry the flag.
    if ((captureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || (captureErr && ::pipe2(errPipe, O_CLOEXEC) != 0))
        Throw(errno, "pipe2");
    OutFd_ = outPipe[0];
    ErrFd_ = errPipe[0];

    if (!Contains(setup.Closed, STDIN_FILENO) && !IsHanded(setup, STDIN_FILENO))
        posix_spawn_file_actions_addopen(&plan.Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (captureOut)
        posix_spawn_file_actions_adddup2(&plan.Actions, outPipe[1], STDOUT_FILENO);
    if (captureErr)
        posix_spawn_file_actions_adddup2(&plan.Actions, errPipe[1], STDERR_FILENO);
    // The child runs the actions in the order added. Closing comes last, so that a descriptor can
    // still be duplicated before its own number is closed.
    for (const auto& [ours, theirs] : setup.Handed)
        posix_spawn_file_actions_adddup2(&plan.Actions, ours, theirs);
    for (const int fd : setup.Closed)
        posix_spawn_file_actions_addclose(&plan.Actions, fd);

    // The block restores the test process's own signal actions as soon as the spawn returns.
    int error = 0;
    {
        std::vector<std::unique_ptr<TScopedIgnore>> ignored;
        for (const int signal : setup.Ignored)
            ignored.push_back(std::make_unique<TScopedIgnore>(signal));
        error = ::posix_spawn(&Pid_, argv[0], &plan.Actions, &plan.Attributes, argv.data(), environ);
    }
    // With a write end still open here, read would never report the end of the pipe and WaitForEnd
    // would always run to its limit.
    for (const int fd : {outPipe[1], errPipe[1]})
        if (fd >= 0)
            ::close(fd);
    if (error != 0) {
        Pid_ = -1;
        Throw(error, "posix_spawn");
    }
}

TChildProcess::~TChildProcess()
{
    // Once the child is reaped its number may belong to another process, so it must not be
    // signalled again.
    if (Pid_ > 0 && !Reaped_) {
        ::kill(Pid_, SIGKILL);
        ::waitpid(Pid_, &Status_, 0);
    }
    for (const int fd : {OutFd_, ErrFd_})
        if (fd >= 0)
            ::close(fd);
}

int TChildProcess::ExitCode() const
{
    // Status_ starts at 0, which reads as a normal exit with code 0; Reaped_ keeps that from
    // passing for a result.
    return Reaped_ && WIFEXITED(Status_) ? WEXITSTATUS(Status_) : -1;
}

int TChildProcess::Signal() const
{
    return Reaped_ && WIFSIGNALED(Status_) ? WTERMSIG(Status_) : 0;
}

void TChildProcess::Pump(std::chrono::milliseconds slice)
{
    pollfd fds[2];
    nfds_t count = 0;
    for (const int fd : {OutFd_, ErrFd_})
        if (fd >= 0)
            fds[count++] = pollfd{fd, POLLIN, 0};
    // With both pipes gone but the child alive, an empty poll sleeps for the slice, so that the
    // callers' loops do not spin.
    if (count > 0)
        ::poll(fds, count, static_cast<int>(slice.count()));
    else if (!Reaped_)
        ::poll(nullptr, 0, static_cast<int>(slice.count()));

    for (auto [fd, text] : {std::pair{&OutFd_, &Out_}, std::pair{&ErrFd_, &Err_}}) {
        if (*fd < 0)
            continue;
        // The flag affects only the test's read end; the child's writes to the pipe block as
        // before.
        const int flags = ::fcntl(*fd, F_GETFL);
        ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
        char buffer[16384];
        for (;;) {
            // Reads until the pipe is empty. A negative result, such as EAGAIN, leaves the
            // descriptor open for the next Pump.
            const ssize_t n = ::read(*fd, buffer, sizeof buffer);
            if (n > 0) {
                text->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {   // every writer closed it
                ::close(*fd);
                *fd = -1;
            }
            break;
        }
    }
    if (!Reaped_ && ::waitpid(Pid_, &Status_, WNOHANG) == Pid_)
        Reaped_ = true;
}

bool TChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Out_.find(text) == std::string::npos) {
        // An ended child may have left text in the pipe, so giving up needs both the reaping and
        // the end of the pipe.
        if (Reaped_ && OutFd_ < 0)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Pump(kSlice);
    }
    return true;
}

bool TChildProcess::WaitForError(std::string_view text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Err_.find(text) == std::string::npos) {
        if (Reaped_ && ErrFd_ < 0)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Pump(kSlice);
    }
    return true;
}

bool TChildProcess::WaitForKernelWait(std::string_view function, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/" + std::to_string(Pid_) + "/wchan";
    // The deadline is tested before the first look, so a limit of 0 returns false at once. A child
    // that has been reaped also ends the wait.
    while (std::chrono::steady_clock::now() < deadline && !Reaped_) {
        std::string current;
        std::ifstream(path) >> current;
        if (current == function)
            return true;
        Pump(kSlice);
    }
    return false;
}

bool TChildProcess::WaitForSleepIn(long number, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string proc = "/proc/" + std::to_string(Pid_);
    while (std::chrono::steady_clock::now() < deadline && !Reaped_) {
        // For a process that is not blocked the file holds the word "running"; the extraction then
        // fails and stores 0, which is SYS_read on x86-64. The state is therefore tested as well.
        long current = -1;
        std::ifstream(proc + "/syscall") >> current;
        // "PID (name) S ...": the state follows the name's closing parenthesis.
        std::string stat;
        std::getline(std::ifstream(proc + "/stat"), stat);
        // Searches from the end because the name may itself hold a parenthesis: in "12 (a) b) S"
        // the last one is at 8 and the state at 10.
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        if (current == number && state == 'S')
            return true;
        Pump(kSlice);
    }
    return false;
}

bool TChildProcess::WaitForEnd(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A descendant that inherited a pipe can hold it open after the child is reaped, and the wait
    // then goes on. A time-out leaves the child running, so callers can repeat short waits to keep
    // the pipes drained.
    while (!Reaped_ || OutFd_ >= 0 || ErrFd_ >= 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Pump(kSlice);
    }
    return true;
}
