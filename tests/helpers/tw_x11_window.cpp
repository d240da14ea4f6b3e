// An X11 window for the hang tests: it says that it takes _NET_WM_PING
// (WM_PROTOCOLS) and carries its pid (_NET_WM_PID), answers every ping the
// way a window manager expects, and stops answering once told to hang.
//
//   tw-x11-window [--record FILE] [--hang-after MS] [--no-ping]
//
// --record FILE     append "<pid>\n" to FILE once the window is mapped
// --hang-after MS   stop reading events MS milliseconds after the start (the
//                   window stays mapped; the process sleeps until killed)
// --no-ping         leave _NET_WM_PING out of WM_PROTOCOLS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    const char* record = nullptr;
    long hangAfterMs = -1;
    bool ping = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--record") && i + 1 < argc)
            record = argv[++i];
        else if (!std::strcmp(argv[i], "--hang-after") && i + 1 < argc)
            hangAfterMs = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-ping"))
            ping = false;
    }
    const auto started = std::chrono::steady_clock::now();

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "tw-x11-window: no display\n");
        return 2;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 160, 120, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(connection, "WM_DELETE_WINDOW");
    const xcb_atom_t pingAtom = atom(connection, "_NET_WM_PING");
    const xcb_atom_t pidAtom = atom(connection, "_NET_WM_PID");
    const xcb_atom_t listed[] = {deleteWindow, pingAtom};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, ping ? 2 : 1, listed);
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    // Mapped once the server has taken the requests.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    if (record) {
        if (FILE* file = std::fopen(record, "a")) {
            std::fprintf(file, "%ld\n", static_cast<long>(getpid()));
            std::fclose(file);
        }
    }

    const int fd = xcb_get_file_descriptor(connection);
    for (;;) {
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        if (hangAfterMs >= 0 && elapsed >= hangAfterMs)
            break;
        pollfd waitFor{fd, POLLIN, 0};
        poll(&waitFor, 1, 100);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == protocols && message->data.data32[0] == pingAtom &&
                    message->window != screen->root) {
                    // The answer goes back to the root window, as a window manager expects it.
                    xcb_client_message_event_t reply = *message;
                    reply.response_type = XCB_CLIENT_MESSAGE;
                    reply.window = screen->root;
                    xcb_send_event(connection, 0, screen->root,
                                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                   reinterpret_cast<const char*>(&reply));
                    xcb_flush(connection);
                }
            }
            std::free(event);
            if (xcb_connection_has_error(connection))
                return 3;
        }
    }
    // Hung: the window stays, nothing is read any more.
    for (;;)
        pause();
}
