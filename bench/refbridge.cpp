// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-refbridge: the least a bridge of a site can do, for karvex-bench-bridgesite to
// hold karvexd against. One epoll loop, no Qt: every device polled over TCP every --interval ms
// (its inputs and outputs, karvexd's requests), the polls on a grid of --slot ms slots as
// karvexd's are; each change published at QoS 1, retained, with libmosquitto driven from the same
// loop (mosquitto_socket, loop_read / loop_write / loop_misc) and karvexd's window of 200: a
// changed channel's topic, then the device's state JSON with the time its reply was read.
//   --site ADDR:FIRSTPORT:COUNT   COUNT devices on ADDR, ports FIRSTPORT on (repeatable)
//   --broker PORT                 the broker on 127.0.0.1
//   --cork 1                      the broker's messages of one pass of the loop in one segment,
//                                 as karvexd sends them
// Says "dN: online" on stderr at each device's first reply.
#include "channels.h"
#include "replyreader.h"
#include "requests.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Polls many devices over non-blocking TCP and republishes their changed channels to an MQTT
// broker, all from one thread around one epoll set. The timer decides which devices are due; poll
// opens a closed one or sends both read requests, and onDevice later frames the reply, compares
// its masks with the last known ones and publishes what differs through libmosquitto. The same
// loop writes those messages out, asking for EPOLLOUT only while the library has bytes waiting. A
// lost device is retried, a lost broker ends the process, and a signal ends the loop through
// m_stop.
[[noreturn]] void fatal(const std::string &message)
{
    std::fprintf(stderr, "karvex-bench-refbridge: %s\n", message.c_str());
    std::exit(1);
}

// The cap on QoS 1 messages sent but not yet acknowledged; libmosquitto queues further ones until
// acknowledgements make room.
constexpr int kWindow = 200;
// The least time from a drop to the next connect, so that a dead device does not cost an attempt
// at every poll.
constexpr std::int64_t kRetryNs = 5'000'000'000;

// For slots and deadlines: unlike the wall clock, this one does not jump when the system time is
// set.
std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so that the product is 64-bit even where time_t is
    // narrower.
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// karvexd's form of a reply's time: RFC 3339 in UTC to the microsecond.
std::string timeText()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Written from the terminator strftime left at text + n. The fraction is cut, not rounded:
    // 123456789 ns gives .123456.
    std::snprintf(text + n, sizeof text - n, ".%06ld+00:00", long(now.tv_nsec / 1000));
    return text;
}

// A polled device and what is known of it. With fd at -1 it is closed; an open fd with connected
// still false is a connect under way. A drop keeps the masks, so after a reconnect only channels
// that differ from the last known state are published.
struct Device
{
    std::string name;
    sockaddr_in address{};
    int fd = -1;
    bool connected = false;
    // Kept across drops, so the online line comes out once per device and not at each reconnect.
    bool online = false;
    std::int64_t retryAtNs = 0;
    karvex::ReplyFramer framer;
    // Empty until the first reply of its kind, which makes apply publish every channel of that
    // row.
    std::optional<std::int32_t> inputs, outputs;
    std::string stateTopic;
    // Row 0 is the inputs, row 1 the outputs, as in the row numbers onDevice passes to apply. main
    // fills them once, so no topic is put together while polling.
    std::string channelTopic[2][karvex::kChannelCount];
};

// Holds the epoll set, the slot timer and the broker connection, all used from one thread and so
// without locks. A handler that blocked would delay the slots of every other device.
class RefBridge
{
public:
    RefBridge(std::vector<Device> devices, int brokerPort, int intervalMs, int slotMs)
        : m_devices(std::move(devices)), m_intervalNs(std::int64_t(intervalMs) * 1'000'000),
          m_slotNs(std::int64_t(slotMs) * 1'000'000)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        // The timer only wakes the loop once per slot; which slots are due is worked out from the
        // clock in onTimer.
        const itimerspec grid{{0, long(m_slotNs)}, {0, long(m_slotNs)}};
        ::timerfd_settime(m_timer, 0, &grid, nullptr);
        watch(m_timer, EPOLLIN, kTimerTag);
        m_readInputs = karvex::readAllInputs("").wire;
        m_readOutputs = karvex::readAllOutputs("").wire;

