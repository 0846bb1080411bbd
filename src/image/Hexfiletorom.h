// THexFileToInt: the window's firmware image, loaded from an Intel HEX file.
// Built on the image layer's parts: TFirmwareImage (the bytes and their
// coverage), ParseIntelHex (the format) and ReadImageFile (the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_image.h"
#include "image_error.h"
#include "image_file.h"
#include "sha256.h"

// The 64 KiB firmware image, addressed by 16-bit load address, and the loader
// that fills it from an Intel HEX file.
//
// The whole buffer reads 0xFF (erased flash) until a file is loaded, and every
// load starts again from that erased state, so bytes of an earlier file never
// leak into the next upload. Only offsets below GetRomSize() are sent to the
// device; data from 0xF700 up is stored all the same.
//
// A load is all or nothing: the file is parsed into a fresh image that
// replaces this one only once the whole file has been accepted. A failed load
// changes nothing, not even the file name, so GetByte keeps answering for the
// last file that did load (or kNoFile if none has).
class THexFileToInt {
public:
    static constexpr std::size_t kImageSize = TFirmwareImage::kSize;
    static constexpr int kRomSize = 0xF700;
    static constexpr std::uint8_t kPreset = TFirmwareImage::kErased;
    static constexpr int kNoFile = -100;
    static constexpr std::size_t kPieceSize = kImageFilePieceSize;

    using TRange = TFirmwareImage::TRange;

    // Loads the file into a freshly preset image; all or nothing. Throws
    // THexFileError. What is accepted: see ParseIntelHex.
    //
    // Messages name the file by the UTF-8 form of `fileName` (on POSIX: its
    // bytes as given). A path rather than a narrow string, so that on Windows
    // a file name outside the ANSI code page still opens.
    //
    // `sha256`, when given, receives (after a load that succeeded) the SHA-256
    // of the bytes the loader read: the whole file, unless more than a piece
    // follows its end-of-file record's line (those bytes are never read).
    void LoadFile(const std::filesystem::path& fileName, TSha256::TDigest* sha256 = nullptr);
    // The byte at `offset` (0..0xFFFF), 0..255; kNoFile while no file has
    // loaded; -1 for an offset outside the image.
    int GetByte(int offset) const;
    int GetRomSize() const;
    // Whether the file loaded last ended with an end-of-file record. A file
    // without one is accepted (some tools write none), but it may have been
    // cut short at a line end. False while no file has loaded.
    bool HasEndOfFileRecord() const;
    // The offsets that the data records of the file loaded last wrote, as
    // sorted, merged runs; empty while no file has loaded.
    std::vector<TRange> CoveredRanges() const;
    // The image of the file loaded last (erased, nothing covered, while no
    // file has loaded): what the protocol sends.
    const TFirmwareImage& Image() const { return Image_; }

    // Value of a hexadecimal field (digits 0-9, A-F, a-f); 0 for an empty
    // field, -1 when any character is not hexadecimal or the value does not
    // fit in an int.
    static int HexToInt(std::string_view field);

private:
    TFirmwareImage Image_;
    std::string FileName;
    bool EndOfFileRecord_ = false;
};
