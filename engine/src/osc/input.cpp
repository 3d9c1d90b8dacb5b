/*
 * Receives OSC over UDP on a thread of its own and turns each message into a control command on
 * the shared state. OscInput::spawn starts the thread, which runs listen; listen binds through
 * resolve and bind_udp, reports the bound port to the Binding it shares with the handle, then
 * alternates wait_for_datagram and recvfrom, decoding each datagram and passing it to
 * apply_packet. A stop request writes to an eventfd so that the thread's poll wakes; stop() then
 * joins the thread and closes that eventfd. port() blocks until the thread has settled the bind
 * one way or the other.
 */
#include "osc/input.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "osc/log_target.hpp"

namespace zinth::engine::osc {

namespace {

// The system's message followed by the code in parentheses, used for every socket and eventfd
// error here.
std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Owns one socket descriptor and closes it when destroyed; a move leaves the source at -1 so that
// only one object closes it, and assignment is deleted so a held descriptor is never overwritten.
class UdpSocket {
public:
    explicit UdpSocket(int fd) : fd_(fd) {}
    UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UdpSocket& operator=(UdpSocket&&) = delete;
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Rust-style u16 text: optional '+', decimal digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // from_chars accepts no sign, so one '+' is dropped first: "+9000" gives 9000, while "-1",
    // "65536", " 80" and "80x" give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// Holds a copy of one resolved address with its real length, so it stays usable after
// freeaddrinfo.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// "host:port", the host an IP literal (IPv6 in brackets or not) or a name for the resolver.
Result<std::vector<Address>> resolve(std::string_view text) {
    // The last colon splits host from port, so an IPv6 literal without brackets still works:
    // "::1:9000" gives host "::1" and port 9000.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    std::string_view host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return fail("invalid port value");
    // "[::1]:9000" gives the host "::1"; a single bracket on one side is left for the resolver to
    // reject.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    // AF_UNSPEC accepts both IPv4 and IPv6; SOCK_DGRAM asks for datagram entries only.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(*port);
    if (const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        // errno is saved straight away, since only EAI_SYSTEM reports through it and any later
        // call could change it.
        const int saved = errno;
        std::string why = rc == EAI_SYSTEM ? os_error_text(saved) : ::gai_strerror(rc);
        return fail("failed to lookup address information: " + why);
    }
    std::vector<Address> addresses;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // An entry too long for sockaddr_storage is skipped rather than copied.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        addresses.push_back(a);
    }
    ::freeaddrinfo(found);
    // The list can be empty; bind_udp turns that into its own error.
    return addresses;
}

// The first resolved address that binds; otherwise the last attempt's error.
Result<UdpSocket> bind_udp(std::string_view text) {
    ZINTH_TRY_ASSIGN(const std::vector<Address> addresses, resolve(text));
    std::optional<Error> last;
    for (const Address& a : addresses) {
        const int fd = ::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = Error(os_error_text(errno));
            continue;
        }
        // A socket that fails to bind is closed by UdpSocket's destructor at the end of the
        // iteration, before the next address is tried.
        UdpSocket socket(fd);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return socket;
        last = Error(os_error_text(errno));
    }
    // There is no error to return only when the lookup gave no addresses at all.
    if (last) return fail(std::move(*last));
    return fail("could not resolve to any addresses");
}

// The bound port differs from the configured one only when port 0 was asked for; a family other
// than IPv4 or IPv6 gives none.
std::optional<std::uint16_t> local_port(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return std::nullopt;
}

// The sender for the debug log as host:port, IPv6 in brackets such as "[::1]:9000", or "unknown"
// for any other family.
std::string peer_text(const sockaddr_storage& peer) {
    std::array<char, INET6_ADDRSTRLEN> host{};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, host.data(), host.size());
        return std::string(host.data()) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host.data(), host.size());
        // Appended, not "[" + std::string(...): GCC 12 at -O3 warns of an overlapping copy.
        std::string text = "[";
        text += host.data();
        text += "]:";
        text += std::to_string(ntohs(v6.sin6_port));
        return text;
    }
    return "unknown";
}

void apply_message(const state::SharedState& shared, const Message& message, protocol::OscMetrics& metrics) {
    // The count stops at the largest value instead of wrapping to zero.
    if (metrics.received != std::numeric_limits<std::uint64_t>::max()) ++metrics.received;
    metrics.last_address = message.address;
    // Published for ignored messages too, so that the surface shows what was last received.
    if (auto command = command_for(message)) {
        shared.apply_command_with_persistence(std::move(*command), state::Persistence::Saved);
    } else {
        log::debug(LOG_TARGET, "ignored unmapped OSC address", {{"address", message.address}});
    }
    // Each message is published once, including every message inside a bundle.
    shared.publish_osc(metrics);
}

