// The device claim on Windows: a COM port opens for one program at a time,
// so there is nothing to claim, and access is not granted by a group that a
// user could join.
#include "device_claim.h"

std::string GroupThatMayOpen(const std::string&)
{
    return {};
}
