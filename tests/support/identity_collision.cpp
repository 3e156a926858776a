#include "tests/support/identity_collision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "engine/visited.h"
#include "config/url_identity.h"

namespace testsupport {

std::pair<std::string, std::string> colliding_paths(const char* scheme, const char* host, int port,
                                                    const char* suffix)
{
    // Paths that differ in a long run of characters: CRC-32 never confuses
    // texts of one length that differ only within 32 bits, so plain
    // counters would take far longer to meet. By the birthday bound a pair
    // turns up after some tens of thousands of paths.
    std::unordered_map<std::uint32_t, std::string> seen;
    char path[64];
    for (std::uint64_t i = 1; i <= 4000000; ++i) {
        std::snprintf(path, sizeof path, "/p%016llx%s",
                      static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ULL), suffix);
        const UrlIdentity id = url_identity_of(scheme, host, port, path, nullptr, nullptr);
        auto [at, fresh] = seen.emplace(id.crc, path);
        if (!fresh && url_identity_text(scheme, host, port, at->second.c_str(), nullptr, nullptr) != id.text)
            return {at->second, path};
    }
    ADD_FAILURE() << "no two identities with equal CRC-32 found";
    return {};
}

}  // namespace testsupport
