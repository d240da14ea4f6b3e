// Whether a program's X11 windows answer _NET_WM_PING, through libxcb loaded
// on first use; and a core of a hung process through gcore.
#include "platform/hungwindow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <xcb/xcb.h>

// POSIX leaves it to the program to declare this; it is passed on so that gcore runs with this
// process's environment.
extern char** environ;

namespace platform {
namespace {

// The few libxcb calls used here, taken from the library at run time, so that
// Tendwell starts where there is no libxcb (a server without a display).
struct XcbLibrary
{
    void* handle = nullptr;
    // decltype only reads the signature from xcb.h, so these pointers add no link-time need for
    // libxcb. They are null until load() fills them.
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) hasError = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_get_setup) getSetup = nullptr;
    decltype(&xcb_setup_roots_iterator) rootsIterator = nullptr;
    decltype(&xcb_intern_atom) internAtom = nullptr;
    decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
    decltype(&xcb_query_tree) queryTree = nullptr;
    decltype(&xcb_query_tree_reply) queryTreeReply = nullptr;
    decltype(&xcb_query_tree_children) treeChildren = nullptr;
    decltype(&xcb_query_tree_children_length) treeChildrenLength = nullptr;
    decltype(&xcb_get_property) getProperty = nullptr;
    decltype(&xcb_get_property_reply) getPropertyReply = nullptr;
    decltype(&xcb_get_property_value) propertyValue = nullptr;
    decltype(&xcb_get_property_value_length) propertyValueLength = nullptr;
    decltype(&xcb_get_window_attributes) getAttributes = nullptr;
    decltype(&xcb_get_window_attributes_reply) getAttributesReply = nullptr;
    decltype(&xcb_change_window_attributes) changeAttributes = nullptr;
    decltype(&xcb_send_event) sendEvent = nullptr;
    decltype(&xcb_flush) flush = nullptr;
    decltype(&xcb_poll_for_event) pollForEvent = nullptr;

    bool load()
    {
        handle = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        bool all = true;
        // The cast takes its type from the pointer passed in. Member and name must match in each
        // call below: dlsym returns an untyped address, so the compiler cannot notice a wrong
        // pairing.
        const auto take = [this, &all](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            all = all && function;
        };
        take(connect, "xcb_connect");
        take(hasError, "xcb_connection_has_error");
        take(disconnect, "xcb_disconnect");
        take(getSetup, "xcb_get_setup");
        take(rootsIterator, "xcb_setup_roots_iterator");
        take(internAtom, "xcb_intern_atom");
        take(internAtomReply, "xcb_intern_atom_reply");
        take(queryTree, "xcb_query_tree");
        take(queryTreeReply, "xcb_query_tree_reply");
        take(treeChildren, "xcb_query_tree_children");
        take(treeChildrenLength, "xcb_query_tree_children_length");
        take(getProperty, "xcb_get_property");
        take(getPropertyReply, "xcb_get_property_reply");
        take(propertyValue, "xcb_get_property_value");
        take(propertyValueLength, "xcb_get_property_value_length");
        take(getAttributes, "xcb_get_window_attributes");
        take(getAttributesReply, "xcb_get_window_attributes_reply");
        take(changeAttributes, "xcb_change_window_attributes");
        take(sendEvent, "xcb_send_event");
        take(flush, "xcb_flush");
        take(pollForEvent, "xcb_poll_for_event");
        return all;
    }
};

// A look at a window that nobody has asked about for this long forgets it.
constexpr long long forgetAfterMs = 10 * 60 * 1000;
// A lost display is tried again at most this often.
constexpr long long reconnectMs = 60 * 1000;

// Keeps at most one ping out per window and measures silence across looks, not within one. A look
// takes in the answers that came since the last one, finds the windows of the process and pings
// those with no ping outstanding; it does not wait for the answers. A window's first look
// therefore adds no silence, and an answer is noticed at the next look at the earliest.
class X11Pinger : public WindowPinger
{
public:
    ~X11Pinger() override
    {
        if (connection)
            xcb.disconnect(connection);
    }

