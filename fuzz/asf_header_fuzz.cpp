// ASF headers from the network, walked object by object and read as the
// TCP client reads them (packet length, live flag, streams, total length).
#include <string>

#include "fuzz/fuzz_common.h"
#include "plugins/asf.h"
#include "plugins/mms_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    const std::string header(reinterpret_cast<const char*>(data), size);
    AsfHeader h;
    if (asf_parse_header(header, &h)) {
        for (const AsfStream& s : h.streams)
            if (s.number < 0 || s.number > 0xFFFF || s.bitrate < 0) __builtin_trap();
    }
    MmsSession session;
    session.quiet = 1;
    const int length = mms_interp_header(session, header);
    if (length > static_cast<int>(kMmsPacketMax)) __builtin_trap();
    if (session.streams.size() > static_cast<size_t>(kMmsMaxStreams)) __builtin_trap();
    (void)mms_stream_selection(session);
    return 0;
}