// Adds 1 to the eventfd's counter, which makes it readable; the write is retried only when a
// signal interrupted it.
void signal_eventfd(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Waits until the socket has a datagram (true) or the stop descriptor is readable (false).
bool wait_for_datagram(int socket_fd, int stop_fd) {
    // Both descriptors are watched together with no timeout, so the thread sleeps until a datagram
    // arrives or a stop is requested.
    pollfd fds[2] = {{socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // the receive reports what is wrong
        }
        // The stop descriptor is checked first, so a stop wins even while a datagram is waiting.
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

}  // namespace

// Any other value is returned as it is; its form is only checked when the socket is bound.
std::string configured_bind() {
    const char* value = std::getenv("ZINTH_OSC_BIND");
    if (value == nullptr || !unicode::is_valid_utf8(value)) return std::string(DEFAULT_BIND);
    return value;
}

// What the handle and its thread share: the outcome of the bind.
struct OscInput::Binding {
    // The mutex guards settled and port; changed is notified after each report.
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the first report and never cleared, so later reports only change port.
    bool settled = false;
    std::optional<std::uint16_t> port;

    // On the normal path report runs twice: from listen once the bind is settled, and with none
    // after listen returns, so port() gives the bound port while the thread runs and none once it
    // has ended.
    void report(std::optional<std::uint16_t> bound) {
        {
            std::lock_guard lock(mutex);
            settled = true;
            port = bound;
        }
        changed.notify_all();
    }
};

Result<OscInput> OscInput::spawn(state::SharedState shared, std::string bind) {
    // Created before the thread so that the thread's stop callback and the handle share it; stop()
    // closes it only after the join.
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) return fail(os_error_text(errno));
    // Shared so that the Binding lives as long as whichever of the handle and the thread ends
    // last.
    auto binding = std::make_shared<Binding>();
    auto thread = spawn_named("zinth-osc-input", [shared = std::move(shared), bind = std::move(bind), stop_fd,
                                                  binding](std::stop_token stop) {
        // poll() wakes only for a descriptor, so a stop request makes the one it watches readable.
        std::stop_callback wake(stop, [stop_fd] { signal_eventfd(stop_fd); });
        // The report after listen returns also covers a listen that returned without reporting.
        listen(shared, bind, stop_fd, [&](std::optional<std::uint16_t> port) { binding->report(port); });
        binding->report(std::nullopt);
    });
    // No handle will own the eventfd when the thread cannot be made, so it is closed here.
    if (!thread) {
        ::close(stop_fd);
        return fail(std::move(thread.error()));
    }
    return OscInput(stop_fd, std::move(binding), std::move(*thread));
}

OscInput::OscInput(int stop_fd, std::shared_ptr<Binding> binding, std::jthread thread)
    : stop_fd_(stop_fd), binding_(std::move(binding)), thread_(std::move(thread)) {}

// The source keeps stop_fd -1 and an empty binding, so its destructor's stop() does nothing and
// its port() returns none at once.
OscInput::OscInput(OscInput&& other) noexcept
    : stop_fd_(std::exchange(other.stop_fd_, -1)),
      binding_(std::move(other.binding_)),
      thread_(std::move(other.thread_)) {}

OscInput::~OscInput() { stop(); }

std::optional<std::uint16_t> OscInput::port() const {
    if (!binding_) return std::nullopt;
    std::unique_lock lock(binding_->mutex);
    // The predicate covers a report made before the wait began as well as spurious wake-ups.
    binding_->changed.wait(lock, [&] { return binding_->settled; });
    return binding_->port;
}

// request_stop runs the thread's stop callback, which signals the eventfd so the poll returns;
// joining before the close keeps the descriptor open while the thread may still poll it, and the
// -1 afterwards makes a second call do nothing.
void OscInput::stop() {
    if (stop_fd_ < 0) return;
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(stop_fd_);
    stop_fd_ = -1;
}

void listen(const state::SharedState& shared, const std::string& bind, int stop_fd, const BindReport& bound) {
    auto socket = bind_udp(bind);
    if (!socket) {
        // The failure is logged and published as unavailable before the report, so a caller woken
        // by port() finds the state already settled.
        log::warn(LOG_TARGET, "could not open OSC input", {{"error", socket.error().what()}, {"bind", bind}});
        protocol::OscMetrics unavailable;
        unavailable.available = false;
        unavailable.bind = bind;
        shared.publish_osc(unavailable);
        if (bound) bound(std::nullopt);
        return;
    }
    log::info(LOG_TARGET, "OSC input listening", {{"bind", bind}});
    protocol::OscMetrics metrics;
    metrics.available = true;
    metrics.bind = bind;
    shared.publish_osc(metrics);
    // The port is reported only after the metrics are published as available.
    if (bound) bound(local_port(socket->fd()));

    // One buffer is reused for every datagram; recvfrom fills at most RECEIVE_BUFFER_SIZE bytes of
    // it.
    std::array<char, RECEIVE_BUFFER_SIZE> buffer{};
    // The loop ends only when wait_for_datagram sees the stop descriptor readable.
    while (wait_for_datagram(socket->fd(), stop_fd)) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t n = ::recvfrom(socket->fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &peer_length);
        // A receive error is logged and the loop goes on waiting.
        if (n < 0) {
            log::warn(LOG_TARGET, "OSC receive error", {{"error", os_error_text(errno)}});
            continue;
        }
        // decode sees exactly the n bytes received.
        auto packet = decode(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
        if (!packet) {
            log::debug(LOG_TARGET, "ignored invalid OSC packet",
                       {{"error", packet.error().what()}, {"peer", peer_text(peer)}});
            continue;
        }
        // metrics lives across datagrams, so received counts every message since the socket was
        // bound.
        apply_packet(shared, *packet, metrics);
    }
}

// Bundle elements are applied in order and depth first, each message exactly as a lone one; decode
// has already bounded the depth.
void apply_packet(const state::SharedState& shared, const Packet& packet, protocol::OscMetrics& metrics) {
    if (const auto* message = std::get_if<Message>(&packet.content)) {
        apply_message(shared, *message, metrics);
        return;
    }
    // Time tags are ignored: everything takes effect on arrival.
    for (const Packet& element : std::get<Bundle>(packet.content).elements) apply_packet(shared, element, metrics);
}

}  // namespace zinth::engine::osc
