// SOCKS4, SOCKS4A and SOCKS5 (with RFC 1929 user/password authentication)
// over a RelayStream. Multi-byte numbers travel in network byte order.
#include <cstring>

#include "http/proxy.h"
#include "runtime/ascii.h"
#include "runtime/console.h"

namespace {

struct AuthMethod {
    const char* name;
    uint8_t code;
};

const AuthMethod kAuthMethods[] = {{"none", 0}, {"gssapi", 1}, {"userpass", 2}, {"chap", 3}};

constexpr size_t kMaxAuthMethods = 10;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kSocks4Granted = 90;

const char* const kSocks5Replies[] = {
    "succeeded",
    "general SOCKS server failure",
    "connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "connection refused",
    "TTL expired",
    "Command not supported",
    "Address not supported",
    "Invalid address",
};

void append_port(std::string& out, uint16_t port)
{
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

// The user/password sub-negotiation: 0 accepted, -1 refused or failed,
// -101 no password.
int socks5_userpass(const RelayState& r, const ProxyEntry& proxy, RelayStream& stream)
{
    const std::string user = r.relay_user.value_or("");
    std::optional<std::string> password = proxy_password(r, proxy);
    if (!password)
        password = ask_password(proxy, "Enter SOCKS5 password for " + user + "@" + r.relay_host.value_or("") + ": ");
    if (!password)
        return kRelayNoPassword;
    std::optional<std::string> request = socks5_userpass_request(user, *password);
    std::fill(password->begin(), password->end(), '\0');
    // Credentials longer than one length byte can carry are not cut short:
    // nothing is sent.
    if (!request)
        return -1;
    int sent = relay_send_all(stream, *request);
    std::fill(request->begin(), request->end(), '\0');
    if (sent != 0)
        return -1;
    char answer[2];
    if (relay_recv_exact(stream, answer, 2) != 2)
        return -1;
    return answer[1] == 0 ? 0 : -1;
}

// Reads the bound address that follows a successful connect reply:
// 0, or -1 for an unknown address type or a short read.
int skip_bound_address(RelayStream& stream, uint8_t address_type)
{
    char rest[2 + 255 + 2];
    size_t n = 0;
    switch (address_type) {
    case 1:
        n = 4 + 2;
        break;
    case 3: {
        if (relay_recv_exact(stream, rest, 1) != 1)
            return -1;
        n = static_cast<unsigned char>(rest[0]) + size_t{2};
        break;
    }
    case 4:
        n = 16 + 2;
        break;
    default:
        return -1;
    }
    return relay_recv_exact(stream, rest, n) == static_cast<long>(n) ? 0 : -1;
}

}  // namespace

const char* socks5_reply_text(int code)
{
    if (code >= 0 && static_cast<size_t>(code) < std::size(kSocks5Replies))
        return kSocks5Replies[code];
    return "(unknown)";
}

std::optional<std::vector<uint8_t>> parse_auth_methods(std::string_view text)
{
    std::vector<uint8_t> codes;
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        std::string_view item = text.substr(from, comma == std::string_view::npos ? text.npos : comma - from);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.empty() || codes.size() == kMaxAuthMethods)
            return std::nullopt;
        const AuthMethod* found = nullptr;
        for (const AuthMethod& m : kAuthMethods) {
            if (ascii_begins_with_ci(m.name, item)) {
                found = &m;
                break;
            }
        }
        if (found == nullptr)
            return std::nullopt;
        codes.push_back(found->code);
        if (comma == std::string_view::npos)
            return codes;
        from = comma + 1;
    }
}

std::optional<std::string> socks5_connect_request(const RelayState& r)
{
    std::string out{'\x05', '\x01', '\x00'};
    if (r.destination_address) {
        out.push_back('\x01');
        out.append(reinterpret_cast<const char*>(&r.destination_address->s_addr), 4);
    } else {
        if (r.destination_host.empty() || r.destination_host.size() > 255)
            return std::nullopt;
        out.push_back('\x03');
        out.push_back(static_cast<char>(r.destination_host.size()));
        out += r.destination_host;
    }
    append_port(out, r.destination_port);
    return out;
}

std::string socks4_request(const RelayState& r)
{
    std::string out{'\x04', '\x01'};
    append_port(out, r.destination_port);
    if (r.destination_address)
        out.append(reinterpret_cast<const char*>(&r.destination_address->s_addr), 4);
    else
        out.append({'\x00', '\x00', '\x00', '\x01'});
    out += r.relay_user.value_or("");
    out.push_back('\0');
    if (!r.destination_address) {
        out += r.destination_host;
        out.push_back('\0');
    }
    return out;
}

std::optional<std::string> socks5_userpass_request(std::string_view user, std::string_view password)
{
    if (user.size() > 255 || password.size() > 255)
        return std::nullopt;
    std::string out{'\x01'};
    out.push_back(static_cast<char>(user.size()));
    out += user;
    out.push_back(static_cast<char>(password.size()));
    out += password;
    return out;
}

int socks5_connect(RelayState& r, const ProxyEntry& proxy, RelayStream& stream)
{
    // A destination the request cannot name is refused before anything
    // goes out.
    const std::optional<std::string> request = socks5_connect_request(r);
    if (!request)
        return -1;
    std::vector<uint8_t> methods{0, 2};
    if (const char* listed = std::getenv("SOCKS5_AUTH"))
        if (std::optional<std::vector<uint8_t>> parsed = parse_auth_methods(listed))
            methods = std::move(*parsed);
    std::string greeting{'\x05', static_cast<char>(methods.size())};
    greeting.append(methods.begin(), methods.end());
    char answer[2];
    if (relay_send_all(stream, greeting) != 0 || relay_recv_exact(stream, answer, 2) != 2)
        return -1;
    if (answer[0] != 5) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%u %u ", static_cast<unsigned char>(answer[0]),
                      static_cast<unsigned char>(answer[1]));
        stream.print_pending(shown);
        return kRelaySocks5Refused;
    }
    const uint8_t method = static_cast<uint8_t>(answer[1]);
    if (method == kNoAcceptableMethod)
        return kRelayNoMethod;
    if (method == 2) {
        if (socks5_userpass(r, proxy, stream) != 0) {
            print_error("%s\n", "Pripojeni s Proxy serverem se nezdarilo. (Spatny username/password? Omezene "
                                "mnozstvi pripojeni na proxy server?)");
            return kRelayAuthFailed;
        }
    } else if (method != 0) {
        return kRelayBadMethod;
    }
    char reply[4];
    if (relay_send_all(stream, *request) != 0 || relay_recv_exact(stream, reply, 4) != 4)
        return -1;
    if (reply[1] != 0) {
        const int code = static_cast<unsigned char>(reply[1]);
        print_error("Odpoved z SOCKS serveru: %d (%s).\n", code, socks5_reply_text(code));
        return kRelaySocks5Refused;
    }
    return skip_bound_address(stream, static_cast<uint8_t>(reply[3]));
}

int socks4_connect(RelayState& r, RelayStream& stream)
{
    char reply[8];
    if (relay_send_all(stream, socks4_request(r)) != 0 || relay_recv_exact(stream, reply, 8) != 8)
        return -1;
    if (static_cast<unsigned char>(reply[1]) != kSocks4Granted)
        return kRelaySocks4Rejected;
    return 1;
}
