// TAnyPort: a port that is a serial port or a network port by its name, for
// the front ends that take either wherever a port is accepted. A name that
// IsNetPortName() takes ("socket://HOST:PORT", "rfc2217://HOST:PORT") opens a
// TNetPort; any other a TComPort, with all of its checks (a path that is no
// serial line, a device held by another program). The checks of one kind
// never apply to the other.
//
// The port of either kind is made at the open that first needs it, and made
// anew when the name has changed since: each kind keeps its own contract
// (TComPort, TNetPort), this class only hands the calls on.
//
// The calls are TQtPort's: on the thread that owns the port, one at a time;
// only RequestCancel() may be called from any thread.
#pragma once

#include "comport.h"
#include "qt_port.h"

class TAnyPort : public TQtPort {
public:
    // `prompt`: asked for the port at an open while none is chosen, given the
    // serial ports there are; it may answer a network port's name too. The
    // answer is kept for the rest of the run, whatever the open gives.
    explicit TAnyPort(TComPort::TPortPrompt prompt = {});

private:
    class TImpl;
};