    WindowAnswer look(long long pid, long long nowMs) override
    {
        WindowAnswer answer;
        if (!connected(nowMs))
            return answer;
        // Has to come before the loop: an answer still in the queue would leave its window marked
        // as waiting and count as silence.
        takeAnswers();
        for (const xcb_window_t window : pingableWindowsOf(pid)) {
            Ping& ping = pings[window];
            ping.lookedAtMs = nowMs;
            ++answer.windowsAsked;
            // A waiting window is not pinged again, so sentMs stays at the oldest unanswered ping.
            // Sent at 10,000 and unanswered, it gives 3,000 at a look at 13,000 and 6,000 at
            // 16,000.
            if (ping.waiting)
                answer.silentMs = std::max(answer.silentMs, nowMs - ping.sentMs);
            else
                send(window, ping, nowMs);
        }
        // xcb only buffers the events; without the flush they could stay in this process until a
        // later request pushes them out.
        xcb.flush(connection);
        // Goes through the entries of every process, not just `pid`; a closed window no longer
        // gets its lookedAtMs renewed and so drops out.
        for (auto it = pings.begin(); it != pings.end();)
            it = nowMs - it->second.lookedAtMs > forgetAfterMs ? pings.erase(it) : std::next(it);
        return answer;
    }

    std::string unavailableReason() const override { return reason; }

private:
    struct Ping
    {
        bool waiting = false; // a ping is out and not answered
        std::uint32_t stamp = 0;
        long long sentMs = 0;
        long long lookedAtMs = 0;
    };

