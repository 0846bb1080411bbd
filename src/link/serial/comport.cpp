// TComPort: the port engine with the serial line of this platform as its
// kind. The kind itself is in comport_<platform>.cpp, the port list in
// port_list.cpp, the claim of a device in device_claim.cpp.
#include "comport.h"

#include <utility>

#include "serial_kind.h"

TComPort::TComPort(TPortPrompt prompt)
    : TPortEngine([](const std::string&) { return MakeSerialKind(); }, PromptWithPorts(std::move(prompt)))
{
}

TPortEngine::TNamePrompt TComPort::PromptWithPorts(TPortPrompt prompt)
{
    if (!prompt)
        return {};
    return [prompt = std::move(prompt)] { return prompt(AvailablePorts()); };
}

std::string TComPort::LocationOf(const std::string& name)
{
    return SerialLocationOf(name);
}
