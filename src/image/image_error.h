// The one error of the image layer: a file that cannot be read, or whose
// content its parser refuses.
#pragma once

#include <stdexcept>
#include <string>

// "Cannot open file %s" for a file that cannot be opened or read; for a
// content that is refused, the parser's own message ("Invalid HEX file %s,
// line %d: ...", or "..., line %d, column %d: ..." for a byte that does not
// belong where it stands). English text.
// A file that cannot be opened or read carries the system's error number
// too, for front ends that say the system's reason ("No such file or
// directory") in their own words; 0 for a refused content.
class THexFileError : public std::runtime_error {
public:
    explicit THexFileError(const std::string& message, int systemError = 0)
        : std::runtime_error(message), SystemError_(systemError)
    {
    }

    int SystemError() const { return SystemError_; }

private:
    int SystemError_;
};