        mosquitto_lib_init();
        m_mosq = mosquitto_new("karvex-refbridge", true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(m_mosq, kWindow);
        if (mosquitto_connect(m_mosq, "127.0.0.1", brokerPort, 60) != MOSQ_ERR_SUCCESS)
            fatal("cannot connect to the broker");
        // EPOLLIN alone agrees with m_wantWrite starting false; syncBrokerWrite relies on the two
        // matching.
        watch(mosquitto_socket(m_mosq), EPOLLIN, kBrokerTag);
        // Taken last, so that the time spent connecting to the broker does not count as slots
        // already missed.
        m_originNs = monotonicNs();
    }

    void run()
    {
        epoll_event events[256];
        std::int64_t lastMiscNs = monotonicNs();
        while (!m_stop) {
            // A signal makes this return -1: the loop over the events is skipped and the while
            // condition then sees m_stop. The timeout of a second lets the housekeeping below run
            // even without events.
            const int n = ::epoll_wait(m_epoll, events, 256, 1000);
            // Corked after the wait and released before the next, so no message is held back while
            // the loop sleeps.
            setCork(true);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == kTimerTag)
                    onTimer();
                else if (tag == kBrokerTag)
                    onBroker(events[i].events);
                else
                    onDevice(std::size_t(tag), events[i].events);
            }
            const std::int64_t now = monotonicNs();
            if (now - lastMiscNs >= 1'000'000'000) {
                lastMiscNs = now;
                // libmosquitto's own timekeeping, such as the keepalive pings, happens only in
                // this call when the loop is driven from outside.
                if (mosquitto_loop_misc(m_mosq) != MOSQ_ERR_SUCCESS)
                    fatal("lost the broker");
            }
            setCork(false);
            // Comes after all the publishing of the pass, so that bytes the socket did not take
            // are noticed before the next wait.
            syncBrokerWrite();
        }
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_write(m_mosq, 1);
    }

    // The signal handler does nothing but set this; volatile sig_atomic_t is a type a handler may
    // write to.
    static inline volatile sig_atomic_t m_stop = 0;
    static inline bool s_cork = false;

    void setCork(bool on)
    {
        if (!s_cork)
            return;
        const int value = on ? 1 : 0;
        ::setsockopt(mosquitto_socket(m_mosq), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

private:
    // Device events carry the device's index as their tag, so the two highest 64-bit values are
    // free for the timer and the broker.
    static constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};
    static constexpr std::uint64_t kBrokerTag = kTimerTag - 1;

    void watch(int fd, std::uint32_t events, std::uint64_t tag, int op = EPOLL_CTL_ADD)
    {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        if (::epoll_ctl(m_epoll, op, fd, &event) != 0)
            fatal(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    // Each device on its own slot of the interval, spread evenly; every slot's devices in one go.
    void onTimer()
    {
        std::uint64_t expirations = 0;
        // The read clears the expiry, without which the level-triggered timer would wake the loop
        // again at once. The count itself is not used.
        if (::read(m_timer, &expirations, sizeof expirations) != sizeof expirations)
            return;
        const std::int64_t now = monotonicNs();
        const std::int64_t slots = m_intervalNs / m_slotNs;
        const std::int64_t slot = (now - m_originNs) / m_slotNs;
        // Walks every slot since the last one handled, so a late wakeup skips no device. With 500
        // ms and 25 ms there are 20 slots: slot 23 has phase 3 and polls devices 3, 23, 43 and so
        // on.
        for (std::int64_t s = m_lastSlot + 1; s <= slot; ++s) {
            const std::size_t phase = std::size_t(s % slots);
            for (std::size_t k = phase; k < m_devices.size(); k += std::size_t(slots))
                poll(k, now);
        }
        m_lastSlot = slot;
    }

    // Does one step per slot: opens a closed device whose retry time has come, leaves one still
    // connecting alone, or sends both requests together. It does not wait for the previous reply.
    void poll(std::size_t k, std::int64_t now)
    {
        Device &device = m_devices[k];
        if (device.fd < 0) {
            if (now >= device.retryAtNs)
                open(k);
            return;
        }
        if (!device.connected)
            return;
        const std::string both = m_readInputs + m_readOutputs;
        // A full send buffer gives EAGAIN and costs only this poll, not the connection.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        if (::send(device.fd, both.data(), both.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
            drop(k, now);
    }

    void open(std::size_t k)
    {
        Device &device = m_devices[k];
        device.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (device.fd < 0)
            fatal(std::string("socket: ") + std::strerror(errno));
        const int on = 1;
        ::setsockopt(device.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int rc = ::connect(device.fd, reinterpret_cast<const sockaddr *>(&device.address),
                                 sizeof device.address);
        // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is then read in
        // onDevice.
        if (rc != 0 && errno != EINPROGRESS) {
            drop(k, monotonicNs());
            return;
        }
        device.connected = rc == 0;
        // A socket under connection becomes writable when the attempt ends, so EPOLLOUT is watched
        // until then.
        watch(device.fd, device.connected ? EPOLLIN : EPOLLIN | EPOLLOUT, k);
        // Part of a reply left from the old connection must not be joined to the first bytes of
        // the new one.
        device.framer.reset();
    }

    // Closing the descriptor also takes it out of the epoll set, so there is no EPOLL_CTL_DEL. The
    // next attempt falls on the device's first slot at or after now + kRetryNs.
    void drop(std::size_t k, std::int64_t now)
    {
        Device &device = m_devices[k];
        ::close(device.fd);
        device.fd = -1;
        device.connected = false;
        device.retryAtNs = now + kRetryNs;
    }

    void onDevice(std::size_t k, std::uint32_t events)
    {
        Device &device = m_devices[k];
        // The first event on a connecting socket tells how the attempt ended: SO_ERROR holds 0 on
        // success, else the reason for the failure.
        if (!device.connected) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(device.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                drop(k, monotonicNs());
                return;
            }
            device.connected = true;
            // EPOLLOUT is dropped here, since an idle connected socket is nearly always writable
            // and would keep the loop spinning. The first requests go out at the device's next
            // slot.
            watch(device.fd, EPOLLIN, k, EPOLL_CTL_MOD);
            return;
        }
        char buffer[4096];
        const ssize_t n = ::recv(device.fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed the connection. Anything beyond the 4096 bytes of one read is
        // reported again by the next wait.
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN)
                return;
            drop(k, monotonicNs());
            return;
        }
        const std::string text = device.framer.feed(std::string_view(buffer, std::size_t(n)));
        bool changed = false;
        for (const karvex::ReadReply &read : karvex::readReplies(text)) {
            const karvex::Reply &reply = read.reply;
            if (reply.kind == karvex::Reply::Kind::AllInputs)
                changed |= apply(device, device.inputs, reply.mask, 0);
            else if (reply.kind == karvex::Reply::Kind::AllOutputs)
                changed |= apply(device, device.outputs, reply.mask, 1);
        }
        if (!device.online) {
            device.online = true;
            std::fprintf(stderr, "%s: online\n", device.name.c_str());
        }
        // One state message for all the replies of this read, sent after the topics of the
        // channels that changed.
        if (changed)
            publishState(device);
    }

    // Publishes the channels that differ between the known mask and the new one, and returns
    // whether the mask changed. An empty known equals no mask, so the first reply publishes the
    // whole row, OFF channels too.
    bool apply(Device &device, std::optional<std::int32_t> &known, std::int32_t mask, int row)
    {
        if (known == mask)
            return false;
        for (std::size_t i = 0; i < karvex::kChannelCount; ++i) {
            const bool on = karvex::channelSet(mask, i);
            if (!known || karvex::channelSet(*known, i) != on)
                publish(device.channelTopic[row][i], on ? "ON" : "OFF");
        }
        // Only after the loop, which still compares with the old mask.
        known = mask;
        return true;
    }

    void publishState(const Device &device)
    {
        // A mask not yet read is left out. The time always closes the object, so the commas before
        // it are valid.
        std::string json = "{";
        if (device.inputs)
            json += "\"inputs\":\"" + karvex::mask_text(*device.inputs) + "\",";
        if (device.outputs)
            json += "\"outputs\":\"" + karvex::mask_text(*device.outputs) + "\",";
        json += "\"time\":\"" + timeText() + "\"}";
        publish(device.stateTopic, json);
    }

    void publish(const std::string &topic, const std::string &payload)
    {
        const int rc = mosquitto_publish(m_mosq, nullptr, topic.c_str(), int(payload.size()),
                                         payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS)
            fatal(std::string("publish: ") + mosquitto_strerror(rc));
    }

    void onBroker(std::uint32_t events)
    {
        // epoll reports errors and hang-ups unasked; they go to the read, whose failure ends the
        // program.
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
            if (mosquitto_loop_read(m_mosq, 1) != MOSQ_ERR_SUCCESS)
                fatal("lost the broker");
        }
        if (events & EPOLLOUT)
            mosquitto_loop_write(m_mosq, 1);
    }

    void syncBrokerWrite()
    {
        const bool want = mosquitto_want_write(m_mosq);
        // Compared with what is registered, so that epoll_ctl is called only when the wish to
        // write changes.
        if (want == m_wantWrite)
            return;
        m_wantWrite = want;
        watch(mosquitto_socket(m_mosq), want ? EPOLLIN | EPOLLOUT : EPOLLIN, kBrokerTag,
              EPOLL_CTL_MOD);
    }

    std::vector<Device> m_devices;
    std::int64_t m_intervalNs;
    std::int64_t m_slotNs;
    std::int64_t m_originNs = 0;
    // One before slot 0, so that the first timer pass includes slot 0.
    std::int64_t m_lastSlot = -1;
    int m_epoll = -1;
    int m_timer = -1;
    mosquitto *m_mosq = nullptr;
    bool m_wantWrite = false;
    std::string m_readInputs, m_readOutputs;
};

