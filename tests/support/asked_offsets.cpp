#include "tests/support/asked_offsets.h"

#include <string>
#include <vector>

namespace testsupport {

bool asked_from(const RangeSite* site, const ScriptedFtpServer* ftp, std::size_t at)
{
    const std::string ask = site ? "Range: bytes=" + std::to_string(at) + "-" : "REST " + std::to_string(at);
    const std::vector<std::string> seen = site ? site->requests() : ftp->commands();
    for (const std::string& s : seen)
        if (s.find(ask) != std::string::npos)
            return true;
    return false;
}

}  // namespace testsupport
