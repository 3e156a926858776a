// The FTP control connection that every thread keeps from one fetch to the
// next (login once per connection), the conversation on it, and the
// passive data connection of one transfer.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/ftp_listing.h"
#include "plugins/ftp_reply.h"

// What the FTP code tells the program around it and asks of it; the crawler
// installs these before the first fetch. Without hooks nothing is counted
// and listing entries are not followed.
struct FtpHooks {
    void (*count_sent)(std::uint64_t bytes) = nullptr;
    void (*count_received)(std::uint64_t bytes) = nullptr;
    FtpListingLinkFn listing_link = nullptr;
};

// Installs `hooks` for every thread (null: none); the record must outlive
// every fetch.
void ftp_hooks_install(const FtpHooks* hooks);
const FtpHooks& ftp_hooks();

// The calling thread's control connection.
struct FtpConnection {
    bool connected = false;
    bool logged_in = false;
    bool reconnect = false;    // the next fetch opens a new connection
    // The completion reply of a transfer whose bytes all came is still to
    // be read (see ftp_session_open).
    bool owes_reply = false;
    int control = -1;
    int data = -1;             // open only during one transfer
    std::string host;          // the host and port the control connection leads to
    int port = 0;
    std::string user;          // the account it is logged in as
    sockaddr_in peer{};        // its peer: the data address after EPSV
};

FtpConnection& ftp_connection();

// Closes the thread's sockets (no QUIT) and forgets its host. 0.
int ftp_connection_close(FtpConnection& c);

// Most control connections that wait for a thread to take them over.
constexpr std::size_t FTP_PARKED_CONNECTIONS = 16;

// Leaves the thread's control connection, logged in and idle, for the next
// thread to the same host, port and account to take over
// (ftp_session_open) instead
// of connecting and logging in again: the segment threads of each range of a
// split download follow those of the range before, and a server greets a
// burst of new connections slowly. A connection in no known state, or one
// beyond FTP_PARKED_CONNECTIONS, is closed. The thread's record is left
// empty either way.
void ftp_connection_park(FtpConnection& c);

// One exchange on the control connection of one fetch. The last reply and
// how it was read stay for the error message. A reply that does not arrive
// in time (or a read that fails) marks the connection for a reconnect: a
// late reply must never be taken for the answer to the next command.
struct FtpControl {
    FtpConnection& conn;
    int timeout = 0;           // seconds for a reply; 0: none
    std::string reply;
    int last_read = 1;         // 1 read, 0 read error, -1 timed out

    // Reads one reply. true when a reply line arrived.
    bool read();
    // Sends `line` (CR LF added) and reads the reply. false when it could not
    // be sent or no reply arrived.
    bool command(std::string_view line);
};

// Sends "text\r\n" in full once the socket takes data within `timeout`
// seconds; the line is refused when it holds CR, LF or NUL or does not fit
// FTP_LINE_MAX. 1 when sent, 0 otherwise.
int ftp_send_command(int sock, std::string_view text, int timeout);

// Reads one reply into `reply` within `timeout` seconds for the whole
// reply: 1 read, 0 read error or the thread asked to stop ("500 *read
// error"), -1 time-out ("500 *read timeout (N)").
int ftp_read_reply(int sock, std::string& reply, int timeout);

// Longest wait for a completion reply that is owed: the transfer does not
// depend on it, and a server that stays silent must not hold the
// connection for a whole time-out.
constexpr int FTP_OWED_REPLY_WAIT = 3;

// Makes the control connection ready for `host` and `port`: a connection to
// another host or port, or one marked for a reconnect, is ended first
// (QUIT); a kept one to the same host and port is reused, else a parked one
// (see ftp_connection_park). A kept or parked connection first reads the
// completion reply it owes (within FTP_OWED_REPLY_WAIT seconds); one whose
// reply does not end the transfer (see ftp_reply_ends_transfer), that has
// none, or on which the server said anything unasked since, is out of step
// and replaced. false when the host is not resolved or the connection
// fails (everything is closed).
bool ftp_session_open(FtpControl& ctl, const std::string& host, int port);

// Logs in on a fresh connection: greeting, USER, PASS (the first configured
// account for the host and port, else anonymous), then TYPE I. The logins
// of this process to one host and port are made one at a time: a server
// may keep a record of logins that one of two at once waits for (the
// ftpd of GNU inetutils then pauses a second).
enum class FtpLogin { Ok, Refused, TypeRefused };
FtpLogin ftp_login(FtpControl& ctl, const std::string& host, int port);

// The user and password for a host and port: the first FTP account whose
// server is the host alone or "host:port", else anonymous.
struct FtpCredentials {
    std::string user;
    std::string password;
};
FtpCredentials ftp_credentials_for(const std::string& host, int port);

// Where the data of the next transfer comes from: PASV, else EPSV. Either
// way the data connection goes to the control connection's peer; a PASV
// reply gives only the port.
struct FtpDataAddress {
    enum Outcome { Ok, Unparsed, NoAddress, Refused } outcome = NoAddress;
    sockaddr_in address{};
};
// Refused: PASV refused for good, or EPSV refused (reconnect is set);
// Unparsed: the reply was not understood; NoAddress: a PASV reply whose
// numbers were out of range (no transfer follows).
FtpDataAddress ftp_passive(FtpControl& ctl);

// Opens the data connection. true when connected.
bool ftp_data_connect(FtpConnection& c, const sockaddr_in& address, int timeout);
void ftp_data_close(FtpConnection& c);
