#include "net_address.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view kRawScheme = "socket://";
constexpr std::string_view kRfc2217Scheme = "rfc2217://";

// The size test must come first: std::equal reads as many characters of `text` as `prefix` has,
// without a bound of its own. The casts keep bytes above 127 from reaching std::tolower as
// negative values, which it does not allow.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// 'text', in quotes. (Built by appending: GCC 12 at -O3 reports a false
// overlap for a one-character literal added in front of a temporary string.)
std::string Quoted(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    quoted += text;
    quoted += '\'';
    return quoted;
}

// Always returns false, so that a failed check can report and leave in one statement. A null
// `whyNot` drops the reason.
bool Fail(std::string* whyNot, std::string reason)
{
    if (whyNot)
        *whyNot = std::move(reason);
    return false;
}

// A host name or IPv4 address: letters, digits, '-', '.' and '_' (found in
// names on local networks). Whether it resolves is for the resolver to say.
bool IsPlainHost(std::string_view host)
{
    // True for an empty text as well, so callers test for emptiness themselves.
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

// Checks which characters occur, not the grammar of an address. "fe80::1%eth0" is split into
// "fe80::1" and the zone "eth0"; a '%' with nothing after it is refused.
bool IsIpv6Text(std::string_view host)
{
    // Hex digits, colons, dots (an embedded IPv4 address) and a zone ("%eth0").
    const std::size_t zone = host.find('%');
    const std::string_view address = host.substr(0, zone);
    if (zone != std::string_view::npos && (zone + 1 == host.size() || !IsPlainHost(host.substr(zone + 1))))
        return false;
    return address.find(':') != std::string_view::npos &&
           std::all_of(address.begin(), address.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
}

// `out` is written only at the very end, so a failure leaves it as it was.
bool ParseInto(std::string_view text, bool allowPortZero, std::string* whyNot, THostPort& out)
{
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return Fail(whyNot, "the IPv6 address has no closing ']'");
        host = text.substr(1, close - 1);
        if (host.empty() || !IsIpv6Text(host))
            return Fail(whyNot, Quoted(host) + " is not an IPv6 address");
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty())
            return Fail(whyNot, "no port given");
        if (rest.front() != ':')
            return Fail(whyNot, "':' and a port must follow the IPv6 address");
        port = rest.substr(1);
    } else {
        // The last colon is taken so that a bare "::1:80" yields the host "::1", whose own colons
        // then lead to the hint about brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return Fail(whyNot, "no port given");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return Fail(whyNot, "an IPv6 address goes in brackets, as in [::1]:PORT");
        if (host.empty())
            return Fail(whyNot, "no host given");
        if (!IsPlainHost(host))
            return Fail(whyNot, Quoted(host) + " is not a host name or address");
    }
    if (port.empty())
        return Fail(whyNot, "no port given");
    // At most five digits keeps the sum below at 99999 or less, so it cannot overflow. Signs and
    // spaces are refused; leading zeros pass within the limit, as in "00080" for 80.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Fail(whyNot, "port " + Quoted(port) + " is not in " + (allowPortZero ? "0" : "1") + "..65535");
    unsigned value = 0;
    for (const char c : port)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535 || (value == 0 && !allowPortZero))
        return Fail(whyNot, "port " + std::string(port) + " is not in " + (allowPortZero ? "0" : "1") + "..65535");
    out.Host = std::string(host);
    out.Port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::string THostPort::ToString() const
{
    const std::string port = std::to_string(Port);
    // Only an IPv6 host holds a colon, as ParseInto refuses one elsewhere. "::1" with port 80
    // becomes "[::1]:80", which ParseHostPort reads back.
    if (Host.find(':') != std::string::npos)
        return "[" + Host + "]:" + port;
    return Host + ":" + port;
}

std::optional<THostPort> ParseHostPort(std::string_view text, bool allowPortZero, std::string* whyNot)
{
    THostPort result;
    if (!ParseInto(text, allowPortZero, whyNot, result))
        return std::nullopt;
    return result;
}

bool IsNetPortName(std::string_view name)
{
    return StartsWithNoCase(name, kRawScheme) || StartsWithNoCase(name, kRfc2217Scheme);
}

std::optional<TNetPortName> ParseNetPortName(std::string_view name, std::string* whyNot)
{
    TNetPortName result;
    std::string_view scheme;
    if (StartsWithNoCase(name, kRawScheme)) {
        result.Kind = TNetPortKind::Raw;
        scheme = kRawScheme;
    } else if (StartsWithNoCase(name, kRfc2217Scheme)) {
        result.Kind = TNetPortKind::Rfc2217;
        scheme = kRfc2217Scheme;
    } else {
        Fail(whyNot, "expected socket://HOST:PORT or rfc2217://HOST:PORT");
        return std::nullopt;
    }
    std::string reason;
    if (!ParseInto(name.substr(scheme.size()), false, &reason, result.Address)) {
        Fail(whyNot, reason + "; expected " + std::string(scheme) + "HOST:PORT");
        return std::nullopt;
    }
    return result;
}
