// The SendFile command without a window, on one device or on several at once.
#pragma once

#include "cli_options.h"

// Loads the file, then runs contact and transfer on every target, each on its
// own thread. Returns the exit status: 0 when every device confirmed its
// checksum, 1 when one did not, 2 for file and port errors, 128 + the signal
// after SIGINT or SIGTERM. BlockStopSignals() must have run before.
int RunFlash(TCliOptions& options, int& argc, char** argv);
