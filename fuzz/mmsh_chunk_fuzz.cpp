// MMS over HTTP from a hostile server: the response head, the ASF header
// taken from "$H" chunks, and the framing chunk reader that unwraps and pads
// the stream, fed in reads of hostile sizes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz/fuzz_common.h"
#include "plugins/mms_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    FuzzedDataProvider in(data, size);
    const int packet_size = in.ConsumeIntegralInRange<int>(0, 70000);
    const bool seekable = in.ConsumeBool();
    const bool header_first = in.ConsumeBool();
    const size_t read_size = in.ConsumeIntegralInRange<size_t>(1, 20000);
    const std::string head = in.ConsumeRandomLengthString(512);
    HttpMessage msg;
    if (http_msg_parse_response(head, &msg) == 0) {
        AsfStreamInfo info;
        (void)mmsh_parse_response(&info, msg);
    }

    MmshStream s;
    s.pre_read = in.ConsumeRemainingBytesAsString();
    s.info.packet_size = packet_size;
    s.info.seekable = seekable ? 1 : 0;
    s.info.range_start = seekable ? 1 : 0;
    if (header_first && mmsh_parse_asf_header(s) < 0) return 0;
    std::string buffer(read_size, '\0');
    size_t total = 0;
    for (int reads = 0; reads < 100000; ++reads) {
        const long r = mmsh_read_chunked(s, buffer.data(), buffer.size());
        if (r > static_cast<long>(buffer.size())) __builtin_trap();
        if (r == -2) continue;
        if (r <= 0) break;
        total += static_cast<size_t>(r);
    }
    (void)total;
    return 0;
}
