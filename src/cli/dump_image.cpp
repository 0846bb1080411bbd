/*
 * Copies the image into a buffer, writes that to a uniquely named sibling of the target and
 * renames it into place. TTempFile owns descriptor and temporary name; Write must precede Commit,
 * and an exception from either leaves the cleanup to the destructor.
 */
#include "dump_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Hexfiletorom.h"

namespace {

std::string Reason(int error)
{
    return std::strerror(error);
}

// The temporary file: removed again unless Commit() renamed it into place.
class TTempFile {
public:
    explicit TTempFile(const std::string& target) : Target_(target), Path_(target + ".XXXXXX")
    {
        // Replaces the six X's in place, so from here on Path_ holds the real name.
        Fd_ = ::mkostemp(Path_.data(), O_CLOEXEC);
        if (Fd_ < 0)
            throw TDumpError("Cannot write file " + Target_ + ": " + Reason(errno));
        // mkstemp creates the file 0600; give it the mode any new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(Fd_, 0666 & ~mask);
    }
    ~TTempFile()
    {
        if (Fd_ >= 0)
            ::close(Fd_);
        if (!Committed_)
            ::unlink(Path_.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    void Write(const std::vector<unsigned char>& bytes)
    {
        std::size_t done = 0;
        // A write may be partial: if 4096 of 65536 bytes are taken, the next call starts at offset
        // 4096 with 61440 left.
        while (done < bytes.size()) {
            const ssize_t n = ::write(Fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 sets no errno, hence EIO.
            if (n <= 0)
                Fail(n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
    }

    void Commit()
    {
        const int fd = Fd_;
        // Cleared before close(), so that the destructor cannot close the descriptor again if
        // Fail() throws.
        Fd_ = -1;
        // Closing can still report a write error; checking it before the rename keeps the old
        // target intact.
        if (::close(fd) != 0)
            Fail(errno);
        if (::rename(Path_.c_str(), Target_.c_str()) != 0)
            Fail(errno);
        Committed_ = true;
    }

private:
    [[noreturn]] void Fail(int error) const
    {
        throw TDumpError("Cannot write file " + Target_ + ": " + Reason(error));
    }

    std::string Target_;
    std::string Path_;
    int Fd_ = -1;
    bool Committed_ = false;
};

} // namespace

void WriteImageFile(const THexFileToInt& image, const std::string& outPath)
{
    std::vector<unsigned char> bytes(THexFileToInt::kImageSize);
    for (std::size_t offset = 0; offset < bytes.size(); ++offset)
        bytes[offset] = static_cast<unsigned char>(image.GetByte(static_cast<int>(offset)) & 0xFF);

    TTempFile file(outPath);
    file.Write(bytes);
    file.Commit();
}
