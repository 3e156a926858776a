#include "plugins/ftp_reply.h"

#include <charconv>

#include "runtime/ascii.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at `pos` of at most `max`; `pos` moves past its digits.
std::optional<long> read_number(std::string_view text, std::size_t& pos, long max)
{
    const std::size_t start = pos;
    long value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        if (value > max) return std::nullopt;
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return value;
}

bool holds_line_break_or_nul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool FtpReplyReader::feed(char c)
{
    if (done_) reset();
    if (c != '\r' && c != '\n') {
        // The rest of an over-long line is dropped: only its start is read.
        if (line_.size() < FTP_LINE_MAX) line_.push_back(c);
        return false;
    }
    if (line_.empty()) return false;
    done_ = end_line();
    return done_;
}

bool FtpReplyReader::end_line()
{
    if (line_.size() >= 4 && line_[3] == '-') {
        multi_line_ = true;
        line_.clear();
        return false;
    }
    if (multi_line_ && !is_digit(line_[0])) {
        line_.clear();
        return false;
    }
    return true;
}

void FtpReplyReader::reset()
{
    line_.clear();
    multi_line_ = false;
    done_ = false;
}

int ftp_reply_code(std::string_view reply)
{
    if (reply.size() < 3 || !is_digit(reply[0]) || !is_digit(reply[1]) || !is_digit(reply[2])) return -1;
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

bool ftp_reply_is(std::string_view reply, std::string_view prefix) { return reply.substr(0, prefix.size()) == prefix; }

bool ftp_reply_breaks_transfer(std::string_view reply)
{
    const int code = ftp_reply_code(reply);
    return code == 426 || code == 450 || code == 451;
}

bool ftp_reply_ends_transfer(std::string_view reply)
{
    return ftp_reply_is(reply, "2") || ftp_reply_breaks_transfer(reply);
}

std::optional<FtpPassiveAddress> ftp_parse_pasv(std::string_view reply)
{
    const std::size_t open = reply.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t pos = open + 1;
    long numbers[6];
    for (int i = 0; i < 6; ++i) {
        const std::optional<long> n = read_number(reply, pos, 255);
        if (!n || pos >= reply.size()) return std::nullopt;
        numbers[i] = *n;
        if (reply[pos] != (i < 5 ? ',' : ')')) return std::nullopt;
        ++pos;
    }
    FtpPassiveAddress a;
    a.host = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "." +
             std::to_string(numbers[3]);
    a.port = static_cast<int>(numbers[4] * 256 + numbers[5]);
    if (a.port == 0) return std::nullopt;
    return a;
}

std::optional<int> ftp_parse_epsv(std::string_view reply)
{
    const std::size_t open = reply.find('(');
    if (open == std::string_view::npos || reply.size() < open + 6) return std::nullopt;
    const char delimiter = reply[open + 1];
    if (delimiter == '\0' || reply[open + 2] != delimiter || reply[open + 3] != delimiter) return std::nullopt;
    std::size_t pos = open + 4;
    const std::optional<long> port = read_number(reply, pos, 65534);
    // The port is followed by its closing delimiter.
    if (!port || *port < 1 || pos >= reply.size() || reply[pos] != delimiter) return std::nullopt;
    return static_cast<int>(*port);
}

std::optional<std::int64_t> ftp_parse_size(std::string_view reply)
{
    const std::size_t blank = reply.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const char* first = reply.data() + blank + 1;
    const char* last = reply.data() + reply.size();
    std::int64_t value = 0;
    const std::from_chars_result r = std::from_chars(first, last, value);
    if (r.ec != std::errc() || value < 0) return std::nullopt;
    return value;
}

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::int64_t> ftp_parse_mdtm(std::string_view reply)
{
    const std::size_t blank = reply.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view t = reply.substr(blank + 1);
    constexpr std::size_t kDigits = 14;
    if (t.size() < kDigits) return std::nullopt;
    for (std::size_t i = 0; i < kDigits; ++i)
        if (!is_digit(t[i])) return std::nullopt;
    // A fraction of a second, or nothing, may follow.
    if (t.size() > kDigits && t[kDigits] != '.' && t[kDigits] != ' ') return std::nullopt;
    auto field = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    const int year = field(0, 4), month = field(4, 2), day = field(6, 2);
    const int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

int hex_digit_value(int c)
{
    const int v = hex_value(static_cast<char>(c));
    return v < 0 ? 0 : v;
}

int hex_pair_value(const char* p) { return hex_digit_value(p[0]) * 16 + hex_digit_value(p[1]); }

std::optional<std::string> ftp_path_decode(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            out.push_back(static_cast<char>(hex_pair_value(path.data() + i + 1)));
            i += 2;
        } else {
            out.push_back(path[i]);
        }
        if (out.size() > FTP_PATH_MAX) return std::nullopt;
    }
    if (holds_line_break_or_nul(out)) return std::nullopt;
    return out;
}

bool ftp_path_needs_quotes(std::string_view path) { return path.find_first_of(" \"'") != std::string_view::npos; }

std::optional<std::string> ftp_command(std::string_view verb, std::string_view path, bool quoted)
{
    if (holds_line_break_or_nul(path)) return std::nullopt;
    std::string line(verb);
    line += ' ';
    if (quoted) line += '"';
    line += path;
    if (quoted) line += '"';
    if (line.size() + 2 > FTP_LINE_MAX) return std::nullopt;
    return line;
}
