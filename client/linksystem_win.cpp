/*
 * Implements the system half of the client library over Winsock, and converts between the UTF-8 of
 * the interface and the UTF-16 and ANSI text of Windows. A successful openLoopbackConnection()
 * gives the caller a socket together with one Winsock start, and closeSocket() gives both back, so
 * it must be called exactly once for each connection. In between, checkConnectionOpen() and
 * sendAll() work on that socket. toLocal8Bit() goes through UTF-16 to the ANSI code page unless
 * that page is UTF-8 already.
 */
#include "client/linksystem.h"

#include <string>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

namespace tendwell {

namespace {

// The first call only measures, the second fills the string. `length` leaves out the terminating
// NUL, so the result holds none either.
std::string toUtf8(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

// MB_ERR_INVALID_CHARS makes malformed UTF-8 fail; without it the bad bytes would be replaced and
// the path would name another file. Empty text is handled first, because the conversion treats a
// length of 0 as an error.
bool fromUtf8(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
    return true;
}

// The ANSI code page text of `wide`; false when some character has no exact
// form there.
bool toAnsi(const std::wstring& wide, std::string& ansi)
{
    ansi.clear();
    if (wide.empty())
        return true;
    const int length = static_cast<int>(wide.size());
    // The conversion does not fail on a character the code page lacks: it puts in a default
    // character and sets this flag. WC_NO_BEST_FIT_CHARS also turns look-alike replacements into
    // that case, so that a changed path is never taken for an exact one.
    BOOL usedDefault = FALSE;
    const int size =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0, nullptr, &usedDefault);
    if (size <= 0 || usedDefault)
        return false;
    ansi.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, ansi.data(), size, nullptr, &usedDefault);
    return !usedDefault;
}

} // namespace

namespace detail {

LinkError systemFailure(LinkErrorCode code, const std::string& what, int systemError)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, hence the cast of a pointer to the pointer and the LocalFree() below. It stays null
    // when the system has no text for the number.
    wchar_t* text = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(systemError), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string description = text ? toUtf8(text, static_cast<int>(length)) : std::string();
    if (text)
        ::LocalFree(text);
    // System messages usually end in a full stop and a line break, which would spoil a one-line
    // description.
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                    description.back() == ' ' || description.back() == '.'))
        description.pop_back();
    if (description.empty())
        description = "error " + std::to_string(systemError);
    return LinkError{code, systemError, what + ": " + description};
}

LinkError openLoopbackConnection(unsigned short port, int timeoutMs, SocketHandle& socket)
{
    // Every successful start is paired with the WSACleanup() in closeSocket().
    WSADATA data;
    // WSAStartup() returns its error directly; WSAGetLastError() cannot be relied on until it has
    // succeeded.
    if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0)
        return systemFailure(LinkErrorCode::NetworkUnavailable, "cannot start Winsock", error);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        // Read before WSACleanup(), which may replace the last error.
        const int error = ::WSAGetLastError();
        ::WSACleanup();
        return systemFailure(LinkErrorCode::NetworkUnavailable, "cannot create a socket", error);
    }
    // Each message leaves at once in a segment of its own instead of waiting
    // to be merged with the next one.
    const BOOL noDelay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);

    int error = 0;
    u_long nonBlocking = 1;
    // Non-blocking during the attempt, so that select() below can limit the wait to `timeoutMs`.
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = ::WSAGetLastError();
    } else if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        error = ::WSAGetLastError();
        // The normal answer of a non-blocking connect(): the attempt is under way. Other errors
        // are final.
        if (error == WSAEWOULDBLOCK) {
            // Winsock reports a made connection in the write set and a failed one in the exception
            // set, so both are watched.
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            // Whole seconds and the rest in microseconds: 5250 ms gives 5 and 250000.
            timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            const int ready = ::select(0, nullptr, &writable, &failed, &wait);
            if (ready == SOCKET_ERROR) {
                error = ::WSAGetLastError();
            } else if (ready == 0) {
                error = WSAETIMEDOUT;
            } else if (FD_ISSET(s, &failed)) {
                int soError = 0;
                int length = sizeof soError;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
                // The attempt has failed even if SO_ERROR reads 0; a zero here would pass for a
                // connection below.
                error = soError != 0 ? soError : WSAECONNREFUSED;
            } else {
                // Clears the WSAEWOULDBLOCK left from connect().
                error = 0;
            }
        }
    }
    // Back to blocking, as sendAll() would report WSAEWOULDBLOCK as SendFailed.
    nonBlocking = 0;
    if (error == 0 && ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        error = ::WSAGetLastError();
    // The caller gets no handle on failure, so the socket and the Winsock start are given back
    // here.
    if (error != 0) {
        ::closesocket(s);
        ::WSACleanup();
        return systemFailure(LinkErrorCode::ConnectFailed, "cannot connect to 127.0.0.1:" + std::to_string(port),
                             error);
    }
    socket = static_cast<SocketHandle>(s);
    return {};
}

