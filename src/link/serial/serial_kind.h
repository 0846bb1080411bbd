// The serial line as a kind of port (TPortKind), one per platform, picked by
// the build: comport_posix.cpp (QSerialPort, with the device claim, the
// low-latency request and the hang-up check), and where another platform
// needs its own I/O, a comport_<platform>.cpp beside it that defines the
// same two functions.
#pragma once

#include <memory>
#include <string>

#include "port_engine.h"

// A serial line's kind, for the engine to open by name.
std::unique_ptr<TPortKind> MakeSerialKind();

// The device that the port `name` stands for (see TComPort::LocationOf).
std::string SerialLocationOf(const std::string& name);
