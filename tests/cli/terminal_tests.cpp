// vessaro-flash on a terminal of its own, as a user at a shell has it: a
// pseudo-terminal of a set size as its controlling terminal, with stdout and
// stderr on it, the line discipline echoing what is typed (Ctrl-C as "^C")
// and turning it into signals. What it draws is read from the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "hex_fixture.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;

// Bounds on waits that must end; generous, they only keep a fault from hanging the run.
constexpr std::chrono::seconds kLimit{60};

class TTerminalChild {
public:
    TTerminalChild(const std::vector<std::string>& args, unsigned short columns)
    {
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        Pid_ = ::forkpty(&Master_, nullptr, nullptr, &size);
        if (Pid_ == 0) {
            // As a shell starts a foreground job: the stop signals at their
            // default action, none blocked.
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
                ::signal(signal, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (Master_ >= 0)
            ::fcntl(Master_, F_SETFL, ::fcntl(Master_, F_GETFL) | O_NONBLOCK);
    }
    ~TTerminalChild()
    {
        if (Pid_ > 0 && !Reaped_) {
            ::kill(Pid_, SIGKILL);
            ::waitpid(Pid_, &Status_, 0);
        }
        if (Master_ >= 0)
            ::close(Master_);
    }
    TTerminalChild(const TTerminalChild&) = delete;
    TTerminalChild& operator=(const TTerminalChild&) = delete;

    bool Started() const { return Pid_ > 0 && Master_ >= 0; }

    // As a terminal window does when it is resized: the child gets SIGWINCH.
    void Resize(unsigned short columns)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ::ioctl(Master_, TIOCSWINSZ, &size);
    }

    // Keys typed: "\x03" is Ctrl-C.
    void Type(std::string_view keys) { EXPECT_EQ(::write(Master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // Reads until the transcript holds `text`; false when the child ended or
    // `limit` passed first.
    bool WaitFor(std::string_view text, std::chrono::milliseconds limit = kLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Transcript_.find(text) == std::string::npos) {
            if (Reaped_ || std::chrono::steady_clock::now() > deadline)
                return false;
            Pump();
        }
        return true;
    }

    bool WaitForEnd(std::chrono::milliseconds limit = kLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Reaped_ && std::chrono::steady_clock::now() < deadline)
            Pump();
        Drain();
        return Reaped_;
    }

    int Status() const { return Status_; }
    // All that the child wrote to its terminal, and the terminal's echo.
    const std::string& Transcript() const { return Transcript_; }

private:
    void Drain()
    {
        char buffer[4096];
        for (ssize_t n; (n = ::read(Master_, buffer, sizeof buffer)) > 0;)
            Transcript_.append(buffer, static_cast<std::size_t>(n));
    }
    void Pump()
    {
        pollfd fd{Master_, POLLIN, 0};
        ::poll(&fd, 1, 20);
        Drain();
        if (!Reaped_ && ::waitpid(Pid_, &Status_, WNOHANG) == Pid_)
            Reaped_ = true;
    }

    pid_t Pid_ = -1;
    int Master_ = -1;
    bool Reaped_ = false;
    int Status_ = 0;
    std::string Transcript_;
};

// One line drawn by the redraw: where it starts in the transcript, its text,
// and what moved the cursor before it ("\r\033[2A\033[J" and the like).
struct TDrawnLine {
    std::size_t At = 0;
    std::string Text;
    std::string Before;
};

// Every line that follows an erase-line ("\033[K"), up to the next control
// character; the controls since the last drawn line go in Before.
std::vector<TDrawnLine> DrawnLines(const std::string& transcript)
{
    std::vector<TDrawnLine> lines;
    std::size_t last = 0;
    for (auto at = transcript.find("\033[K"); at != std::string::npos; at = transcript.find("\033[K", at + 1)) {
        TDrawnLine line;
        line.At = at;
        const std::size_t start = at + 3;
        const std::size_t end = transcript.find_first_of("\r\n\033", start);
        line.Text = transcript.substr(start, end == std::string::npos ? std::string::npos : end - start);
        line.Before = transcript.substr(last, at - last);
        last = end == std::string::npos ? transcript.size() : end;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::size_t Characters(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

class CliTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        const THexFixture fixture = MakeHexFixture();
        std::ofstream(HexPath(), std::ios::binary) << fixture.Text;
    }
    std::string HexPath() const { return (Dir_.Path() / "fw.hex").string(); }

    vessaro_test::TTempFolder Dir_;
};

// Before contact the status line counts the attempts and the time left; from
// "Verbindung mit Vessaro" on it never says the contact is still to come. The
// device answers each request 250 ms late: its first reply lands in the third
// attempt.
TEST_F(CliTerminal, StatusCountsAttemptsAndKeepsTheContact)
{
    TTerminalChild child({VESSARO_FLASH_BIN, "--simulate=late=250", HexPath()}, 100);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForEnd());
    ASSERT_TRUE(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0) << child.Transcript();
    const std::string& terminal = child.Transcript();

    const std::regex counting("\033\\[Kno answer yet: attempt 2 of 1000, 1:[45][0-9] left");
    EXPECT_TRUE(std::regex_search(terminal, counting)) << terminal;
    const auto contact = terminal.find("Verbindung mit Vessaro\r\n");
    ASSERT_NE(contact, std::string::npos) << terminal;
    for (const TDrawnLine& line : DrawnLines(terminal)) {
        if (line.At < contact)
            continue;
        EXPECT_EQ(line.Text.find("Verbindungsaufnahme"), std::string::npos) << "drawn after the contact";
        EXPECT_EQ(line.Text.find("no answer yet"), std::string::npos) << "drawn after the contact";
    }
}

// The bar keeps its numbers at the terminal's width, and a narrower terminal
// (a window made smaller during the upload) is followed at the next redraw:
// the old line, which the terminal has wrapped into more rows, is cleared
// whole rather than left above the new one.
TEST_F(CliTerminal, BarFitsTheTerminalAndFollowsAResize)
{
    constexpr std::size_t kWide = 80;
    constexpr std::size_t kNarrow = 30;
    TTerminalChild child({VESSARO_FLASH_BIN, "--simulate=baud=115200", HexPath()}, kWide);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("B/s")) << child.Transcript();   // the whole line, rate and time left with it
    child.WaitFor("\033[K", 300ms);
    const std::size_t resizedAt = child.Transcript().size();
    child.Resize(kNarrow);
    ASSERT_TRUE(child.WaitForEnd());
    ASSERT_TRUE(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0) << child.Transcript();

    const std::vector<TDrawnLine> lines = DrawnLines(child.Transcript());
    std::size_t firstNarrow = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].At >= resizedAt && Characters(lines[i].Text) + 3 <= kNarrow && lines[i].Text.find('%') != std::string::npos) {
            firstNarrow = i;
            break;
        }
    }
    ASSERT_LT(firstNarrow, lines.size()) << "no redraw at the new width";
    ASSERT_GT(firstNarrow, 0u);
    const std::regex full("\\[[#.]{24}\\] +[0-9]+%  [0-9]+/62592 B  [0-9.]+ k?B/s  [0-9]+:[0-9]{2} left");
    const std::regex narrow(" *[0-9]+%  [0-9]+:[0-9]{2} left");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TDrawnLine& line = lines[i];
        if (line.Text.find('%') == std::string::npos || line.Text.find("left") == std::string::npos)
            continue;   // a word, or the bar before the rate is known
        if (i < firstNarrow) {
            EXPECT_TRUE(std::regex_match(line.Text, full)) << line.Text;
        } else {
            EXPECT_TRUE(std::regex_match(line.Text, narrow)) << line.Text;
            EXPECT_LE(Characters(line.Text) + 3, kNarrow) << line.Text;
        }
    }
    // The line before, as the narrower terminal has wrapped it, is gone whole:
    // the cursor goes up to its first row, and everything from there is cleared.
    const std::size_t rows = (Characters(lines[firstNarrow - 1].Text) + kNarrow - 1) / kNarrow;
    ASSERT_GE(rows, 2u);
    EXPECT_EQ(lines[firstNarrow].Before, "\r\033[" + std::to_string(rows - 1) + "A\033[J") << lines[firstNarrow - 1].Text;
}

