// The transfer of one FTP file from a server that logs in and answers
// PASV as it should: the SIZE reply, the REST reply, the RETR reply, the
// bytes of the data connection, the completion reply and the MDTM reply
// (a fixed time when the input has none) come from the input, in this
// order, each ending at "\n|\n" (the data may hold any byte). The first
// byte chooses HEAD or GET, the path, a piece and a part already held
// (and whether its bytes come as the file's first).
// Whatever the server sends, the fetch ends, a file never grows beyond
// SIZE, and it is a success only with its length.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ftp_fetch_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<std::string> parts = fuzz::split_replies(fuzz::text_of(data + 1, size - 1), "\n|\n");
    parts.resize(6);
    const std::string& size_reply = parts[0];
    const std::string& rest_reply = parts[1];
    const std::string& retr_reply = parts[2];
    const std::string& completion = parts[4];
    const std::string mdtm_reply = parts[5].empty() ? "213 20240105081500" : parts[5];
    fuzz::FtpFetchCase c;
    c.options = data[0];
    const bool head = (c.options & 1) != 0;
    const bool piece = (c.options & 8) != 0;
    const bool held = (c.options & 16) != 0;
    const bool restarts = piece || held;  // a piece or a held part is asked with REST
    // The file's time is asked for a copy from its first byte and for a
    // piece; the rest of a held part names no version to compare it with.
    const bool asks_time = !head && (piece || !held);
    c.control = "220 ready\r\n331 password\r\n230 in\r\n200 binary\r\n" + size_reply + "\r\n" +
                (asks_time ? mdtm_reply + "\r\n" : "") + "227 Entering Passive Mode (127,0,0,1,{P})\r\n" +
                (restarts ? rest_reply + "\r\n" : "") + retr_reply + "\r\n" + completion;
    c.data = {parts[3]};
    fuzz::run_ftp_fetch(std::move(c));
    return 0;
}
