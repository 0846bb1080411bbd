/*
 * Forwards each port call to the engine handed over at construction, keeping no state here besides
 * the owning pointer; only the clock is answered without the engine.
 */
#include "qt_port.h"

#include <utility>

#include "link_core.h"

// The engine must not be null: the calls below dereference it unchecked.
TQtPort::TQtPort(std::unique_ptr<TEngine> engine) : Engine_(std::move(engine)) {}

TQtPort::~TQtPort() = default;

void TQtPort::SetPortName(const std::string& name)
{
    Engine_->SetPortName(name);
}

std::string TQtPort::PortName() const
{
    return Engine_->PortName();
}

void TQtPort::SetOpen(bool open)
{
    if (open)
        Engine_->Open();
    else
        Engine_->Close();
}

bool TQtPort::IsOpen() const
{
    return Engine_->IsOpen();
}

std::int64_t TQtPort::ClockMs() const
{
    return SteadyClockMs();
}

void TQtPort::PutString(std::string_view bytes)
{
    Engine_->Put(bytes);
}

void TQtPort::PutChar(std::uint8_t byte)
{
    const char c = static_cast<char>(byte);
    // The explicit length 1 lets a zero byte through as data. The view points at a local, so it is
    // valid only during this call.
    Engine_->Put(std::string_view(&c, 1));
}

bool TQtPort::WaitForString(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    return Engine_->Wait(pattern, timeoutTicks, responsive, ignoreCase);
}

void TQtPort::DiscardInput()
{
    Engine_->DiscardInput();
}

void TQtPort::RequestCancel()
{
    // May run on another thread while the owner waits; no lock is taken here, so the engine's own
    // method must be thread-safe.
    Engine_->RequestCancel();
}

void TQtPort::ClearCancel()
{
    Engine_->ClearCancel();
}

std::size_t TQtPort::InBuffUsed() const
{
    return Engine_->InBuffUsed();
}

std::size_t TQtPort::OutBuffUsed() const
{
    return Engine_->OutBuffUsed();
}
