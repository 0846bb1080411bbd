// The one error of the image layer: a file that cannot be read, or whose
// content its parser refuses.
#pragma once

#include <stdexcept>

// "Cannot open file %s" for a file that cannot be opened or read; for a
// content that is refused, the parser's own message ("Invalid HEX file %s,
// line %d: ...", or "..., line %d, column %d: ..." for a byte that does not
// belong where it stands). English text.
class THexFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
