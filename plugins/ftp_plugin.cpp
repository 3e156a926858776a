#include "plugins/ftp_plugin.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "plugins/ftp_listing.h"
#include "plugins/ftp_reply.h"
#include "plugins/ftp_session.h"
#include "runtime/body_buffer.h"
#include "runtime/body_spill.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/segment_worker.h"
#include "runtime/url.h"

namespace {

// The last FTP error printed: a repeat from any thread stays off the console.
std::mutex g_last_error_lock;
std::string g_last_error;

// A reply line is the server's text: control bytes are not passed to the
// console.
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// One call of ftp_get.
struct FtpFetch {
    FtpControl ctl;
    const Address& address;
    const GetRequest& request;
    FetchResult result;
    std::string path;      // percent-decoded
    bool directory = false;
    bool in_directory = false;  // the session is in the listed directory: listings name no path
    std::int64_t start = 0;  // first byte asked: after what the body already holds
    std::string command;   // the RETR or NLST line
    bool command_refused = false;  // the server refused the command itself with 5xx
    std::optional<std::int64_t> size;  // the file's length as SIZE told it
    bool want_version = false;  // MDTM is asked after SIZE (see ask_version)
    // The server refused REST: the transfer brings the file from its first
    // byte, in place of the bytes the body held.
    bool from_start = false;
    bool version_asked = false;  // MDTM was asked
};

void report(const FtpFetch& f)
{
    // A command a stop broke off says nothing of the connection.
    if (platform_stop_requested()) return;
    std::string text;
    if (f.ctl.last_read == -1) {
        text = "FTP connection to " + address_display_line(f.address) + " timed out. Increase the timeout! ...\n";
    } else if (ftp_reply_is(f.ctl.reply, "421")) {
        // The server ends the session: the line names the server alone.
        Address server = f.address;
        server.path.clear();
        server.query.reset();
        text = f.ctl.reply + " " + address_display_line(server) + "\n";
    } else {
        text = "Connection error to " + address_display_line(f.address) + "\n";
    }
    text = printable(std::move(text));
    text.back() = '\n';
    std::lock_guard<std::mutex> guard(g_last_error_lock);
    if (text == g_last_error) return;
    g_last_error = text;
    print_error("%s", text.c_str());
}

// Ends the fetch as failed; `message`: the failure is reported.
FetchResult& fail(FtpFetch& f, bool message)
{
    f.result.status = 500;
    f.result.code = FETCH_FAILED;
    if (message) report(f);
    return f.result;
}

// fail, for the steps that answer whether the fetch goes on.
bool stop(FtpFetch& f, bool message)
{
    fail(f, message);
    return false;
}

int connection_timeout()
{
    const Config* cfg = config_main();
    if (!cfg) cfg = config_current();
    return cfg ? cfg->connection_timeout : 0;
}

std::int64_t max_doc_size()
{
    const Config* cfg = config_current();
    return cfg ? cfg->max_doc_size : 1048576;
}

// A listing command ("NLST -A", "MLSD" ...): without a path in the listed
// directory, else for the path.
std::optional<std::string> listing_command(const FtpFetch& f, std::string_view verb)
{
    if (f.in_directory) return std::string(verb);
    return ftp_command(verb, f.path, false);
}

// The path as the listing asked for it after its options ("" in the listed
// directory).
std::string_view listed_argument(const FtpFetch& f) { return f.in_directory ? std::string_view() : f.path; }

void become_directory(FtpFetch& f)
{
    f.directory = true;
    f.command = listing_command(f, "NLST -A").value_or("");
}

// What the server cannot give, or does not have: a 404 with nothing kept.
void missing(FtpFetch& f, BodyBuffer** body)
{
    buffer_free(body);
    f.result.status = 404;
    f.result.code = FETCH_OK;
    f.result.received = 0;
}

// The text after a reply's code ("213 20261213180512" gives
// "20261213180512").
std::string reply_text(std::string_view reply)
{
    const std::size_t blank = reply.find(' ');
    return blank == std::string_view::npos ? std::string() : std::string(reply.substr(blank + 1));
}

// The file's version as the server states it. Its MDTM time is the copy's
// time and what tells its versions apart, as an HTTP answer's Last-Modified
// is (the same form, so that a copy's time compares with it); with SIZE it
// is also what the pieces of a split compare. A file replaced by one of the
// same size within the same second of its time cannot be told apart this
// way. false when the connection failed.
bool ask_version(FtpFetch& f, bool quoted)
{
    f.version_asked = true;
    const std::optional<std::string> mdtm = ftp_command("MDTM", f.path, quoted);
    if (!mdtm || !f.ctl.command(*mdtm)) return stop(f, true);
    const bool told = ftp_reply_is(f.ctl.reply, "213");
    const std::string time = told ? reply_text(f.ctl.reply) : std::string();
    const std::string size = f.size ? std::to_string(*f.size) : std::string();
    f.result.stated_version = time.empty() && size.empty() ? std::string() : time + "|" + size;
    if (const std::optional<std::int64_t> seconds = told ? ftp_parse_mdtm(f.ctl.reply) : std::nullopt) {
        const CalendarTime t = calendar_time_utc(*seconds);
        f.result.last_modified = http_date(&t);
        f.result.validator = f.result.last_modified;
    }
    return true;
}

// A SIZE refused as a command the server does not have (500, 502 ...): the
// file is there to be asked for, its length unknown.
bool size_not_implemented(const FtpControl& ctl)
{
    return ctl.last_read == 1 && ftp_reply_is(ctl.reply, "5") && !ftp_reply_is(ctl.reply, "55");
}

// The bytes before the first one asked (the local copy continued, or those
// carried along) are of the version the request's validator names, their
// time; a server that states another time has another file now.
bool other_version(const FtpFetch& f)
{
    const char* held = f.request.if_range;
    return f.start > 0 && held && *held && !f.result.validator.empty() && f.result.validator != held;
}

// The bytes before the first one asked reach beyond the end of the file as
// SIZE tells it now: whatever their time says, they are no part of this
// version (a file replaced by a shorter one within the same second).
bool held_beyond_end(const FtpFetch& f) { return f.size && f.start > *f.size; }

// The bytes held are of another version than the server's file: none of
// them is continued, and the next attempt starts at the first byte. The
// server is asked for nothing more.
void changed(FtpFetch& f, BodyBuffer** body)
{
    buffer_free(body);
    f.result.status = 500;
    f.result.code = FETCH_FAILED;
    f.result.received = 0;
    f.result.changed_version = true;
}

// SIZE tells a file (its length) from a directory. A server without SIZE
// gives a file of unknown length. false when the fetch failed.
bool ask_size(FtpFetch& f)
{
    const bool quoted = ftp_path_needs_quotes(f.path);
    const std::optional<std::string> size = ftp_command("SIZE", f.path, quoted);
    f.command = ftp_command("RETR", f.path, quoted).value_or("");
    if (!size || f.command.empty()) return stop(f, false);
    if (!f.ctl.command(*size)) return stop(f, true);
    if (quoted && ftp_reply_is(f.ctl.reply, "550")) {
        // Some servers take the quotes as part of the name.
        f.command = ftp_command("RETR", f.path, false).value_or("");
        if (!f.ctl.command(*ftp_command("SIZE", f.path, false))) return stop(f, true);
    }
    const bool sized = ftp_reply_is(f.ctl.reply, "2");
    if (sized || size_not_implemented(f.ctl)) {
        f.size = sized ? ftp_parse_size(f.ctl.reply) : std::nullopt;
        f.result.total_length = f.size.value_or(0);
        if (sized) {
            f.result.status = 200;
            f.result.code = FETCH_OK;
        }
        return !f.want_version || ask_version(f, f.command.find('"') != std::string::npos);
    }
    // A directory, or a file the server does not size (or does not have):
    // entering it tells.
    if (ftp_reply_is(f.ctl.reply, "55")) {
        f.directory = true;
        return true;
    }
    return stop(f, true);
}

// Whether the server refuses REST for good (it does not restart transfers):
// any answer of 4xx or 5xx but 421, which ends the session.
bool restart_refused(const FtpControl& ctl)
{
    const int code = ftp_reply_code(ctl.reply);
    return ctl.last_read == 1 && code >= 400 && code < 600 && code != 421;
}

// Asks the transfer to start at f.start. Without a confirmed restart the
// bytes would start at 0 and be taken for the range. A server that refuses
// REST gives a piece of the file only as the whole file (the result says
// ranges_refused); a transfer of the rest of the file becomes one of the
// whole file, in place of the bytes held. false when no transfer follows.
bool restart(FtpFetch& f)
{
    if (f.ctl.command("REST " + std::to_string(f.start)) && ftp_reply_code(f.ctl.reply) == 350) return true;
    if (!restart_refused(f.ctl)) return stop(f, true);
    if (f.request.range_end > 0) {
        f.result.ranges_refused = true;
        return stop(f, false);
    }
    f.from_start = true;
    f.start = 0;
    return true;
}

// Opens the data connection and starts the transfer. false when no transfer
// runs (the result says why).
bool start_transfer(FtpFetch& f, const std::string& command, bool quiet_refusal = false)
{
    f.command_refused = false;
    const FtpDataAddress data = ftp_passive(f.ctl);
    if (data.outcome == FtpDataAddress::NoAddress && !f.directory) {
        f.result = FetchResult{};
        return false;
    }
    if (data.outcome != FtpDataAddress::Ok) return stop(f, true);
    if (!ftp_data_connect(f.ctl.conn, data.address, f.ctl.timeout)) return stop(f, true);
    if (f.start > 0 && !f.directory && !restart(f)) {
        ftp_data_close(f.ctl.conn);
        return false;
    }
    if (f.ctl.command(command) && ftp_reply_is(f.ctl.reply, "1")) return true;
    ftp_data_close(f.ctl.conn);
    f.command_refused = f.ctl.last_read == 1 && ftp_reply_is(f.ctl.reply, "5");
    if (f.command_refused && quiet_refusal) return false;
    // The server does not give it: it has no such file (550, 450), or will
    // not give a file of that name (553) or kind.
    if (f.ctl.last_read == 1 && (ftp_reply_is(f.ctl.reply, "55") || ftp_reply_is(f.ctl.reply, "450"))) {
        f.result.status = 404;
        f.result.code = FETCH_OK;
        return false;
    }
    return stop(f, true);
}

// Starts the listing `command` in place of the one refused before it.
bool start_listing(FtpFetch& f, std::optional<std::string> command, bool quiet_refusal)
{
    f.result.status = 0;
    f.result.code = 0;
    f.command = std::move(command).value_or("");
    return !f.command.empty() && start_transfer(f, f.command, quiet_refusal);
}

// Starts a listing without options: a plain "NLST" in the listed
// directory, and where the server refuses that for want of a name (the
// twisted server's "NLST requires an argument"), "NLST" with the path.
bool start_plain_listing(FtpFetch& f)
{
    if (!f.in_directory) return start_listing(f, ftp_command("NLST", f.path, false), false);
    if (start_listing(f, std::string("NLST"), true)) return true;
    if (!f.command_refused) return false;
    return start_listing(f, ftp_command("NLST", f.path, false), false);
}

// Starts the transfer; a listing refused with "NLST -A" is asked once more
// without the option (some servers take "-A" for a name).
bool open_transfer(FtpFetch& f)
{
    if (f.command.empty()) return stop(f, false);
    if (start_transfer(f, f.command, f.directory)) return true;
    if (!f.directory || !f.command_refused) return false;
    return start_plain_listing(f);
}

// What the bytes of one transfer come to, as far as SIZE tells: the asked
// piece, or the rest of the file after the first byte asked.
struct Extent {
    bool known = false;        // the bytes due are known; otherwise the reply decides
    bool piece = false;        // a range with its end: read exactly `wanted` bytes
    std::int64_t wanted = 0;   // the bytes due (below 0: the asked start lies beyond the file)
    std::int64_t cap = -1;     // more than this many bytes is a wrong transfer; -1: none
};

Extent extent_of(const FtpFetch& f)
{
    Extent e;
    if (f.directory) return e;
    const std::int64_t range_end = f.request.range_end;
    if (range_end > 0) {
        const std::int64_t last = f.size ? std::min(range_end, *f.size - 1) : range_end;
        e.known = true;
        e.piece = true;
        e.wanted = last - f.start + 1;
        e.cap = e.wanted;
    } else if (f.size) {
        e.known = true;
        e.wanted = *f.size - f.start;
        // A server that takes REST but sends from byte 0 sends the whole
        // file: up to SIZE bytes are read so that it can be recognised.
        e.cap = *f.size;
    }
    return e;
}

// How reading a data connection ended: the server closed it, the piece's
// last byte came (the connection is the reader's to close), or it failed,
// brought more than MaxDocSize or more than the file holds.
enum class ReadEnd { Closed, Reached, Failed, TooLarge, Overrun };

// A file's bytes go to the body's spool as they arrive when the caller
// stores them as they came (a listing is read whole): the memory a transfer
// takes does not grow with the file.
bool spills(const FtpFetch& f) { return !f.directory && f.request.spool_body && f.request.spool_body(std::string()); }

// Reads the data connection into *body: exactly the asked piece when one is
// given, never more than the extent's cap (one byte beyond it is read to
// tell that the server sends too much), and never beyond MaxDocSize. A
// spool that refuses the bytes fails the transfer, the bytes before it in
// order.
ReadEnd read_data(FtpFetch& f, BodyBuffer** body, const Extent& extent, std::int64_t& total, bool spool)
{
    const std::int64_t limit = f.directory ? FTP_LISTING_LIMIT : max_doc_size();
    std::vector<char> block(FTP_READ_BLOCK);
    for (;;) {
        if (platform_stop_requested()) return ReadEnd::Failed;
        std::int64_t size = FTP_READ_BLOCK;
        if (extent.piece) size = std::min(size, extent.wanted - total);
        else if (extent.cap >= 0) size = std::min(size, extent.cap + 1 - total);
        if (size <= 0) return ReadEnd::Reached;
        if (!spill_as_read(*body, spool)) return ReadEnd::Failed;
        if (sock_wait_readable(f.ctl.conn.data, f.ctl.timeout > 0 ? f.ctl.timeout * 1000 : -1) != 1)
            return ReadEnd::Failed;
        const long n = sock_recv(f.ctl.conn.data, block.data(), static_cast<std::size_t>(size));
        if (n < 0 || platform_stop_requested()) return ReadEnd::Failed;
        if (n == 0) {
            buffer_init_empty(body);
            return ReadEnd::Closed;
        }
        if (extent.cap >= 0 && total + n > extent.cap) return ReadEnd::Overrun;
        if (!extent.known && buffer_total(*body) + n > limit) return ReadEnd::TooLarge;
        buffer_append(body, block.data(), n, FTP_READ_BLOCK);
        if (ftp_hooks().count_received) ftp_hooks().count_received(static_cast<std::uint64_t>(n));
        total += n;
    }
}

// The body as it was before this transfer: bytes that are not the file's
// are never kept.
void take_back(BodyBuffer** body, bool had_body, std::int64_t before)
{
    if (!had_body || before == 0) {
        buffer_free(body);
    } else {
        buffer_keep_first(body, static_cast<std::size_t>(before));
    }
}

// What the server's completion reply says of a transfer's bytes: it ran
// (2xx), it was broken off (426, 450, 451: the bytes are a prefix), it did
// not run on the connection the bytes came from (425, or any other answer:
// they are not the file's), or nothing was said in time.
enum class Verdict { Ran, Broken, Disowned, Unsaid };

// Reads the completion reply, waiting at most `wait` seconds (0: the
// connection's time-out). An answer that does not end the transfer leaves
// the conversation out of step (the real completion may still come): the
// next fetch starts a new connection, as it does after no answer.
Verdict read_verdict(FtpFetch& f, int wait)
{
    const int timeout = f.ctl.timeout;
    if (wait > 0 && (timeout <= 0 || timeout > wait)) f.ctl.timeout = wait;
    const bool read = f.ctl.read();
    f.ctl.timeout = timeout;
    if (!read) return Verdict::Unsaid;
    if (ftp_reply_is(f.ctl.reply, "2")) return Verdict::Ran;
    if (ftp_reply_is(f.ctl.reply, "1")) {
        // One more preliminary line: the completion, if any, is still to
        // come, and would be taken for the answer to the next command.
        f.ctl.conn.reconnect = true;
        return Verdict::Unsaid;
    }
    if (ftp_reply_breaks_transfer(f.ctl.reply)) return Verdict::Broken;
    f.ctl.conn.reconnect = true;
    return Verdict::Disowned;
}

// The verdict on a transfer that brought every byte due. When the server
// closed the data connection its answer is due at once; when the reader
// closed it at a piece's end, a server may answer with 426 or 451, or with
// nothing but its "150" line: what it said by now is looked at, and an
// answer still to come is read when the connection is used next (see
// FtpConnection::owes_reply), so that the piece does not wait for it.
Verdict counted_verdict(FtpFetch& f, ReadEnd end)
{
    // More than the line end of the "150" already read: an answer came.
    if (end == ReadEnd::Reached && sock_pending(f.ctl.conn.control) <= 2) {
        f.ctl.conn.owes_reply = true;
        return Verdict::Unsaid;
    }
    return read_verdict(f, FTP_OWED_REPLY_WAIT);
}

// The body as it was before this transfer, and no bytes received: what
// came is not the file's.
void disown(FtpFetch& f, BodyBuffer** body, bool had_body, std::int64_t before)
{
    take_back(body, had_body, before);
    f.result.received = 0;
}

// Whether the bytes a transfer from past the file's first byte brought may
// be the file's start over again, from a server that takes REST and sends
// from byte 0 all the same: they repeat the file's first bytes that the
// request carries (bytes that cannot be read back cannot be told either).
// A transfer that ends short has no length to tell them by.
bool may_repeat_start(const FtpFetch& f, const BodyBuffer* body, std::int64_t before, std::int64_t total)
{
    const std::string& start = f.request.file_start;
    if (f.start == 0 || f.from_start || total == 0 || start.empty()) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
        {static_cast<std::int64_t>(start.size()), total, FTP_START_CHECK_BYTES}));
    const std::string added = buffer_bytes_at(body, before, n);
    return added.size() < n || start.compare(0, n, added) == 0;
}