LinkError checkConnectionOpen(SocketHandle socket)
{
    const SOCKET s = static_cast<SOCKET>(socket);
    char scratch[256];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval noWait{0, 0};
        // recv() would block on this socket when nothing has come, so a select() with zero time
        // asks first. A closed connection counts as readable too, and recv() then returns 0.
        const int ready = ::select(0, &readable, nullptr, nullptr, &noWait);
        if (ready == 0)
            return {};
        if (ready == SOCKET_ERROR)
            return systemFailure(LinkErrorCode::ConnectionLost, "connection lost", ::WSAGetLastError());
        const int got = ::recv(s, scratch, sizeof scratch, 0);
        if (got == 0)
            return LinkError{LinkErrorCode::ConnectionLost, 0, "Tendwell closed the connection"};
        if (got == SOCKET_ERROR)
            return systemFailure(LinkErrorCode::ConnectionLost, "connection lost", ::WSAGetLastError());
    }
}

LinkError sendAll(SocketHandle socket, const char* data, std::size_t size)
{
    const SOCKET s = static_cast<SOCKET>(socket);
    while (size > 0) {
        const int sent = ::send(s, data, static_cast<int>(size), 0);
        if (sent == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            // These codes mean that the connection itself has ended; others are reported as
            // SendFailed.
            const bool lost = error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
            return systemFailure(lost ? LinkErrorCode::ConnectionLost : LinkErrorCode::SendFailed, "cannot send",
                                 error);
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return {};
}

void closeSocket(SocketHandle socket)
{
    ::closesocket(static_cast<SOCKET>(socket));
    ::WSACleanup();
}

LinkError toLocal8Bit(const std::string& utf8, std::string& local)
{
    // Tendwell decodes the path with the ANSI code page.
    if (::GetACP() == CP_UTF8) {
        local = utf8;
        return {};
    }
    std::wstring wide;
    if (!fromUtf8(utf8, wide))
        return LinkError{LinkErrorCode::InvalidArgument, 0, "the path is not valid UTF-8"};
    // The long path is preferred, and the short form is tried only when some character has no
    // exact ANSI form.
    if (toAnsi(wide, local))
        return {};
    // The short (8.3) form of an existing file's path is usually plain ASCII.
    const DWORD size = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
    // 0 means there is no short form to be had, for example because the file does not exist.
    if (size > 0) {
        std::wstring shortPath(size, L'\0');
        const DWORD length = ::GetShortPathNameW(wide.c_str(), shortPath.data(), size);
        // The first call counts the terminating NUL, a successful second one does not: 20, then
        // 19. A result of `size` or more means the path grew in between and did not fit; it is
        // dropped, as a failure (0) is.
        shortPath.resize(length < size ? length : 0);
        if (!shortPath.empty() && toAnsi(shortPath, local))
            return {};
    }
    // A failed toAnsi() may leave text with default characters in it; the caller must not get
    // that.
    local.clear();
    return LinkError{LinkErrorCode::PathNotEncodable, 0,
                     "the path cannot be written in the ANSI code page " + std::to_string(::GetACP())};
}

} // namespace detail

std::string ownExecutablePath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        // A cut path returns the full buffer size, so only a smaller length is known to be whole.
        if (length < buffer.size())
            return toUtf8(buffer.data(), static_cast<int>(length));
        // Windows paths stay below 32768 characters. Doubling from 260 goes through 16640 to
        // 33280, which is still tried before giving up.
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::int64_t ownProcessId()
{
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

} // namespace tendwell
