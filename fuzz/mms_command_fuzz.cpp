// Command packets and data pre-headers of MMS over TCP as a server sends
// them: the head's length is checked, then the packet read within itself.
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "plugins/mms_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 8) {
        const int length = mms_pre_header_length(data);
        if (length >= 0 && length < 8) __builtin_trap();
    }
    if (size < 12) return 0;
    const std::int64_t packet = mms_cmd_packet_size(data);
    if (packet < 0) return 0;
    if (packet < 40 || packet > static_cast<std::int64_t>(kMmsPacketMax)) __builtin_trap();
    // The packet as the client holds it: exactly its size, however much came.
    std::string bytes(reinterpret_cast<const char*>(data), std::min<size_t>(size, static_cast<size_t>(packet)));
    bytes.resize(static_cast<size_t>(packet), '\0');
    const MmsCommand c = mms_cmd_packet_parse(bytes);
    if (c.command < 0 || c.command > 0xFFFF) __builtin_trap();
    volatile unsigned sum = 0;
    for (char ch : c.payload) sum = sum + static_cast<unsigned char>(ch);
    return 0;
}
