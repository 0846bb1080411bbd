// --dump-image: the image exactly as the window would load it, as a file, so
// that other tools (and tests) can compare loaders byte for byte.
#pragma once

#include <stdexcept>
#include <string>

class THexFileToInt;

// Writing the output file failed; the message names the file and the reason.
class TDumpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes image.GetByte(0..0xFFFF) to `outPath`. The bytes go to a temporary
// file in the same folder that is renamed over `outPath` only when complete,
// so a failure leaves neither a partial file nor a stray temporary one.
void WriteImageFile(const THexFileToInt& image, const std::string& outPath);
