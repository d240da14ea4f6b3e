#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Places a program under Tendwell's freeze supervision over the client link.
//
// A program connects to Tendwell on 127.0.0.1, announces its executable path,
// its pid and the silence it may keep (its time-out), and then sends a
// heartbeat more often than that. If it stays silent longer than the time-out,
// Tendwell terminates it and starts it again from the announced path; if its
// connection drops without disconnect(), Tendwell starts it again too.
//
//     tendwell::LinkClient link;
//     if (link.connect().ok() && link.announce(10000).ok())
//         ... call link.heartbeat() every second or so ...
//     link.disconnect(); // a deliberate end: not restarted
//
// The link is one-way: Tendwell never answers. Every message goes out as the
// whole 280-byte record in one write; Tendwell takes each whole record of a
// read in order, so messages may follow each other at once.
// Nothing here throws; every failure comes back as a LinkError value.
namespace tendwell {

/// The port Tendwell listens on unless its settings say otherwise.
constexpr unsigned short kDefaultLinkPort = 21001;

enum class LinkErrorCode
{
    None,
    NotConnected,       // no connection: connect() first, or the last one has ended
    AlreadyConnected,   // connect() on a connected client
    InvalidArgument,    // port 0, a negative time-out, a NUL inside the path
    NetworkUnavailable, // the socket layer could not start or give a socket
    ConnectFailed,      // nothing listens, or the connection was not made in time
    ConnectionLost,     // Tendwell closed or reset the connection; the client is now closed
    SendFailed,         // another send failure; the client is now closed
    OwnPathUnknown,     // the program's own executable path could not be found
    PathTooLong,        // the path takes more than 256 bytes in the local code page
    PathNotEncodable,   // the path cannot be written in the local code page (Windows)
};

/// The outcome of a LinkClient call: ok(), or what failed and why.
struct LinkError
{
    LinkErrorCode code = LinkErrorCode::None;
    int systemError = 0; // errno, or WSAGetLastError() on Windows; 0 when none applies
    std::string text;    // a readable description, with the system's own words when there are any

    /// True when the call did what it was asked.
    bool ok() const { return code == LinkErrorCode::None; }
};

class LinkClient
{
public:
    LinkClient() = default;
    /// Closes the connection without a goodbye: Tendwell treats that as a drop
    /// and restarts the program. Call disconnect() first for a deliberate end.
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;
    /// Takes over the other client's connection; the other is left closed.
    LinkClient(LinkClient&& other) noexcept;
    /// Closes this client's connection (no goodbye) and takes over the other's.
    LinkClient& operator=(LinkClient&& other) noexcept;

    /// Opens a TCP connection to Tendwell on 127.0.0.1:`port`, waiting at most
    /// `connectTimeoutMs` for it. Tendwell shows the new client as "NoName"
    /// until announce().
    LinkError connect(unsigned short port = kDefaultLinkPort, int connectTimeoutMs = 5000);

    /// Announces this program: its own executable path and pid, and the
    /// silence in milliseconds after which Tendwell may restart it. Tendwell
    /// only accepts a pid that owns this connection and runs as its own user.
    LinkError announce(int timeoutMs);

    /// Announces `pathUtf8`, `pid` and `timeoutMs` in place of the program's
    /// own. The path is what Tendwell starts again; it is sent in the local
    /// code page and must fit in 256 bytes there. May be sent again at any
    /// time; the last one counts.
    LinkError announce(const std::string& pathUtf8, std::int64_t pid, int timeoutMs);

    /// Tells Tendwell the program is alive. Send one well within the announced
    /// time-out, but not in a tight loop: once a second is plenty.
    LinkError heartbeat();

    /// Says goodbye, then closes the connection: Tendwell forgets the program
    /// and does not restart it. The client is closed even when sending fails.
    LinkError disconnect();

    /// Closes the connection without a goodbye, as a crash would; Tendwell
    /// restarts the program from its announced path. Does nothing when closed.
    void close();

    /// True between a successful connect() and the end of the connection
    /// (close(), disconnect(), or a failure found while sending).
    bool isConnected() const;

    /// The least time kept between two messages (none unless changed). A
    /// message sent sooner waits for the rest of it.
    std::chrono::milliseconds minimumSendGap() const { return minimumSendGap_; }

    /// Changes minimumSendGap(); zero sends at once.
    void setMinimumSendGap(std::chrono::milliseconds gap) { minimumSendGap_ = gap; }

private:
    LinkError send(const char* data, std::size_t size);

    std::intptr_t socket_ = -1;
    std::chrono::milliseconds minimumSendGap_{0};
    std::chrono::steady_clock::time_point lastSend_{};
};

/// The running program's own executable path in UTF-8 (symbolic links
/// resolved on Linux); empty when it cannot be found.
std::string ownExecutablePath();

/// The running program's process identifier.
std::int64_t ownProcessId();

} // namespace tendwell
