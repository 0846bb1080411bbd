// The simulated device on Windows: it runs on a pseudo-terminal, which
// Windows does not have, so it cannot start; vessaro-flash reports that as
// any simulator that fails to start ("Cannot start the simulated device: ...").
#include "devsim.h"

#include <stdexcept>

class TDeviceSimulator::TImpl {};

TDeviceSimulator::TDeviceSimulator(TDevSimOptions, TDevSimEventSink)
{
    throw std::runtime_error("it runs on a pseudo-terminal, which Windows does not have");
}

TDeviceSimulator::~TDeviceSimulator() = default;

std::string TDeviceSimulator::SlavePath() const { return {}; }
TDevSimReport TDeviceSimulator::Report() const { return {}; }
void TDeviceSimulator::CloseLine() {}
bool TDeviceSimulator::WaitForTransferEnd(std::chrono::milliseconds) const { return false; }
bool TDeviceSimulator::WaitForTransferEnd(std::chrono::milliseconds, std::stop_token) const { return false; }
bool TDeviceSimulator::WaitUntilReadByTool(std::chrono::milliseconds) const { return false; }
