// The one place where a port is made by its name: a name that
// IsNetPortName() takes ("socket://HOST:PORT", "rfc2217://HOST:PORT") is a
// network port (TNetPort's kind), any other a serial port (TComPort's kind,
// with all of its checks: a path that is no serial line, a device held by
// another program). The checks of one kind never apply to the other.
//
// The kind is chosen at each open by the name then chosen, so a port made
// without a name can take the prompt's answer, of either kind. The front end
// hands the port its cancel token (TPortEngine::SetCancelToken).
#pragma once

#include <memory>
#include <string>

#include "comport.h"
#include "port_engine.h"

// `name`: the port, or empty for the prompt. `prompt`: asked at an open while
// no port is chosen, given the serial ports there are; it may answer a
// network port's name too, and the answer is kept for the rest of the run,
// whatever the open gives.
std::unique_ptr<TPortEngine> MakePort(const std::string& name, TComPort::TPortPrompt prompt = {});

// The choice itself, for a port that is a member of its front end (the
// window's): TPortEngine port(KindByName(), TComPort::PromptWithPorts(p)).
TPortEngine::TKindMaker KindByName();