// What a transfer that ended short leaves of the bytes the server owns,
// and its status: the bytes after those held, a part that continues them
// (206); in place of them (200), the file's from its first byte, when a
// refused REST made the transfer start the file again and they reach
// further than the bytes held (the local copy continued included); else
// the bytes held alone, as where they cannot be told from the file's start
// over again.
int keep_short_transfer(FtpFetch& f, BodyBuffer** body, bool had_body, std::int64_t before, std::int64_t total)
{
    const bool restarted = f.from_start && total > f.request.range_start + before;
    if ((f.from_start && !restarted) || may_repeat_start(f, *body, before, total))
        disown(f, body, had_body, before);
    else if (restarted && !buffer_keep_range(body, before, total))
        f.result.write_failed = true;
    return !*body ? 500 : restarted ? 200 : 206;
}

// Reads the transfer that has started, then its completion reply. Bytes
// count as the file's unless the server disowns them: a transfer cut
// without a reply keeps them as a prefix for the next attempt to continue;
// after a refusal (425: no data connection reached it) nothing that came is
// kept, and the next attempt starts where this one did. A file whose SIZE
// is known is complete only with its length: a transfer that ends early,
// or sends more, is never a success; without SIZE, the server's own end of
// the transfer ends the file. A server that took REST but sent the whole
// file (or one that refused REST, see start_transfer) gave the file itself,
// in place of the bytes held before; cut short, such bytes stand in their
// place only where they reach further (see keep_short_transfer).
void read_transfer(FtpFetch& f, BodyBuffer** body)
{
    const Extent extent = extent_of(f);
    const bool had_body = *body != nullptr;
    const std::int64_t before = buffer_total(*body);
    std::int64_t total = 0;
    const ReadEnd end = read_data(f, body, extent, total, spills(f));
    ftp_data_close(f.ctl.conn);
    FetchResult& r = f.result;
    r.received = total;
    r.write_failed = *body && (*body)->write_failed;
    if (end == ReadEnd::TooLarge) {
        // The server answers the broken transfer; that reply is read so that
        // it is not taken for the answer to the next command.
        f.ctl.read();
        buffer_free(body);
        r.status = 200;
        r.code = FETCH_SIZE_LIMIT;
        return;
    }
    if (end == ReadEnd::Failed && platform_stop_requested()) {
        // What arrived stays for the next attempt, which continues after it.
        r.code = FETCH_FAILED;
        r.status = keep_short_transfer(f, body, had_body, before, total);
        return;
    }
    const bool arrived = end == ReadEnd::Closed || end == ReadEnd::Reached;
    const bool whole_instead = end == ReadEnd::Closed && !extent.piece && f.start > 0 && f.size && total == *f.size;
    const bool exact = arrived && extent.known && total == extent.wanted;
    const Verdict verdict = exact || whole_instead ? counted_verdict(f, end) : read_verdict(f, 0);
    // The bytes of the data connection opened for the command, after its
    // preliminary reply, are the file's unless the server disowns them.
    const bool owned = verdict != Verdict::Disowned;
    // Without SIZE, a transfer the server ended before a piece's end
    // reached the end of the file.
    const bool ended_unsized = !f.size && !f.directory && end == ReadEnd::Closed && verdict == Verdict::Ran;
    if (ended_unsized) r.total_length = f.start + total;
    const bool done =
        owned && (exact || whole_instead || ended_unsized || (!extent.known && arrived && verdict == Verdict::Ran));
    if (done && (f.from_start || whole_instead)) {
        if (!buffer_keep_range(body, before, total)) {
            r.write_failed = true;
            fail(f, false);
            return;
        }
        f.start = 0;
    }
    if (done) {
        // Bytes that do not begin the file, or do not reach its end, are a
        // part; so are the bytes of a piece when SIZE told no end.
        const bool part =
            f.start > 0 || f.start + total < r.total_length || (extent.piece && !f.size && !ended_unsized);
        r.status = part ? 206 : 200;
        r.code = FETCH_OK;
        return;
    }
    // A transfer that ended short: its bytes are a prefix only when the
    // server owns them, and never when more came than the file holds.
    if (!owned || end == ReadEnd::Overrun || (arrived && extent.known && total > extent.wanted)) {
        disown(f, body, had_body, before);
        r.status = *body ? 206 : 500;
    } else {
        if (total == 0 && !had_body) buffer_free(body);
        r.status = keep_short_transfer(f, body, had_body, before, total);
    }
    r.code = FETCH_FAILED;
    if (end != ReadEnd::Failed || !owned) report(f);
}

