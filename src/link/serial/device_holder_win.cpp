// Who holds a port, on Windows: the system does not tell an ordinary user
// which program has a COM port open, so nobody is named.
#include "device_holder.h"

std::optional<TDeviceHolder> FindDeviceHolder(const std::string&, std::span<const char* const>)
{
    return std::nullopt;
}

std::string HolderText(const TDeviceHolder& holder)
{
    return holder.Name + " (process " + std::to_string(holder.Pid) + ")";
}
