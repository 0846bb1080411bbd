// What --help adds on this platform: where the tool differs from Linux.
#pragma once

const char* PlatformHelpNote();
