/*
 * Spreads a cancel request two ways: a flag that ThrowIfRequested turns into an exception, and
 * wakers called while their attachment keeps them registered.
 */
#include "cancel_token.h"

#include <utility>

#include "device_link.h"

void TCancelToken::Request()
{
    // Set before the guard is taken, so code that attaches too late for the loop below can already
    // see the flag.
    Requested_.store(true);
    const std::lock_guard lock(Guard_);
    for (const auto& [id, waker] : Wakers_)
        waker();
}

void TCancelToken::ThrowIfRequested() const
{
    if (Requested())
        throw TCommandCancelled();
}

TCancelToken::TAttachment TCancelToken::Attach(std::function<void()> waker)
{
    const std::lock_guard lock(Guard_);
    const std::uint64_t id = NextId_++;
    Wakers_.emplace(id, std::move(waker));
    return TAttachment(this, id);
}

TCancelToken::TAttachment::TAttachment(TAttachment&& other) noexcept
    : Token_(std::exchange(other.Token_, nullptr)), Id_(other.Id_)
{
}

TCancelToken::TAttachment& TCancelToken::TAttachment::operator=(TAttachment&& other) noexcept
{
    if (this != &other) {
        Detach();
        Token_ = std::exchange(other.Token_, nullptr);
        Id_ = other.Id_;
    }
    return *this;
}

void TCancelToken::TAttachment::Detach()
{
    if (!Token_)
        return;
    // Waits out a Request that is calling wakers, so this one is not running once Detach returns.
    const std::lock_guard lock(Token_->Guard_);
    Token_->Wakers_.erase(Id_);
    Token_ = nullptr;
}
