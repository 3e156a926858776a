// A hostile proxy's answers to every handshake: the first byte picks the
// handshake (CONNECT, SOCKS5, SOCKS4), the rest is what the proxy sends,
// split into one answer per connection at each NUL NUL pair (a CONNECT may
// be asked again over a new connection).
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "http/proxy.h"

namespace {

class FuzzStream final : public RelayStream {
public:
    explicit FuzzStream(std::vector<std::string> answers) : answers_(std::move(answers)) {}

    long send(const char*, size_t length) override { return static_cast<long>(length); }

    long recv(char* buffer, size_t size) override
    {
        if (index_ >= answers_.size() || offset_ >= answers_[index_].size())
            return 0;
        const std::string& in = answers_[index_];
        size_t n = std::min(size, in.size() - offset_);
        in.copy(buffer, n, offset_);
        offset_ += n;
        return static_cast<long>(n);
    }

    void print_pending(const char*) override {}

    bool reconnect() override
    {
        ++index_;
        offset_ = 0;
        return index_ < answers_.size();
    }

private:
    std::vector<std::string> answers_;
    size_t index_ = 0;
    size_t offset_ = 0;
};

std::vector<std::string> split_answers(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(std::string("\0\0", 2), from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::ConfigScope scope;
    const int kind = data[0] % 3;
    FuzzStream stream(split_answers(fuzz::text_of(data + 1, size - 1)));
    ProxyEntry proxy;
    proxy.host = "proxy.example";
    proxy.port = 3128;
    proxy.user = "user";
    proxy.password = "password";
    proxy.type = kind == 0 ? kProxyWeb : kind == 1 ? kProxySocks5 : kProxySocks4;
    RelayState r;
    r.resolve_mode = kResolveRemote;
    proxy_configure(r, proxy, "destination.example", 443, true);
    (void)relay_handshake(r, proxy, stream);
    return 0;
}
