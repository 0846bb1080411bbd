// TComPort: the serial link to the device, a port engine (port_engine.h)
// whose kind is the serial line of this platform (serial_kind.h): on POSIX
// QSerialPort with the device claim (comport_posix.cpp).
//
// Line settings applied at every open: 9600 baud, 8 data bits, no parity,
// 1 stop bit, no flow control of either kind, DTR and RTS on, a line
// transparent for all 256 byte values. Output queue 4096 bytes, input store
// 8192 bytes (beyond that, bytes stay below it until a wait takes some).
//
// Open refuses, before it opens anything, a path that is no serial line (a
// regular file, /dev/null, a virtual console: "not a serial port (...)"),
// and a device that is the terminal the program runs in (its controlling
// terminal) or that standard input, output or error is connected to. Its
// errors' messages never name the port (see link_messages.h).
//
// The calls are the engine's: on the thread that owns the port, one at a
// time; only the cancel token may be used from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "port_engine.h"

// A port as the prompt and --list-ports show it.
struct TPortInfo {
    std::string Device;       // what Open uses: "/dev/ttyUSB0" (POSIX), "COM3" (Windows)
    std::string Description;  // the driver's or the USB device's description; may be empty
    std::string ById;         // the stable /dev/serial/by-id/... link, where one exists
};

class TComPort : public TPortEngine {
public:
    // Asked for the port while none is chosen; given the available ports,
    // returns the chosen device, or nullopt when the user cancelled.
    using TPortPrompt = std::function<std::optional<std::string>(const std::vector<TPortInfo>&)>;

    // The port's name is the device (the "ComNumber"): "/dev/ttyUSB0", or a
    // bare name that lives in /dev. DiscardInput empties the input store and
    // has the driver flush its receive queue.
    explicit TComPort(TPortPrompt prompt = {});

    // Ports that the prompt lists, in a stable order; never pseudo-terminals.
    static std::vector<TPortInfo> AvailablePorts();

    // The path that the port `name` opens: a path as it is ("/", "./" and
    // "../" start one); another name in /dev ("ttyUSB0"), unless it is
    // nothing there but a file in the current folder.
    static std::string LocationOf(const std::string& name);

    // The prompt as the engine asks it: with the ports there are.
    static TNamePrompt PromptWithPorts(TPortPrompt prompt);
};
