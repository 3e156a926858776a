#include "config/accounts.h"

#include "runtime/ascii.h"

namespace {

// A group's state is the bit set of the parts seen; 8 is the permanent error
// state, in which user and password lines are ignored for good. Returns
// true when the record became complete.
template <class Record>
bool group_step(char& state, Record& record, GroupPart part, const std::string& value,
                std::string Record::*key_field)
{
    if (state == 8) return false;
    if (state == 0) record = Record{};
    switch (part) {
    case kGroupKey:
        if (state % 2 == 0) {
            record.*key_field = value;
            state += 1;
        } else {
            state = 8;
        }
        break;
    case kGroupUser:
        if (state == 1 || state == 4 || state == 5) {
            record.user = value;
            state += 2;
        } else {
            state = 8;
        }
        break;
    case kGroupPass:
        if (state >= 0 && state <= 3) {
            record.password = value;
            state += 4;
        } else {
            state = 8;
        }
        break;
    }
    if (state == 7) {
        state = 0;
        return true;
    }
    return false;
}

void proxy_token(ProxyEntry& p)
{
    if (p.user && p.password) p.token = base64_credentials(p.user->c_str(), p.password->c_str());
}

} // namespace

void auth_group_line(ConfigParseContext& ctx, Config* c, GroupPart part, const std::string& value)
{
    if (group_step(ctx.auth_state, ctx.auth_record, part, value, &Credential::realm))
        c->auth_credentials->append(std::move(ctx.auth_record));
}

void ftp_group_line(ConfigParseContext& ctx, Config* c, GroupPart part, const std::string& value)
{
    std::string v = value;
    if (part == kGroupKey && v.find(':') == std::string::npos) v += ":21";
    if (group_step(ctx.ftp_state, ctx.ftp_record, part, v, &FtpAccount::server))
        c->ftp_accounts->append(std::move(ctx.ftp_record));
}

void proxy_add(Config* c, ConfigParseContext& ctx, const std::string& host)
{
    ProxyEntry p;
    p.host = host;
    c->proxies->push_back(std::move(p));
    ctx.current_proxy = &c->proxies->back();
}

void proxy_set_user(ProxyEntry& p, const std::string& user)
{
    p.user = user;
    proxy_token(p);
}

void proxy_set_password(ProxyEntry& p, const std::string& password)
{
    p.password = password;
    proxy_token(p);
}

void proxy_set_type(Config* c, ProxyEntry* p, const std::string& value)
{
    if (ascii_equal_ci(value, "socks4") || ascii_equal_ci(value, "socks5")) {
        p->type = ascii_equal_ci(value, "socks4") ? kProxySocks4 : kProxySocks5;
        if (p->port == 0) p->port = 1080;
        return;
    }
    if (ascii_equal_ci(value, "web") || ascii_equal_ci(value, "direct")) {
        p->type = ascii_equal_ci(value, "web") ? kProxyWeb : kProxyDirect;
        if (p->port == 0) p->port = 8080;
        return;
    }
    // Any other value: every kind of proxy on that host, one after another.
    bool port_given = p->port != 0;
    p->type = kProxySocks4;
    if (!port_given) p->port = 1080;
    const struct {
        int type;
        int port;
    } kCopies[] = {{kProxySocks5, 1080}, {kProxyWeb, 8080}, {kProxyDirect, 8080}};
    ProxyEntry original = *p;  // deep copy of the texts; `p` stays the current proxy
    for (const auto& k : kCopies) {
        ProxyEntry copy = original;
        copy.type = k.type;
        copy.port = port_given ? original.port : k.port;
        c->proxies->push_back(std::move(copy));
    }
}
