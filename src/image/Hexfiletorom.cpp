/*
 * Keeps the image of the last HEX file loaded and answers byte lookups from it, leaving reading
 * and parsing to ReadImageFile and ParseIntelHex.
 */
#include "Hexfiletorom.h"

#include <utility>

#include "intel_hex.h"

void THexFileToInt::LoadFile(const std::filesystem::path& fileName, TSha256::TDigest* sha256)
{
    // Reading and parsing errors leave from this call, before any member has changed.
    TParsedImage parsed = ReadImageFile(fileName, ParseIntelHex, sha256);
    // Nothing below can throw: the image, its end record and its name change together.
    Image_ = std::move(parsed.Image);
    EndOfFileRecord_ = parsed.EndOfFileRecord;
    FileName = ImageFileName(fileName);
}

int THexFileToInt::GetByte(int offset) const
{
    // The name doubles as the loaded flag; ReadImageFile refuses an empty path.
    if (FileName.empty())
        return kNoFile;
    if (offset < 0 || static_cast<std::size_t>(offset) >= kImageSize)
        return -1;
    return Image_[static_cast<std::uint32_t>(offset)];
}

int THexFileToInt::GetRomSize() const
{
    return kRomSize;
}

bool THexFileToInt::HasEndOfFileRecord() const
{
    return EndOfFileRecord_;
}

std::vector<THexFileToInt::TRange> THexFileToInt::CoveredRanges() const
{
    return Image_.CoveredRanges();
}

int THexFileToInt::HexToInt(std::string_view field)
{
    return IntelHexFieldValue(field);
}