// A data connection opened for a command of the session's own (not the
// transfer's, whose refusals start_transfer tells apart): false when the
// server gave no address or it could not be reached.
bool data_connected(FtpFetch& f)
{
    const FtpDataAddress data = ftp_passive(f.ctl);
    return data.outcome == FtpDataAddress::Ok && ftp_data_connect(f.ctl.conn, data.address, f.ctl.timeout);
}

// Whether the fetch continues a local copy whose last bytes it was given:
// a copy of the file's time that ends before SIZE says the file does may be
// a whole copy of a shorter file that the server replaced within the same
// second.
bool continues_held_copy(const FtpFetch& f, const BodyBuffer* body)
{
    const auto held = static_cast<std::int64_t>(f.request.held_tail.size());
    return !f.directory && held > 0 && buffer_total(body) == 0 && f.start >= held &&
           f.start == f.request.range_start && f.size && f.start < *f.size;
}

// Asks the copy's last bytes again (a transfer from before the first byte
// asked, cut once they came) and tells whether the server's file still
// holds them there; only then does the rest of it continue the copy. A
// server that does not restart transfers gives the whole file in any case
// and is not asked. false when the fetch failed (the result says so).
bool held_tail_checked(FtpFetch& f, bool& same)
{
    const std::string_view tail = f.request.held_tail;
    const auto held = static_cast<std::int64_t>(tail.size());
    same = true;
    if (!data_connected(f)) return stop(f, true);
    const bool restarted =
        f.ctl.command("REST " + std::to_string(f.start - held)) && ftp_reply_code(f.ctl.reply) == 350;
    if (!restarted || !(f.ctl.command(f.command) && ftp_reply_is(f.ctl.reply, "1"))) {
        ftp_data_close(f.ctl.conn);
        // A refusal is met again, and settled, by the transfer itself, but
        // for one that may pass next time (a data connection the server
        // could not open): that transfer would continue the copy unchecked,
        // so the fetch fails and is tried again.
        const bool passing = restarted && ftp_reply_is(f.ctl.reply, "4") && !ftp_reply_is(f.ctl.reply, "450");
        return (f.ctl.last_read == 1 && !passing) || stop(f, true);
    }
    BodyBuffer* got = nullptr;
    std::int64_t total = 0;
    const ReadEnd end = read_data(f, &got, Extent{true, true, held, held}, total, false);
    ftp_data_close(f.ctl.conn);
    const std::string bytes(buffer_held(got));
    buffer_free(&got);
    if (end != ReadEnd::Reached && end != ReadEnd::Closed) return stop(f, !platform_stop_requested());
    // The transfer that follows goes over the same session: the answer to
    // this one, broken off, is read first.
    const Verdict verdict = read_verdict(f, FTP_OWED_REPLY_WAIT);
    if (verdict == Verdict::Unsaid) f.ctl.conn.reconnect = true;
    if (verdict == Verdict::Disowned || verdict == Verdict::Unsaid) return stop(f, true);
    // A server that took REST and sent the file's first bytes all the same
    // does not restart transfers either: the transfer itself settles what
    // its bytes are (see keep_short_transfer).
    same = bytes == tail || (bytes.size() == tail.size() && f.request.held_start.starts_with(bytes));
    return true;
}

