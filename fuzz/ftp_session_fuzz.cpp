// A whole FTP fetch against a hostile server: greeting, login, PASV or EPSV,
// SIZE, REST, RETR or NLST, the data and the completion reply, all as the
// input gives them. The first byte chooses HEAD or GET, the path, a piece
// and a part already held; the rest is the control script, then after each
// "\n--DATA--\n" the bytes of the next data connection. Whatever the server
// sends, the fetch ends, and a file is a success only with its length.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ftp_fetch_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    fuzz::FtpFetchCase c;
    c.options = data[0];
    std::vector<std::string> parts = fuzz::split_replies(fuzz::text_of(data + 1, size - 1), "\n--DATA--\n");
    c.control = std::move(parts[0]);
    c.data.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    fuzz::run_ftp_fetch(std::move(c));
    return 0;
}
