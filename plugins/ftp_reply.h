// The text side of the FTP control connection: reply lines as they arrive
// (multi-line replies, bounded lines), the numbers carried in PASV, EPSV,
// SIZE and MDTM replies, and the command lines made from a decoded path. Nothing here
// touches a socket, so every rule can be fed hostile bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A reply line keeps at most this many bytes (the rest of a longer line is
// dropped); a command line with its CR LF fits in this many bytes too.
constexpr std::size_t FTP_LINE_MAX = 1023;
// A percent-decoded path holds at most this many bytes.
constexpr std::size_t FTP_PATH_MAX = 2047;

// Collects one reply from the bytes of the control connection. Lines end at
// CR or LF (empty lines are skipped). A line whose fourth character is "-"
// opens or continues a multi-line reply; inside one, lines that do not begin
// with a digit are text. The last line read is the reply.
class FtpReplyReader {
public:
    // Takes one byte; true when it completed the reply.
    bool feed(char c);
    // The reply line (complete once feed answered true).
    const std::string& line() const { return line_; }
    // Starts over for the next reply.
    void reset();

private:
    bool end_line();

    std::string line_;
    bool multi_line_ = false;
    bool done_ = false;
};

// The three-digit code that begins a reply, -1 when it does not begin with
// three digits.
int ftp_reply_code(std::string_view reply);

// Whether the reply begins with `prefix` ("2", "55", "550" ...).
bool ftp_reply_is(std::string_view reply, std::string_view prefix);

// Whether a transfer's completion reply ended it: 2xx, or 426, 450 or 451
// (broken off). Any other answer leaves the conversation out of step (the
// real completion may still come).
bool ftp_reply_ends_transfer(std::string_view reply);
bool ftp_reply_breaks_transfer(std::string_view reply);

// The data address of a PASV reply "227 ... (h1,h2,h3,h4,p1,p2)": the four
// host numbers joined by dots and p1 * 256 + p2. Every number must be a
// decimal 0..255 and the port must not be 0.
struct FtpPassiveAddress {
    std::string host;
    int port = 0;
};
std::optional<FtpPassiveAddress> ftp_parse_pasv(std::string_view reply);

// The port of an EPSV reply "229 ... (|||port|)": three equal delimiters,
// then a decimal port of 1..65534.
std::optional<int> ftp_parse_epsv(std::string_view reply);

// The size of a SIZE reply: the decimal number after the reply's first
// blank, in 64 bits; none when there is no number or it does not fit.
std::optional<std::int64_t> ftp_parse_size(std::string_view reply);

// The time of an MDTM reply "213 YYYYMMDDHHMMSS[.fraction]" (UTC) in whole
// seconds since 1970; none when the text after the reply's first blank is
// no such time (the fields out of range, a year before 1970).
std::optional<std::int64_t> ftp_parse_mdtm(std::string_view reply);

// `hex_digit_value(c)`: 0-9, A-F and a-f give their value, anything else 0.
// `hex_pair_value(p)`: the value of the two digits at p.
int hex_digit_value(int c);
int hex_pair_value(const char* p);

// The path of an address as the server is to see it: every "%" followed by
// two characters becomes the byte they spell ("+" stays). None when the
// decoded path holds a CR, LF or NUL (a command could be smuggled in) or is
// longer than FTP_PATH_MAX.
std::optional<std::string> ftp_path_decode(std::string_view path);

// Whether a path goes in double quotes in SIZE and RETR: it holds a blank,
// a double quote or an apostrophe.
bool ftp_path_needs_quotes(std::string_view path);

// "VERB path" or "VERB \"path\"": none when the path holds CR, LF or NUL or
// the line with its CR LF would not fit FTP_LINE_MAX.
std::optional<std::string> ftp_command(std::string_view verb, std::string_view path, bool quoted);