// Whether the asked bytes lie within the file. A piece or resumed copy
// that reaches exactly the file's end has nothing left to fetch; one that
// starts beyond it cannot be satisfied.
bool within_file(FtpFetch& f, BodyBuffer** body)
{
    const Extent extent = extent_of(f);
    if (!extent.known || extent.wanted > 0) return true;
    f.result.received = 0;
    if (extent.wanted == 0) {
        buffer_init_empty(body);
        f.result.status = f.start > 0 ? 206 : 200;
        f.result.code = FETCH_OK;
    } else {
        f.result.status = 416;
        f.result.code = FETCH_RANGE_NOT_SATISFIABLE;
    }
    return false;
}

// Whether a listing asked with "NLST -A" came whole and held nothing: a
// server that takes "-A" for a name it does not have (the twisted server)
// answers so, whatever the directory holds.
bool optioned_listing_empty(const FtpFetch& f, const BodyBuffer* body)
{
    return f.directory && f.command.rfind("NLST -A", 0) == 0 && f.result.status == 200 && f.result.code == FETCH_OK &&
           buffer_total(body) == 0;
}

void transfer(FtpFetch& f, BodyBuffer** body)
{
    if (platform_stop_requested()) {
        fail(f, false);
        return;
    }
    if (!within_file(f, body) || !open_transfer(f)) return;
    read_transfer(f, body);
    // An empty listing is asked once more without the option: a directory
    // that is empty indeed costs one more transfer, and where the server
    // gives no listing that way (inetutils ftpd refuses a plain NLST of an
    // empty directory) the empty one stands.
    if (!optioned_listing_empty(f, *body)) return;
    const FetchResult empty = f.result;
    const std::string command = f.command;
    buffer_free(body);
    if (start_plain_listing(f)) read_transfer(f, body);
    if (f.result.status == 200 && f.result.code == FETCH_OK) return;
    buffer_free(body);
    buffer_init_empty(body);
    f.result = empty;
    f.command = command;
}

