/*
 * Runs one ser2net process per TSer2Net object, with its configuration and log in a temporary
 * directory. The constructor creates the directory and calls Start, which takes a port from
 * FreePort, writes the YAML, spawns the program and polls Listening until the port shows up. Pid_
 * links the methods: it is positive only while a child is still to be reaped, and Stop relies on
 * that. The log stays readable after Kill, until the destructor removes the directory.
 */
#include "ser2net_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

std::uint16_t FreePort()
{
    // With sin_port left at zero, bind lets the kernel pick an unused port and getsockname reads
    // it back. The socket never listens, so closing it leaves no connection state on the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

namespace {

using namespace std::chrono_literals;

// Whether something listens on 127.0.0.1:port, read from the kernel's table
// (connecting to find out would make ser2net open the device).
bool Listening(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // A connection accepted on the port has the same local address, so the state must match
        // too.
        if (local == wanted && state == "0A")  // TCP_LISTEN
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> TSer2Net::Program()
{
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream parts(path);
        std::string dir;
        while (std::getline(parts, dir, ':'))
            if (!dir.empty())
                dirs.push_back(dir);
    }
    // Debian installs it in /usr/sbin, which is not on every user's PATH.
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/ser2net";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

TSer2Net::TSer2Net(TMode mode, const std::string& device, const std::string& lineSettings,
                   const std::vector<std::string>& options)
{
    char dir[] = "/tmp/vessaro_ser2net_XXXXXX";
    if (!::mkdtemp(dir))
        throw std::runtime_error("mkdtemp failed");
    Dir_ = dir;
    std::string failure;
    // Each attempt picks a fresh port, so one lost to another program costs only a retry; failure
    // keeps the last attempt's reason.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Start(mode, device, lineSettings, options, failure))
            return;
    }
    // No destructor runs for an object whose constructor throws, so the directory goes here. Start
    // has left no child behind by now.
    std::error_code ec;
    std::filesystem::remove_all(Dir_, ec);
    throw std::runtime_error("ser2net did not start: " + failure);
}

TSer2Net::~TSer2Net()
{
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(Dir_, ec);
}

bool TSer2Net::Start(TMode mode, const std::string& device, const std::string& lineSettings,
                     const std::vector<std::string>& options, std::string& failure)
{
    const std::optional<std::string> program = Program();
    if (!program) {
        failure = "ser2net is not installed";
        return false;
    }
    Port_ = FreePort();
    const std::string port = std::to_string(Port_);
    const std::string config = Dir_ + "/ser2net.yaml";
    {
        // The inner scope closes the stream, so the file is fully written before ser2net reads it.
        std::ofstream out(config);
        out << "%YAML 1.1\n---\n"
            << "connection: &vessaro\n"
            << "    accepter: " << (mode == TMode::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
            << port << "\n"
            << "    enable: on\n"
            << "    connector: serialdev," << device << "," << lineSettings << ",local\n";
        if (!options.empty()) {
            out << "    options:\n";
            for (const std::string& option : options)
                out << "      " << option << "\n";
        }
    }
    const std::string log = Dir_ + "/ser2net.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier attempts, which share this file. Standard error is
    // then duplicated from descriptor 1, so this action has to come first.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // -n -d: in the foreground, its messages to standard output; -u: no UUCP
    // lock files, which would outlive a killed server.
    std::vector<std::string> args{*program, "-n", "-d", "-u", "-c", config};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&Pid_, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Pid_ has no defined value after a failed spawn, and Stop would signal whatever it held.
        Pid_ = -1;
        failure = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Listening(Port_))
            return true;
        int status = 0;
        if (::waitpid(Pid_, &status, WNOHANG) == Pid_) {
            // waitpid has reaped the child, so its number may pass to another process and must not
            // be signalled later.
            Pid_ = -1;
            failure = "ser2net exited: " + Log();
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    Stop();
    failure = "ser2net does not listen on port " + port + ": " + Log();
    return false;
}

void TSer2Net::Stop()
{
    // kill with -1 would signal every process the user may signal, and with 0 the caller's own
    // group.
    if (Pid_ <= 0)
        return;
    ::kill(Pid_, SIGKILL);
    int status = 0;
    while (::waitpid(Pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Pid_ = -1;
}

void TSer2Net::Kill()
{
    Stop();
}

std::string TSer2Net::PortName(TMode as) const
{
    return (as == TMode::Rfc2217 ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + std::to_string(Port_);
}

std::string TSer2Net::Log() const
{
    std::ifstream in(Dir_ + "/ser2net.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
