// Reading an image file: one reader for every format, which opens the file
// by its path (wide names on Windows) and hands it to a parser in pieces.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "image_parser.h"
#include "sha256.h"

// The file is read and parsed in pieces of this size, so that a load needs
// the same memory whatever the file's size and stops reading at the first
// fault.
inline constexpr std::size_t kImageFilePieceSize = 64 * 1024;

// How messages name a file: the UTF-8 form of its path. On POSIX that is the
// path's bytes as given, whatever their encoding.
std::string ImageFileName(const std::filesystem::path& path);

// Reads the file piece by piece into `parse`. "Cannot open file NAME" (a
// THexFileError) for a file that is missing, unreadable or a directory; the
// parser's own error for its content. `sha256`, when given, receives (after a
// parse that succeeded) the SHA-256 of the bytes read: the whole file, unless
// more than a piece follows the point where the parser stopped (those bytes
// are never read).
TParsedImage ReadImageFile(const std::filesystem::path& path, TImageParser parse,
                           TSha256::TDigest* sha256 = nullptr);
