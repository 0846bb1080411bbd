#include "standard_descriptors.h"

// Windows hands out handles, not the lowest free number: a port or file
// opened later can never take the place of a missing standard handle, so
// there is nothing to fill in.
bool EnsureStandardDescriptors() noexcept
{
    return true;
}
