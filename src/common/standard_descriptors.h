// Standard input, output and error are open before anything else is.
//
// open() hands out the lowest free descriptor. A program started with one of
// 0, 1 or 2 closed (`prog >&-`, a careless daemon manager) would otherwise give
// that number to the next thing it opens: a serial port, a pseudo-terminal, a
// socket, a file. Every log line, error or progress bar meant for the user
// would then go into it; on a device line, the "K" in a log line reads as an
// acknowledgement. Each program calls this first thing in main, before Qt or
// any thread starts.
#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed; the
// ones that are open stay as they are. False when /dev/null cannot be opened:
// the program must then not go on, as the gap stays free for the next open().
// (On Windows there is nothing to do: a handle is never handed out by number.)
bool EnsureStandardDescriptors() noexcept;
