// One fuzz target (FUZZ_TARGET, linked in beside this file) replayed over
// its seeds and kept reproducers, with every connection and every name
// look-up of the process taken here instead of by the C library: a target
// that admits links must make none, for it may talk only to peers on
// 127.0.0.1 that it starts itself, and these targets start none.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// What the process tried to reach, one line an attempt.
struct Attempts {
    std::mutex lock;
    std::vector<std::string> lines;
};

Attempts& attempts()
{
    static Attempts a;
    return a;
}

void note(std::string line)
{
    Attempts& a = attempts();
    std::lock_guard<std::mutex> guard(a.lock);
    a.lines.push_back(std::move(line));
}

std::vector<std::string> noted()
{
    Attempts& a = attempts();
    std::lock_guard<std::mutex> guard(a.lock);
    return a.lines;
}

}  // namespace

// Both fail at once, as without a network, so nothing leaves the process.
extern "C" int connect(int /*fd*/, const sockaddr* address, socklen_t /*length*/)
{
    std::string peer = "an address";
    if (address != nullptr && address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        peer = std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    note("connect to " + peer);
    errno = ENETUNREACH;
    return -1;
}

extern "C" int getaddrinfo(const char* node, const char* /*service*/, const addrinfo* /*hints*/,
                           addrinfo** /*found*/)
{
    note(std::string("look-up of ") + (node != nullptr ? node : "(none)"));
    return EAI_NONAME;
}

namespace {

namespace fs = std::filesystem;

TEST(FuzzTargetOffline, ItsSeedsAndReproducersReachNoPeer)
{
    size_t inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(HARVEL_SOURCE_DIR) / "fuzz" / kind / FUZZ_TARGET;
        if (!fs::is_directory(dir))
            continue;
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            if (!e.is_regular_file())
                continue;
            const std::string bytes = testsupport::read_file(e.path());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u);
    std::string lines;
    for (const std::string& line : noted())
        lines += "  " + line + "\n";
    EXPECT_TRUE(lines.empty()) << FUZZ_TARGET << " tried to reach the network:\n" << lines;
}

}  // namespace
