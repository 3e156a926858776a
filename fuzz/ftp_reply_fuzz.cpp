// Bytes of an FTP control connection: replies as they arrive, and the
// PASV, EPSV, SIZE and MDTM numbers and decoded paths read from them.
#include "fuzz/fuzz_common.h"
#include "plugins/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    FtpReplyReader reader;
    for (char c : text) {
        if (!reader.feed(c)) continue;
        const std::string& line = reader.line();
        if (line.empty() || line.size() > FTP_LINE_MAX) __builtin_trap();
        ftp_reply_code(line);
        if (const auto pasv = ftp_parse_pasv(line))
            if (pasv->port < 1 || pasv->port > 65535 || pasv->host.size() > 15) __builtin_trap();
        if (const auto port = ftp_parse_epsv(line))
            if (*port < 1 || *port > 65534) __builtin_trap();
        if (const auto n = ftp_parse_size(line))
            if (*n < 0) __builtin_trap();
        // 9999-12-31 23:59:59 is the latest time fourteen digits spell.
        if (const auto t = ftp_parse_mdtm(line))
            if (*t < 0 || *t > 253402300799) __builtin_trap();
    }
    if (const auto path = ftp_path_decode(text)) {
        if (path->size() > FTP_PATH_MAX || path->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            __builtin_trap();
        if (const auto line = ftp_command("RETR", *path, ftp_path_needs_quotes(*path)))
            if (line->size() + 2 > FTP_LINE_MAX) __builtin_trap();
    }
    return 0;
}
