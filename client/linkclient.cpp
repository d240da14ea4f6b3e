#include "client/linkclient.h"

#include "client/linksystem.h"

#include <array>
#include <thread>
#include <utility>

namespace tendwell {

namespace {

// The message record: little-endian integers, 280 bytes in all.
constexpr std::int32_t kLinkMagic = 0x07E007E0;
constexpr std::size_t kPathOffset = 12;
constexpr std::size_t kPathFieldSize = 256;
constexpr std::size_t kTimeoutOffset = 268;
constexpr std::size_t kPidOffset = 272;
constexpr std::size_t kMessageSize = 280;

enum class LinkCommand : std::int32_t
{
    Parameters = 0,
    Heartbeat = 1,
    Disconnect = 2,
};

using Message = std::array<char, kMessageSize>;

template <typename T> void putLittleEndian(Message& message, std::size_t offset, T value)
{
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i, bits >>= 8)
        message[offset + i] = static_cast<char>(bits & 0xff);
}

Message makeMessage(LinkCommand command)
{
    Message message{};
    putLittleEndian<std::int32_t>(message, 0, kLinkMagic);
    putLittleEndian<std::int32_t>(message, 4, static_cast<std::int32_t>(command));
    return message;
}

LinkError failure(LinkErrorCode code, std::string text)
{
    return LinkError{code, 0, std::move(text)};
}

} // namespace

LinkClient::~LinkClient()
{
    close();
}

LinkClient::LinkClient(LinkClient&& other) noexcept
    : socket_(std::exchange(other.socket_, detail::kNoSocket)), minimumSendGap_(other.minimumSendGap_),
      lastSend_(other.lastSend_)
{
}

LinkClient& LinkClient::operator=(LinkClient&& other) noexcept
{
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, detail::kNoSocket);
        minimumSendGap_ = other.minimumSendGap_;
        lastSend_ = other.lastSend_;
    }
    return *this;
}

LinkError LinkClient::connect(unsigned short port, int connectTimeoutMs)
{
    if (isConnected())
        return failure(LinkErrorCode::AlreadyConnected, "already connected");
    if (port == 0)
        return failure(LinkErrorCode::InvalidArgument, "port 0 is not a port to connect to");
    lastSend_ = {};
    return detail::openLoopbackConnection(port, connectTimeoutMs < 0 ? 0 : connectTimeoutMs, socket_);
}

LinkError LinkClient::announce(int timeoutMs)
{
    const std::string path = ownExecutablePath();
    if (path.empty())
        return failure(LinkErrorCode::OwnPathUnknown, "cannot find this program's executable path");
    return announce(path, ownProcessId(), timeoutMs);
}

LinkError LinkClient::announce(const std::string& pathUtf8, std::int64_t pid, int timeoutMs)
{
    if (!isConnected())
        return failure(LinkErrorCode::NotConnected, "not connected");
    // A negative time-out makes the program frozen at Tendwell's next check.
    if (timeoutMs < 0)
        return failure(LinkErrorCode::InvalidArgument, "negative time-out " + std::to_string(timeoutMs));
    // Tendwell cuts the path at the first NUL: it would restart something else.
    if (pathUtf8.find('\0') != std::string::npos)
        return failure(LinkErrorCode::InvalidArgument, "the path contains a NUL byte");
    std::string path;
    if (LinkError error = detail::toLocal8Bit(pathUtf8, path); !error.ok())
        return error;
    if (path.size() > kPathFieldSize)
        return failure(LinkErrorCode::PathTooLong, "the path takes " + std::to_string(path.size()) +
                                                       " bytes; at most " + std::to_string(kPathFieldSize) + " fit");

    Message message = makeMessage(LinkCommand::Parameters);
    putLittleEndian<std::int32_t>(message, 8, static_cast<std::int32_t>(path.size()));
    path.copy(message.data() + kPathOffset, path.size());
    putLittleEndian<std::int32_t>(message, kTimeoutOffset, timeoutMs);
    putLittleEndian<std::int64_t>(message, kPidOffset, pid);
    return send(message.data(), message.size());
}

LinkError LinkClient::heartbeat()
{
    // The whole record, though Tendwell looks at nothing behind the head: a
    // read of whole records gives each of them, so the next message may follow
    // at once.
    const Message message = makeMessage(LinkCommand::Heartbeat);
    return send(message.data(), message.size());
}

LinkError LinkClient::disconnect()
{
    const Message message = makeMessage(LinkCommand::Disconnect);
    LinkError error = send(message.data(), message.size());
    close();
    return error;
}

void LinkClient::close()
{
    if (!isConnected())
        return;
    detail::closeSocket(socket_);
    socket_ = detail::kNoSocket;
}

bool LinkClient::isConnected() const
{
    return socket_ != detail::kNoSocket;
}

LinkError LinkClient::send(const char* data, std::size_t size)
{
    if (!isConnected())
        return failure(LinkErrorCode::NotConnected, "not connected");
    // Tendwell never writes to us, so a closed connection shows up here as
    // readable; finding it before sending gives a clear error at once.
    LinkError error = detail::checkConnectionOpen(socket_);
    if (error.ok()) {
        const auto earliest = lastSend_ + minimumSendGap_;
        const auto now = std::chrono::steady_clock::now();
        if (now < earliest)
            std::this_thread::sleep_for(earliest - now);
        error = detail::sendAll(socket_, data, size);
        lastSend_ = std::chrono::steady_clock::now();
    }
    // After a failure the stream may hold part of a message; it cannot be
    // trusted for the next one.
    if (!error.ok())
        close();
    return error;
}

} // namespace tendwell