// A directory's path as CWD is given it: without the closing slashes, which
// pure-ftpd takes in and then lists the root for NLST ("/" stays).
std::string_view without_closing_slashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Tells directories by entering them (CWD). Entering moves the session's
// working directory, against which some servers resolve even the absolute
// paths of later commands: the directory the session is in is asked first
// (PWD) and gone back to at the end. Nothing is entered when the server
// does not say where the session is.
class DirectoryProbe {
public:
    explicit DirectoryProbe(FtpFetch& f) : f_(f) {}
    DirectoryProbe(const DirectoryProbe&) = delete;
    DirectoryProbe& operator=(const DirectoryProbe&) = delete;
    ~DirectoryProbe() { go_back(); }

    // Whether the server enters `path`: CWD answered 2xx. None when the
    // answer says neither (CWD unknown to the server, or no answer).
    std::optional<bool> enters(std::string_view path)
    {
        if (!start_dir_ && !asked_) {
            asked_ = true;
            if (f_.ctl.command("PWD")) start_dir_ = ftp_pwd_directory(f_.ctl.reply);
        }
        if (!start_dir_) return std::nullopt;
        const std::optional<std::string> line = ftp_command("CWD", without_closing_slashes(path), false);
        if (!line || !f_.ctl.command(*line)) return std::nullopt;
        if (ftp_reply_is(f_.ctl.reply, "2")) {
            moved_ = true;
            return true;
        }
        if (ftp_reply_is(f_.ctl.reply, "550") || ftp_reply_is(f_.ctl.reply, "450")) return false;
        return std::nullopt;
    }

private:
    void go_back()
    {
        if (!moved_) return;
        moved_ = false;
        const std::optional<std::string> line = ftp_command("CWD", *start_dir_, false);
        // A session that cannot go back is in no known state.
        if (!line || !f_.ctl.command(*line) || !ftp_reply_is(f_.ctl.reply, "2")) f_.ctl.conn.reconnect = true;
    }

