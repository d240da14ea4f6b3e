// A stand-in process for the Windows tests. Tests copy it under the names they
// need and start the copies.
//
//   win_helper sleep          wait until killed
//   win_helper hold ...       wait until killed, whatever follows on the command line
//   win_helper exit N         end at once with exit code N
//   win_helper connect PORT   connect to 127.0.0.1:PORT, send one byte "x" (as a client speaks
//                             first), then hold the connection until killed
//   win_helper crash          write through a null pointer (no handler installed)
//
// Exit codes of its own: 2 for a bad command line, 3 when the connection fails.

// The Win32 headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connectAndHold(unsigned short port)
{
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 3;
    const SOCKET connection = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    address.sin_port = ::htons(port);
    if (connection == INVALID_SOCKET ||
        ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(connection, "x", 1, 0) != 1)
        return 3;
    ::Sleep(INFINITE);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep" && argc == 2) {
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "hold") {
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "exit" && argc == 3)
        ::ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
    if (mode == "connect" && argc == 3)
        return connectAndHold(static_cast<unsigned short>(std::strtoul(argv[2], nullptr, 10)));
    if (mode == "crash" && argc == 2) {
        // Volatile on both levels, so the optimiser keeps the write.
        volatile int* volatile target = nullptr;
        *target = 42;
        return 0;
    }
    return 2;
}