// Each device holds a descriptor, and the soft limit may be too low for a large site; a process
// may raise it up to the hard limit without privileges.
void raiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<Device> devices;
    int brokerPort = 1883, intervalMs = 500, slotMs = 25;
    std::string base = "karvex";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--broker") {
            brokerPort = std::atoi(value);
        } else if (name == "--interval") {
            intervalMs = std::max(50, std::atoi(value));
        } else if (name == "--slot") {
            slotMs = std::max(1, std::atoi(value));
        } else if (name == "--cork") {
            RefBridge::s_cork = std::atoi(value) != 0;
        } else if (name == "--base") {
            base = value;
        } else if (name == "--site") {
            char host[64];
            int first = 0, count = 0;
            if (std::sscanf(value, "%63[^:]:%d:%d", host, &first, &count) != 3 || count < 1)
                fatal("--site takes ADDR:FIRSTPORT:COUNT");
            for (int k = 0; k < count; ++k) {
                Device device;
                // Numbered on across all --site options: after a first site of 3 devices, the
                // second starts at d3.
                device.name = "d" + std::to_string(devices.size());
                device.address.sin_family = AF_INET;
                device.address.sin_port = htons(std::uint16_t(first + k));
                if (::inet_pton(AF_INET, host, &device.address.sin_addr) != 1)
                    fatal(std::string("not an address: ") + host);
                const std::string prefix = base + "/" + device.name + "/";
                device.stateTopic = prefix + "state";
                for (std::size_t c = 0; c < karvex::kChannelCount; ++c) {
                    device.channelTopic[0][c] = prefix + "input/" + std::to_string(c);
                    device.channelTopic[1][c] = prefix + "output/" + std::to_string(c);
                }
                devices.push_back(std::move(device));
            }
        } else {
            fatal("unknown option " + name);
        }
    }
    if (devices.empty())
        fatal("no --site");
    raiseFileLimit();
    struct sigaction action
    {};
    // Installed before the bridge connects, so a signal during the connect is kept in m_stop and
    // run ends without a pass.
    action.sa_handler = [](int) { RefBridge::m_stop = 1; };
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    RefBridge bridge(std::move(devices), brokerPort, intervalMs, slotMs);
    bridge.run();
    return 0;
}