    bool connected(long long nowMs)
    {
        if (connection && xcb.hasError(connection) == 0)
            return true;
        // An xcb connection in error does not recover, so it is released and replaced. The pings
        // go with it, since their answers were due on the old connection and would be waited for
        // in vain.
        if (connection) {
            xcb.disconnect(connection);
            connection = nullptr;
            pings.clear();
        }
        // -1 means never tried, so the first call goes straight on. After an attempt at 5,000,
        // calls before 65,000 give up here; a connection lost a minute or more after it was opened
        // is retried at once.
        if (triedAtMs >= 0 && nowMs - triedAtMs < reconnectMs)
            return false;
        triedAtMs = nowMs;
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            reason = "no X11 display (DISPLAY is not set)";
            return false;
        }
        if (!xcb.handle && !xcb.load()) {
            reason = "libxcb cannot be loaded";
            return false;
        }
        int screenNumber = 0;
        connection = xcb.connect(nullptr, &screenNumber);
        // xcb_connect reports failure through the object's error state, and even a failed object
        // has to be given to xcb_disconnect.
        if (!connection || xcb.hasError(connection) != 0) {
            reason = std::string("the X11 display ") + display + " cannot be opened";
            if (connection)
                xcb.disconnect(connection);
            connection = nullptr;
            return false;
        }
        xcb_screen_iterator_t screens = xcb.rootsIterator(xcb.getSetup(connection));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
            --screens.rem, ++screens.data;
        if (screens.rem <= 0) {
            reason = "the X11 display has no screen";
            xcb.disconnect(connection);
            connection = nullptr;
            return false;
        }
        root = screens.data->root;
        wmPid = atom("_NET_WM_PID");
        wmProtocols = atom("WM_PROTOCOLS");
        wmPing = atom("_NET_WM_PING");
        // Answers to pings are sent to the root window for its substructure.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        // Event masks are kept per client, so this leaves the window manager's own selection on
        // the root alone. It also brings in events such as the creation and closing of top-level
        // windows, which takeAnswers() drops.
        xcb.changeAttributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb.flush(connection);
        reason.clear();
        return wmPid && wmProtocols && wmPing;
    }

    xcb_atom_t atom(const char* name)
    {
        // The 0 (only_if_exists) makes the server create a missing name, so XCB_ATOM_NONE comes
        // back only when the request fails.
        const xcb_intern_atom_cookie_t cookie =
            xcb.internAtom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb.internAtomReply(connection, cookie, nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    void takeAnswers()
    {
        while (xcb_generic_event_t* event = xcb.pollForEvent(connection)) {
            // The top bit marks an event sent by another client, as answers to pings are: 0xA1 &
            // 0x7f is 0x21 (33), XCB_CLIENT_MESSAGE.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (message->format == 32 && message->type == wmProtocols && message->data.data32[0] == wmPing) {
                    // A client answers by sending the message to the root with its data unchanged,
                    // so word 2 still names the window and word 1 the stamp. Answers to a window
                    // manager's pings reach the root too; the stamp check keeps those, and late
                    // answers to a forgotten ping, from clearing `waiting`.
                    const auto found = pings.find(message->data.data32[2]);
                    if (found != pings.end() && found->second.stamp == message->data.data32[1])
                        found->second.waiting = false;
                }
            }
            std::free(event);
        }
    }

    void send(xcb_window_t window, Ping& ping, long long nowMs)
    {
        // A counter takes the place of the protocol's timestamp, which the client merely echoes.
        // All windows share it and a reconnect does not reset it, so stamps repeat only after 2^32
        // pings.
        ping.stamp = ++lastStamp;
        ping.sentMs = nowMs;
        ping.waiting = true;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = wmProtocols;
        message.data.data32[0] = wmPing;
        message.data.data32[1] = ping.stamp;
        message.data.data32[2] = window;
        xcb.sendEvent(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    }

    std::vector<xcb_window_t> childrenOf(xcb_window_t window)
    {
        std::vector<xcb_window_t> children;
        // The reply is null when the window has gone since it was listed, which gives an empty
        // list; free() accepts null.
        xcb_query_tree_reply_t* tree = xcb.queryTreeReply(connection, xcb.queryTree(connection, window), nullptr);
        if (tree) {
            const xcb_window_t* list = xcb.treeChildren(tree);
            children.assign(list, list + xcb.treeChildrenLength(tree));
        }
        std::free(tree);
        return children;
    }

    // The 32-bit values of a property (empty when it has none of that type).
    std::vector<std::uint32_t> values(xcb_get_property_cookie_t cookie)
    {
        std::vector<std::uint32_t> result;
        xcb_get_property_reply_t* reply = xcb.getPropertyReply(connection, cookie, nullptr);
        // A missing property has format 0 and a vanished window gives no reply; both end in an
        // empty result.
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb.propertyValue(reply));
            // The length is in bytes: 12 bytes are 3 values.
            result.assign(data, data + xcb.propertyValueLength(reply) / 4);
        }
        std::free(reply);
        return result;
    }

    // Viewable windows whose _NET_WM_PID is `pid` and that take pings: the
    // root's children, and the children of those that carry no pid (a window
    // manager's frames).
    std::vector<xcb_window_t> pingableWindowsOf(long long pid)
    {
        struct Candidate
        {
            xcb_window_t window;
            bool viewable; // of itself or of its frame
        };
        std::vector<Candidate> level;
        for (const xcb_window_t top : childrenOf(root))
            level.push_back({top, true});
        std::vector<xcb_window_t> found;
        for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
            // All requests of a level go out before the first reply is read, which saves a round
            // trip for each window. The cookies match `level` by index.
            std::vector<xcb_get_property_cookie_t> pidCookies;
            std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
            for (const Candidate& candidate : level) {
                pidCookies.push_back(xcb.getProperty(connection, 0, candidate.window, wmPid, XCB_ATOM_CARDINAL, 0, 1));
                attributeCookies.push_back(xcb.getAttributes(connection, candidate.window));
            }
            std::vector<Candidate> next;
            for (std::size_t i = 0; i < level.size(); ++i) {
                // Both replies are fetched before the `continue` below, since a reply nobody
                // collects would stay queued in the connection.
                const std::vector<std::uint32_t> owner = values(pidCookies[i]);
                xcb_get_window_attributes_reply_t* attributes =
                    xcb.getAttributesReply(connection, attributeCookies[i], nullptr);
                const bool viewable =
                    level[i].viewable && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
                if (!viewable)
                    continue;
                // A pid settles the matter: a window of another process is dropped without a look
                // at its children. Only depth 0 passes children on, so a client nested deeper than
                // one frame is not found.
                if (!owner.empty()) {
                    if (owner.front() == static_cast<std::uint32_t>(pid))
                        found.push_back(level[i].window);
                } else if (depth == 0) {
                    for (const xcb_window_t child : childrenOf(level[i].window))
                        next.push_back({child, true});
                }
            }
            level = std::move(next);
        }
        std::vector<xcb_window_t> pingable;
        std::vector<xcb_get_property_cookie_t> cookies;
        for (const xcb_window_t window : found)
            cookies.push_back(xcb.getProperty(connection, 0, window, wmProtocols, XCB_ATOM_ATOM, 0, 32));
        for (std::size_t i = 0; i < found.size(); ++i) {
            const std::vector<std::uint32_t> protocols = values(cookies[i]);
            if (std::find(protocols.begin(), protocols.end(), wmPing) != protocols.end())
                pingable.push_back(found[i]);
        }
        return pingable;
    }

    XcbLibrary xcb;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t wmPid = 0;
    xcb_atom_t wmProtocols = 0;
    xcb_atom_t wmPing = 0;
    std::uint32_t lastStamp = 0;
    long long triedAtMs = -1;
    std::string reason = "not asked yet";
    std::map<std::uint32_t, Ping> pings;
};

} // namespace

