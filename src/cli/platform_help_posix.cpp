/*
 * Supplies the POSIX help note, a static literal nobody may free.
 */
#include "platform_help.h"

const char* PlatformHelpNote()
{
    return "";
}
