// Names of network ports and listening addresses, free of any toolkit.
//
//   socket://HOST:PORT    raw TCP: the bytes of the serial line, nothing else
//   rfc2217://HOST:PORT   Telnet with the COM-PORT-OPTION (RFC 2217)
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets
// ("[::1]"); PORT is 1..65535. The scheme is matched without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// HOST:PORT, split. `Host` carries no brackets.
struct THostPort {
    std::string Host;
    std::uint16_t Port = 0;

    // "HOST:PORT", an IPv6 address in brackets: as messages show it.
    std::string ToString() const;
};

// Splits "HOST:PORT". `allowPortZero`: a listening address may ask for any
// free port. On failure `whyNot` (if given) says what is wrong, in words a
// user understands ("no port given", "port 70000 is not in 1..65535", ...).
std::optional<THostPort> ParseHostPort(std::string_view text, bool allowPortZero, std::string* whyNot = nullptr);

enum class TNetPortKind { Raw, Rfc2217 };

struct TNetPortName {
    TNetPortKind Kind = TNetPortKind::Raw;
    THostPort Address;
};

// True when `name` asks for a network port (socket:// or rfc2217://,
// well-formed or not): the front ends pick the port type by this.
bool IsNetPortName(std::string_view name);

// Splits a network port name; on failure `whyNot` tells why and names the
// form expected.
std::optional<TNetPortName> ParseNetPortName(std::string_view name, std::string* whyNot = nullptr);