std::unique_ptr<WindowPinger> makeWindowPinger()
{
    return std::make_unique<X11Pinger>();
}

bool writeProcessDump(long long pid, const std::string& path, std::string& writtenPath, std::string& reason)
{
    // gcore writes "<path>.<pid>"; it is a script around gdb, so it leads a
    // process group of its own that a time-out can end whole.
    constexpr auto gcoreTimeout = std::chrono::minutes(2);
    const std::string pidText = std::to_string(pid);
    // argv points into these strings, so `words` must stay unchanged until the spawn returns.
    std::vector<std::string> words{"gcore", "-o", path, pidText};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With all three streams on /dev/null, gcore and gdb neither wait for input nor write into
    // this process's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a group numbered like the child itself, set before gcore runs, so the kill
    // below can address it.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t gcore = 0;
    const int spawned = posix_spawnp(&gcore, "gcore", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        reason = spawned == ENOENT ? "gcore (gdb) is not installed"
                                   : std::string("gcore cannot be started: ") + std::strerror(spawned);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + gcoreTimeout;
    int status = 0;
    pid_t ended = 0;
    // waitpid gives 0 while gcore runs, its pid once it has ended and -1 on failure; only 0 keeps
    // the loop going, so 0 after it means that the deadline passed.
    while ((ended = waitpid(gcore, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended == 0) {
        // The negative number addresses the whole group, so a gdb started by the script ends too.
        // The waitpid after it reaps gcore, which would otherwise stay a zombie.
        kill(-gcore, SIGKILL);
        waitpid(gcore, &status, 0);
        reason = "gcore did not finish within 2 minutes";
        return false;
    }
    writtenPath = path + "." + pidText;
    struct stat written = {};
    // `ended < 0` needs its own test because status is then still 0, which reads as a clean exit.
    // The file is looked for as well, so an exit code of 0 alone is not enough.
    if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(writtenPath.c_str(), &written) != 0) {
        reason = "gcore could not attach to the process (the system's ptrace rules may not allow it)";
        return false;
    }
    return true;
}

} // namespace platform
