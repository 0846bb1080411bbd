// The one way the programs write an image out: vessaro-flash --dump-image
// (the image as the window would load it, so that other tools and tests can
// compare loaders byte for byte) and vessaro-devsim --save (the image the
// simulated device received). Into a file or down a pipe, never half a file,
// never into a terminal or a device by mistake.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

// The output was refused or could not be written; the message names the
// output and the reason ("Cannot write file PATH: REASON"). The output's name
// ("PATH", "standard output") and the reason come apart too, for a front end
// that words the line itself.
class TImageWriteError : public std::runtime_error {
public:
    TImageWriteError(const std::string& message, std::string output, std::string reason)
        : std::runtime_error(message), Output_(std::move(output)), Reason_(std::move(reason))
    {
    }

    const std::string& Output() const { return Output_; }
    const std::string& Reason() const { return Reason_; }

private:
    std::string Output_;
    std::string Reason_;
};

// Writes `bytes` to `path`, by what the path is:
// - "-", /dev/stdout (also /dev/stdin, /dev/stderr), /dev/fd/N and
//   /proc/self/fd/N: to that open descriptor as it is (a pipe, a socket, or
//   a file at its current offset), which stays open;
// - a FIFO, and the kernel's data sinks /dev/null and /dev/full (known by
//   their device numbers, wherever their nodes are): opened and written, never
//   created, truncated or replaced;
// - a regular file, or a name that does not exist yet: atomically, through a
//   temporary file in the same folder that is renamed over it only when
//   complete; an existing file keeps its mode. A symbolic link is followed:
//   the file it names is replaced, the link stays. A stop signal (SIGINT,
//   SIGTERM, SIGHUP, SIGQUIT) that arrives meanwhile takes effect once the
//   temporary file is renamed or removed.
// Refused: a terminal, any other character device, a block device, a
// directory, a socket, a dangling symbolic link. Throws TImageWriteError.
void WriteImageFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Whether an output that takes a stream of bytes may be written to: nullptr
// for a regular file, a FIFO, /dev/null or /dev/full (known by their device
// numbers) and, as an open descriptor `fd` (else -1), a socket; otherwise
// what it is, for the refusal ("a terminal", "a block device", ...). A path
// is never opened to find out: opening a serial port changes its lines.
const char* UnfitOutputKind(const struct stat& st, int fd);
