/*
 * Pairs a port engine with a maker that tests whatever name it is handed, so MakePort stores the
 * name without looking at it.
 */
#include "port_factory.h"

#include <utility>

#include "net_address.h"
#include "net_port.h"
#include "serial_kind.h"

std::unique_ptr<TPortEngine> MakePort(const std::string& name, TComPort::TPortPrompt prompt)
{
    auto port = std::make_unique<TPortEngine>(KindByName(), TComPort::PromptWithPorts(std::move(prompt)));
    port->SetPortName(name);
    return port;
}

TPortEngine::TKindMaker KindByName()
{
    return [](const std::string& name) { return IsNetPortName(name) ? TNetPort::MakeKind() : MakeSerialKind(); };
}
