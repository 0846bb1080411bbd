// The wire format of the device's boot loader, named once: the protocol
// speaks it, the simulator answers it, and the front ends describe it. Plain
// constants, standard C++ only, so that every layer that may know the wire
// can include this header and nothing else comes with it.
//
// A command runs in two steps. Contact: the tool sends "US" and waits one
// tick for "OK" (either letter case), up to 1000 times. Transfer: the start
// byte "O", then image offsets 0x200..0xF67F in sectors of 128 bytes; each
// sector after the first waits for the device's "K" (or "k"), which it sends
// once it has written the previous sector to flash. After the last sector
// the device echoes the 8-bit sum of the image bytes as one raw byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>
#include <string_view>

namespace wire {

// ---- the image
// The device's address space (16-bit offsets), and the value of erased
// flash, which every offset the file leaves alone keeps.
inline constexpr std::size_t kImageSize = 0x10000;
inline constexpr std::uint8_t kErasedByte = 0xFF;
// The ROM: offsets below this belong to the device's flash.
inline constexpr std::uint32_t kRomSize = 0xF700;

// ---- the sectors
inline constexpr std::uint32_t kSectorSize = 128;
// The boot loader owns the first 512 bytes and the last sector below the
// ROM size, so only [kFirstOffset, kEndOffset) is sent.
inline constexpr std::uint32_t kFirstOffset = 0x200;
inline constexpr std::uint32_t kEndOffset = kRomSize - kSectorSize;
inline constexpr std::uint32_t kLastOffset = kEndOffset - 1;
static_assert(kEndOffset == 0xF680);
static_assert(kFirstOffset % kSectorSize == 0 && kEndOffset % kSectorSize == 0);

// Sectors are numbered by offset / 128: 4 is the first, sent right after the
// start byte; 5 is the first that waits for an acknowledgement; 492 the last.
inline constexpr int kFirstSector = static_cast<int>(kFirstOffset / kSectorSize);
inline constexpr int kFirstAcknowledgedSector = kFirstSector + 1;
inline constexpr int kLastSector = static_cast<int>(kEndOffset / kSectorSize) - 1;
inline constexpr int kSectorCount = kLastSector - kFirstSector + 1;
inline constexpr std::size_t kBytesPerTransfer = kEndOffset - kFirstOffset;
static_assert(kFirstSector == 4 && kLastSector == 492 && kSectorCount == 489);
static_assert(kBytesPerTransfer == 62592);

// ---- the bytes on the line
inline constexpr std::string_view kContactRequest = "US";
inline constexpr std::string_view kContactReply = "OK";    // any letter case
inline constexpr std::uint8_t kStartByte = 'O';
inline constexpr std::string_view kSectorAck = "K";
inline constexpr std::string_view kSectorAckLowerCase = "k";   // what some devices send; it counts the same

// ---- attempts and time-outs
// The link counts its time-outs in ticks of 55 ms.
using TTicks = std::chrono::duration<int, std::ratio<55, 1000>>;
// The device may be switched on only after the upload was started, so the
// tool keeps asking for about 110 s: each one-tick wait runs to the second
// tick boundary after its start, and each attempt starts just after the
// boundary where the one before ended (1000 x nearly 110 ms).
inline constexpr int kContactAttempts = 1000;
inline constexpr TTicks kContactReplyTimeout{1};
// The device writes each sector to flash before it acknowledges it; 50 ticks
// (2.75..2.805 s) cover that plus the sector's 133 ms on a 9600-baud line.
inline constexpr TTicks kSectorAckTimeout{50};
inline constexpr TTicks kChecksumEchoTimeout{100};

}  // namespace wire