// Ctrl-C echoes "^C" where the cursor stands; what the tool says then starts
// its own row, with the progress bar drawn or not.
struct TCtrlCCase {
    const char* Name;
    std::vector<std::string> Args;   // before the file
    const char* ShownBefore;         // waited for before Ctrl-C; empty: a second
    const char* Summary;
    bool EndsBySignal;
};

void PrintTo(const TCtrlCCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliTerminalCtrlC : public CliTerminal, public ::testing::WithParamInterface<TCtrlCCase> {};

TEST_P(CliTerminalCtrlC, WhatFollowsStartsItsRow)
{
    const TCtrlCCase& c = GetParam();
    std::vector<std::string> args = {VESSARO_FLASH_BIN};
    for (std::string arg : c.Args) {
        if (const auto at = arg.find("{dir}"); at != std::string::npos)
            arg.replace(at, 5, Dir_.Path().string());
        args.push_back(arg);
    }
    args.push_back(HexPath());
    TTerminalChild child(args, 80);
    ASSERT_TRUE(child.Started());
    if (*c.ShownBefore != '\0')
        ASSERT_TRUE(child.WaitFor(c.ShownBefore)) << child.Transcript();
    else
        child.WaitFor("\x01never", 1s);
    child.Type("\x03");
    ASSERT_TRUE(child.WaitForEnd());
    if (c.EndsBySignal)
        EXPECT_TRUE(WIFSIGNALED(child.Status()) && WTERMSIG(child.Status()) == SIGINT) << child.Status();
    else
        EXPECT_TRUE(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0) << child.Status();

    const std::string& terminal = child.Transcript();
    const auto echo = terminal.find("^C");
    ASSERT_NE(echo, std::string::npos) << terminal;
    const auto summary = terminal.find(c.Summary, echo);
    ASSERT_NE(summary, std::string::npos) << terminal;
    // Back to the row's start (and the "^C" cleared) or on to the next row.
    const std::string between = terminal.substr(echo + 2, summary - echo - 2);
    EXPECT_NE(between.find_first_of("\r\n"), std::string::npos) << "right after the ^C: " << terminal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliTerminalCtrlC,
    ::testing::Values(TCtrlCCase{"Bar", {"--simulate=baud=9600"}, "B/s", "vessaro-flash: sim1: cancelled at sector", true},
                      TCtrlCCase{"Quiet", {"--quiet", "--simulate=baud=9600"}, "", "vessaro-flash: sim1: cancelled", true},
                      TCtrlCCase{"StationWaiting",
                                 {"--watch", "{dir}/tty*"},
                                 "waiting for devices matching",
                                 "vessaro-flash: 0 uploads",
                                 false}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