    FtpFetch& f_;
    std::optional<std::string> start_dir_;
    bool asked_ = false;
    bool moved_ = false;
};

// One more listing of the directory with `verb` ("MLSD", "LIST"), read
// whole; none when the server refuses it or the transfer fails. The result
// and command of the listing in hand are kept.
std::optional<std::string> extra_listing(FtpFetch& f, std::string_view verb)
{
    const FetchResult kept = f.result;
    const std::string command = f.command;
    std::optional<std::string> text;
    BodyBuffer* data = nullptr;
    if (const std::optional<std::string> line = listing_command(f, verb)) {
        f.command = *line;
        f.result = FetchResult{};
        if (start_transfer(f, f.command, true)) read_transfer(f, &data);
        if (f.result.status == 200 && f.result.code == FETCH_OK)
            text = std::string(buffer_held(data));
    }
    buffer_free(&data);
    f.result = kept;
    f.command = command;
    return text;
}

// Most entries of one listing asked about one by one.
constexpr int kProbesPerListing = 64;

// Whether a listed name may not be the name the server gives a file by: it
// holds a '?' (what some servers list for a byte they cannot show) or a
// byte that is not ASCII.
bool listed_name_uncertain(std::string_view name)
{
    for (const char c : name)
        if (c == '?' || static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Whether the server has a file at `path`: SIZE answers 2xx. None when the
// answer says neither.
std::optional<bool> has_file(FtpFetch& f, std::string_view path)
{
    const std::optional<std::string> line = ftp_command("SIZE", path, false);
    if (!line || !f.ctl.command(*line)) return std::nullopt;
    if (ftp_reply_is(f.ctl.reply, "2")) return true;
    if (ftp_reply_is(f.ctl.reply, "55")) return false;
    return std::nullopt;
}

// Whether a listed name holds what some servers refuse to give a file by
// though they list it and size it: a backslash or a control byte
// (pure-ftpd answers its RETR with "553 Prohibited file name").
bool listed_name_refusable(std::string_view name)
{
    for (const char c : name)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Whether the server gives the file at `path`: its RETR starts a transfer,
// which is broken off at once (the data connection closed, the server's
// answer to that read). None when the answer says neither.
std::optional<bool> gives_file(FtpFetch& f, std::string_view path)
{
    const std::optional<std::string> line = ftp_command("RETR", path, false);
    if (!line) return std::nullopt;
    if (!data_connected(f)) return std::nullopt;
    const bool answered = f.ctl.command(*line);
    ftp_data_close(f.ctl.conn);
    if (!answered) return std::nullopt;
    if (ftp_reply_is(f.ctl.reply, "1")) {
        read_verdict(f, FTP_OWED_REPLY_WAIT);
        return true;
    }
    if (ftp_reply_is(f.ctl.reply, "55") || ftp_reply_is(f.ctl.reply, "450")) return false;
    return std::nullopt;
}

// The directories among a listing's entries, which a name listing does not
// tell, and the entries the server does not give. Kinds come from a
// machine listing, or where the server has none from a long listing;
// directories and links are then told by entering them: a directory the
// server does not enter cannot be copied, a link it does not enter leads to
// a directory only when it does, and to nothing when the server has no file
// there either. Nothing is known without a listing of kinds; the listing in
// hand stands either way.
struct ListingKinds {
    FtpNameSet directories;
    FtpNameSet unreachable;
};

// `page_kept`: the listing becomes a page, whose unreachable entries are
// shown without a link; else only the links are probed, for where they lead.
ListingKinds listed_kinds(FtpFetch& f, const std::vector<std::string>& names, DirectoryProbe& probe,
                          bool page_kept)
{
    FtpListedKinds kinds;
    if (const std::optional<std::string> mlsd = extra_listing(f, "MLSD")) {
        kinds = ftp_mlsd_kinds(*mlsd);
    } else {
        if (names.empty()) return {};
        std::optional<std::string> list = extra_listing(f, "LIST -a");
        if (!list) list = extra_listing(f, "LIST");
        if (!list) return {};
        kinds = ftp_list_kinds(*list, names);
    }
    std::string dir = f.path;
    if (dir.empty() || dir.back() != '/') dir += '/';
    ListingKinds out;
    out.directories = kinds.directories;
    // Links first: where they lead decides how they are linked.
    int probes = 0;
    for (const std::string& name : kinds.links) {
        if (++probes > kProbesPerListing) break;
        const std::optional<bool> enters = probe.enters(dir + name);
        if (enters == true)
            out.directories.insert(name);
        else if (enters == false && page_kept && has_file(f, dir + name) == false)
            out.unreachable.insert(name);
    }
    if (!page_kept) return out;
    for (const std::string& name : kinds.directories) {
        if (++probes > kProbesPerListing) break;
        if (probe.enters(dir + name) == false) out.unreachable.insert(name);
    }
    // A name a server may list otherwise than it is (a byte it cannot show
    // as '?', a name in another charset than its own) is asked for: the
    // server gives no file there and enters no directory. A name it may
    // refuse to give a file by is asked for with RETR.
    for (const std::string& name : names) {
        const bool uncertain = listed_name_uncertain(name);
        if (!(uncertain || listed_name_refusable(name)) || out.directories.count(name) || kinds.links.count(name))
            continue;
        if (++probes > kProbesPerListing) break;
        const std::string path = dir + name;
        bool unreachable = uncertain && has_file(f, path) == false && probe.enters(path) == false;
        if (!unreachable && listed_name_refusable(name))
            unreachable = gives_file(f, path) == false && probe.enters(path) != true;
        if (unreachable) out.unreachable.insert(name);
    }
    return out;
}

// A listing becomes the directory's page (or is dropped, its entries
// followed all the same). When its entries are linked, the directories
// among them link to their own pages. The page is stored as made: its links
// are already those of the local copies.
void make_listing_page(FtpFetch& f, BodyBuffer** body, UrlParts& parts, const std::vector<std::string>& entries,
                       DirectoryProbe& probe)
{
    if (!parts.address.path.empty() && parts.address.path.back() != '/') parts.address.path += '/';
    const Config* cfg = config_current();
    FtpListingSettings s;
    s.page = parts.address;
    s.page_url = address_display_line(parts.address);
    s.dir = f.path;
    s.job_mode = f.request.job_mode;
    s.depth = f.request.link_depth + 1;
    s.save_index = cfg && cfg->ftp_save_dir_index == 0;  // an inverted flag: 0 is on
    s.default_page = cfg && cfg->default_page ? cfg->default_page : "";
    // Beyond MaxHops a listing is kept with its entries as listed, neither
    // followed nor linked, as a page is.
    const bool within_hops = !cfg || s.depth <= cfg->max_hops;
    s.link = within_hops ? ftp_hooks().listing_link : nullptr;
    s.local_link = s.link;
    ListingKinds kinds;
    if (s.link && (s.job_mode == 0 || s.save_index)) {
        kinds = listed_kinds(f, entries, probe, s.save_index);
        s.directories = &kinds.directories;
        s.unreachable = &kinds.unreachable;
    }
    const std::optional<std::string> page = ftp_listing_page(entries, s);
    if (page) {
        buffer_replace(body, page->data(), page->size());
        f.result.made_page = true;
    } else {
        buffer_free(body);
    }
}

// A path is listed only when the server lets the session into it; the
// listing then names no path, which no server can split at its blanks. A
// path the server does not enter is no directory: a directory address is
// missing, any other is asked for as a file. A server that cannot say
// (no PWD, CWD unknown) is asked to list the path itself. false when the
// fetch ends here.
bool settle_directory(FtpFetch& f, BodyBuffer** body, DirectoryProbe& probe, bool head)
{
    const std::optional<bool> enters = probe.enters(f.path);
    if (enters.value_or(true)) {
        f.in_directory = enters.has_value();
        become_directory(f);
        return true;
    }
    f.directory = false;
    if (f.path.back() != '/' && !head) return true;
    missing(f, body);
    return false;
}

// The listing read: its page, or a 404 when it held nothing but the
// server's complaints (a directory it cannot read).
void list(FtpFetch& f, BodyBuffer** body, UrlParts& parts, DirectoryProbe& probe)
{
    const FtpListingEntries entries = ftp_listing_entries(buffer_held(*body), f.path, listed_argument(f));
    if (entries.names.empty() && entries.left_out > 0)
        missing(f, body);
    else
        make_listing_page(f, body, parts, entries.names, probe);
}

bool log_in(FtpFetch& f)
{
    if (f.ctl.conn.logged_in) return true;
    const FtpLogin login = ftp_login(f.ctl, f.address.host, f.address.port);
    if (login == FtpLogin::Ok) return true;
    // A connection whose login failed half way is in no known state.
    f.ctl.conn.reconnect = true;
    f.result.session_refused = login == FtpLogin::Refused;
    fail(f, true);
    return false;
}

FtpFetch fetch_of(const Address& address, const GetRequest& request)
{
    return FtpFetch{FtpControl{ftp_connection(), connection_timeout(), {}, 1}, address, request, {}, {}, false, false,
                    0, {}, false, {}};
}

// The session of a fetch, logged in, and its decoded path. false when the
// fetch ends here (the result says why).
bool begin(FtpFetch& f)
{
    const std::optional<std::string> path = ftp_path_decode(f.address.path);
    // A path that could carry a second command is never sent.
    if (!path) return stop(f, false);
    f.path = *path;
    if (!ftp_session_open(f.ctl, f.address.host, f.address.port)) {
        f.result.session_refused = true;
        return stop(f, false);
    }
    if (!log_in(f)) return false;
    if (f.path.empty()) return stop(f, false);
    return true;
}

FetchResult fetch(BodyBuffer** body, UrlParts& parts, const GetRequest& request)
{
    FtpFetch f = fetch_of(parts.address, request);
    if (!begin(f)) return f.result;

    const bool head = request.method == kMethodHead;
    // Directories entered on the way are left again at the end.
    DirectoryProbe probe(f);
    if (f.path.back() == '/') {
        if (head) return f.result;
        f.directory = true;
    } else {
        f.start = request.range_start + buffer_total(*body);
        // A copy takes the file's time; a piece, or the rest of a file, is
        // joined to bytes of other transfers, and the version they all come
        // from is asked with each. Only the rest of a file whose version
        // nothing names has nothing to take it or compare it with.
        const bool compared = request.if_range && *request.if_range;
        f.want_version = !head && (f.start == 0 || request.range_end > 0 || compared);
        if (!ask_size(f)) return f.result;
        if (head && !f.directory) return f.result;
        if (!f.directory && f.result.total_length > max_doc_size()) {
            f.result.code = FETCH_SIZE_LIMIT;
            return f.result;
        }
    }
    if (f.directory && !settle_directory(f, body, probe, head)) return f.result;
    // A link's probe asks only what the address is: a directory's gets its
    // closing slash, and its listing is read when the directory is fetched.
    if (f.directory && head && request.upgrade_head == 0) {
        f.result.status = 200;
        f.result.code = FETCH_OK;
        parts.address.path += '/';
        return f.result;
    }
    // A file the server would not size: its time is asked now.
    if (!f.directory && f.want_version && !f.version_asked && !ask_version(f, f.command.find('"') != std::string::npos))
        return f.result;
    if (!f.directory && (other_version(f) || held_beyond_end(f))) {
        changed(f, body);
        return f.result;
    }
    if (!head && continues_held_copy(f, *body)) {
        bool same = true;
        if (!held_tail_checked(f, same)) return f.result;
        if (!same) {
            changed(f, body);
            return f.result;
        }
    }
    // A listing is always read whole.
    if (f.directory) buffer_free(body);
    transfer(f, body);
    if (!f.directory) return f.result;
    // A listing cut short (too long, or broken off) is no page: nothing of
    // it is kept.
    if (f.result.code != FETCH_OK) buffer_free(body);
    if (f.result.status == 200 && f.result.code == FETCH_OK) list(f, body, parts, probe);
    return f.result;
}

// The file's first bytes asked on their own (a transfer from byte 0 cut at
// FTP_START_CHECK_BYTES); empty when they do not come.
std::string ask_file_start(const SegmentJob& job)
{
    UrlParts parts;
    parts.address = job.address;
    GetRequest get;
    get.method = kMethodGet;
    get.job_mode = job.job_mode;
    get.expected = 206;
    get.range_end = FTP_START_CHECK_BYTES - 1;
    get.charset_in = job.charset_in.c_str();
    BodyBuffer* start = nullptr;
    const FetchResult r = fetch(&start, parts, get);
    std::string bytes = r.code > 0 && r.status < 300 ? std::string(buffer_held(start)) : std::string();
    buffer_free(&start);
    return bytes;
}

// The file's first bytes: those of the transfer that began the file, else
// asked once; empty when they do not come.
std::string file_start(SegmentJob& job)
{
    std::string start = segment_job_head(&job);
    if (start.empty()) {
        start = ask_file_start(job);
        segment_job_keep_head(&job, start);
    }
    return start;
}

// The file's length as SIZE tells it now; 0 when it does not.
std::int64_t ask_file_size(const SegmentJob& job)
{
    GetRequest get;
    get.method = kMethodHead;
    get.job_mode = job.job_mode;
    get.charset_in = job.charset_in.c_str();
    FtpFetch f = fetch_of(job.address, get);
    if (!begin(f) || !ask_size(f) || f.directory) return 0;
    return f.size.value_or(0);
}

// A continued part's first piece is told from the file's first bytes once
// its bytes are in: they are asked before its transfer, which a stop may
// end with bytes to keep and no more requests to make. Where the piece
// would bring no bytes (a whole copy of the file as it is), nothing is
// transferred for it.
void learn_file_start(SegmentJob& job, const SegmentPiece& piece)
{
    if (segment_job_head(&job).empty() && ask_file_size(job) > piece.first) file_start(job);
}

// Some servers take REST and send from the file's first byte all the same:
// the piece is then the file's start over again, of the right length. What
// a transfer that did not start at byte 0 brought is compared with the
// file's first bytes (known from the piece that starts the file, or asked
// once); bytes that repeat them are taken for such a server's. A file whose
// bytes at a piece's start do repeat its first ones is fetched whole too:
// that costs the split and nothing else.
bool piece_bytes_are_its_own(SegmentJob& job, const SegmentPiece& piece, const BodyBuffer* body, std::int64_t held)
{
    if (held >= buffer_total(body)) return true;
    // The try's first bytes, read back where they went to the spool.
    const std::string added = buffer_bytes_at(body, held, static_cast<std::size_t>(FTP_START_CHECK_BYTES));
    // Bytes that cannot be read back cannot be told.
    if (added.empty()) return false;
    if (piece.first + held == 0) {
        segment_job_keep_head(&job, added);
        return true;
    }
    const std::string start = file_start(job);
    // Without the file's first bytes the piece cannot be told from them.
    if (start.empty()) return false;
    const std::size_t n = std::min(start.size(), added.size());
    return std::string_view(added).substr(0, n) != std::string_view(start).substr(0, n);
}

// Asked once the last piece of a split download is in: the file's version
// as the server states it now is the one its pieces came from. Each piece
// asked before its transfer; a file replaced after that question and
// before the transfer began would go unseen otherwise.
// A server that counts its sessions from the address may refuse the
// question while it lets go of the last piece's session: it is asked again
// after a pause, a few times, before the version counts as untold.
VersionCheck version_holds(const SegmentJob& job)
{
    if (job.version.stated.empty()) return VersionCheck::Holds;
    GetRequest head;
    head.method = kMethodHead;
    head.job_mode = job.job_mode;
    for (int tries = 1;; ++tries) {
        FtpFetch f = fetch_of(job.address, head);
        f.want_version = true;
        if (begin(f)) {
            if (!ask_size(f)) return VersionCheck::Untold;
            return !f.directory && f.result.stated_version == job.version.stated ? VersionCheck::Holds
                                                                                 : VersionCheck::Changed;
        }
        if (!f.result.session_refused || tries >= FTP_VERSION_QUESTION_TRIES) return VersionCheck::Untold;
        for (std::int64_t slept = 0; slept < tries * FTP_VERSION_QUESTION_PAUSE_MS; slept += 50) {
            if (platform_stop_requested()) return VersionCheck::Untold;
            platform_sleep_ms(50);
        }
    }
}

}  // namespace

FetchResult ftp_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request)
{
    // A caller that wants no body (a HEAD probe) may pass no handle.
    BodyBuffer* scratch = nullptr;
    FetchResult result = fetch(body ? body : &scratch, parts, request);
    buffer_free(&scratch);
    return result;
}

int ftp_segment_worker(SegmentJob* job)
{
    // Set before the segment threads start, by the thread that starts them.
    if (platform_current_thread_id() == job->owner_thread) job->version_holds = version_holds;
    SegmentWorkerRules rules;
    rules.get = ftp_get;
    rules.piece_bytes_check = piece_bytes_are_its_own;
    rules.before_continuation = learn_file_start;
    rules.pause_cap_ms = FTP_REFUSED_PAUSE_CAP_MS;
    const int result = segment_worker_loop(job, rules);
    // The thread's pieces are done and it waits now (the owner for the
    // others' last pieces): its session is given back, for the threads
    // still at work to take over. A server that takes one login from the
    // address would otherwise refuse each of them the one held idle here.
    ftp_connection_park(ftp_connection());
    return result;
}

int ftp_thread_cleanup() { return ftp_connection_close(ftp_connection()); }

int ftp_thread_end()
{
    ftp_connection_park(ftp_connection());
    return 0;
}
