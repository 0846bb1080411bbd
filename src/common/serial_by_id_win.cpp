// Windows has no udev and so no by-id links: a COM port's name is all there
// is to say of it.
#include "serial_by_id.h"

std::string SerialByIdFolder()
{
    return {};
}

std::optional<std::string> ByIdNameOf(const std::string&, const std::string&)
{
    return std::nullopt;
}
