// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "modbusserver.h"

#include "bridgeddevice.h"
#include "guard.h"
#include "log.h"
#include "modbusmap.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace karvex::bridge {

namespace {

// Serves Modbus TCP to several clients from the event loop, on behalf of the devices added to it.
// Notifiers lead to accept and readClient; handleFrames cuts requests out of a client's buffer and
// handleFrame answers a read at once from the model. A write becomes a device command, and its
// client is held until commandDone or the device's removal leads to answerWrite, which replies and
// takes up the buffered requests. One libmodbus context and mapping serve all replies in turn.
// closeClient sets fd to -1 and frees the client later, so callers test fd before going on.
constexpr std::size_t kMaxBuffered = 4 * MODBUS_TCP_MAX_ADU_LENGTH;
// After the process runs out of descriptors, accepting waits this long rather than spin.
constexpr int kAcceptPauseMs = 1000;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int listenOn(const QString &address, quint16 &port)
{
    // The last colon, since an IPv6 address has colons of its own: [::1]:502 gives the host ::1
    // and the service 502.
    const qsizetype colon = address.lastIndexOf(u':');
    QString host = address.left(colon);
    if (host.startsWith(u'['))
        host = host.mid(1, host.size() - 2);
    const QByteArray service = address.mid(colon + 1).toLatin1();
    addrinfo hints{};
    // Numeric forms alone are taken, so no name lookup can block the loop.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toLatin1().constData(), service.constData(), &hints, &found) != 0 ||
        !found)
        throw std::runtime_error("modbus: cannot read the address " + address.toStdString());
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    // Kept at once, because freeaddrinfo and close may change errno before the message is made.
    const int error = errno;
    ::freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("modbus: cannot listen on " + address.toStdString() + ": " +
                                 errnoText(error).toStdString());
    }
    // Asked back from the socket: for port 0 the system picks one, and ports() reports the one
    // picked.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    return fd;
}

} // namespace

// One address served. It owns its descriptor but not the models in units, which removeDevice takes
// out again.
struct ModbusServer::Listener
{
    QString address;
    quint16 port = 0;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer pause;
    std::map<std::uint8_t, const DeviceModel *> units;

    ~Listener()
    {
        // The notifier goes before the descriptor is closed, so that it does not watch a number
        // the system may hand out again.
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

// One connection, kept in m_clients under its own address. The slots connected in accept hold a
// reference to it, so it must stay in place until it is erased.
struct ModbusServer::Client
{
    // A write sent to a device and not yet answered. The frame is kept because libmodbus builds
    // the reply from the request.
    struct Waiting
    {
        std::uint64_t id = 0;
        const DeviceModel *model = nullptr;
        std::vector<std::uint8_t> frame;
    };

    Listener *listener = nullptr;
    // Becomes -1 in closeClient, while the object itself lives on until a later pass.
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer idle;
    // Since the last whole request: the idle timer checks it when it fires rather than being
    // started anew for every request.
    QElapsedTimer active;
    std::vector<std::uint8_t> buffer;
    std::optional<Waiting> waiting;
};

ModbusServer::ModbusServer(ModbusConfig config, QObject *parent)
    : QObject(parent), m_config(std::move(config))
{
    // The context only carries the framing and the socket each reply goes to.
    m_context = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    // The tables are as large as the register map, so an address and count that passed readAsk
    // index them directly. There are no holding registers.
    m_mapping =
        modbus_mapping_new(modbus::kCoils, modbus::kDiscreteInputs, 0, modbus::kInputRegisters);
    if (!m_context || !m_mapping)
        throw std::runtime_error("modbus: out of memory");
    for (const QString &address : m_config.listen) {
        auto listener = std::make_unique<Listener>();
        listener->address = address;
        listener->fd = listenOn(address, listener->port);
        listener->notifier = std::make_unique<QSocketNotifier>(listener->fd, QSocketNotifier::Read);
        // The slots keep this reference. It stays good when the unique_ptr moves into m_listeners,
        // since the listener itself does not move.
        Listener &that = *listener;
        connect(listener->notifier.get(), &QSocketNotifier::activated, this,
                [this, &that] { accept(that); });
        listener->pause.setSingleShot(true);
        connect(&listener->pause, &QTimer::timeout, this,
                [&that] { that.notifier->setEnabled(true); });
        logLine(QStringLiteral("modbus: serving on %1").arg(address));
        m_listeners.push_back(std::move(listener));
    }
}

ModbusServer::~ModbusServer()
{
    // The models are told first, so that none of them calls back into a server being taken down.
    for (const auto &[model, device] : m_devices)
        device.model->removeListener(this);
    for (const auto &[key, client] : m_clients) {
        client->notifier.reset();
        ::close(client->fd);
    }
    // Clients go before listeners because each holds a plain pointer to its listener.
    m_clients.clear();
    m_listeners.clear();
    modbus_mapping_free(m_mapping);
    modbus_free(m_context);
}

std::vector<quint16> ModbusServer::ports() const
{
    std::vector<quint16> ports;
    for (const auto &listener : m_listeners)
        ports.push_back(listener->port);
    return ports;
}

void ModbusServer::addDevice(ServedDevice device)
{
    // Unit 0 means that the device is not served over Modbus.
    if (device.config->modbusUnit == 0)
        return;
    for (const auto &listener : m_listeners) {
        // A device of no listener of ours (the configuration checks that none is) is not served.
        if (listener->address != device.config->modbusListen &&
            !(device.config->modbusListen.isEmpty() && listener == m_listeners.front()))
            continue;
        // An empty modbusListen picks the first listener. The unit entry and the m_devices entry
        // are made together, and handleFrame relies on finding both.
        listener->units[std::uint8_t(device.config->modbusUnit)] = device.model;
        device.model->addListener(this);
        m_devices[device.model] = std::move(device);
        return;
    }
}

void ModbusServer::deviceAdded(BridgedDevice &device)
{
    addDevice(servedDevice(device));
}

void ModbusServer::deviceRemoved(BridgedDevice &device)
{
    removeDevice(device.model());
}

void ModbusServer::removeDevice(const DeviceModel &model)
{
    const auto found = m_devices.find(&model);
    if (found == m_devices.end())
        return;
    found->second.model->removeListener(this);
    // The device leaves both maps before any client is answered: answerWrite goes on to buffered
    // requests, and these must find the unit gone and get PathUnavailable.
    for (const auto &listener : m_listeners)
        std::erase_if(listener->units, [&](const auto &unit) { return unit.second == &model; });
    m_devices.erase(found);
    // Collected before the first answer, as answerWrite can run further requests that close a
    // client or set a new wait.
    std::vector<Client *> waiting;
    for (const auto &[key, client] : m_clients) {
        if (client->waiting && client->waiting->model == &model)
            waiting.push_back(key);
    }
    for (Client *client : waiting) {
        CommandResult gone;
        gone.id = client->waiting->id;
        // No result can reach these clients once the listener is removed, so one is made up here;
        // resultException turns Offline into TargetFailed.
        gone.outcome = CommandResult::Outcome::Offline;
        answerWrite(*client, gone);
    }
}

void ModbusServer::accept(Listener &listener)
{
    runGuarded(
        [](const QString &error) { logLine(QStringLiteral("modbus: %1").arg(error)); },
        [&] {
            // A bounded number a pass, so that a flood of connects does not hold the loop.
            for (int i = 0; i < 64; ++i) {
                const int fd =
                    ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    const int error = errno;
                    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                        m_acceptFailed.note(
                            QStringLiteral("modbus: cannot accept on %1: %2; pausing")
                                .arg(listener.address, errnoText(error)));
                        // The connection not taken keeps the socket readable, and the notifier
                        // would fire again at once. The pause timer turns it back on.
                        listener.notifier->setEnabled(false);
                        listener.pause.start(kAcceptPauseMs);
                    }
                    // An empty queue ends the pass here too, with nothing noted.
                    return;
                }
                // Taken and then closed, since a connection left in the queue would keep the
                // notifier firing. Clients closed but not yet erased still count.
                if (m_clients.size() >= std::size_t(m_config.maxClients)) {
                    ::close(fd);
                    m_refused.note(QStringLiteral("modbus: %1 clients already: one more refused")
                                       .arg(m_clients.size()));
                    continue;
                }
                // Replies are small; without this the system could hold one back to join it with
                // later data.
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                auto client = std::make_unique<Client>();
                Client &that = *client;
                that.listener = &listener;
                that.fd = fd;
                that.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
                connect(that.notifier.get(), &QSocketNotifier::activated, this,
                        [this, &that] { readClient(that); });
                that.idle.setSingleShot(true);
                connect(&that.idle, &QTimer::timeout, this, [this, &that] { checkIdle(that); });
                that.active.start();
                that.idle.start(m_config.idleTimeoutS * 1000);
                // Keyed by its own address, so that a deferred call can look its pointer up before
                // using it.
                m_clients.emplace(&that, std::move(client));
            }
        });
}

void ModbusServer::checkIdle(Client &client)
{
    const qint64 idleMs = qint64(m_config.idleTimeoutS) * 1000;
    // With a timeout of 60 s and a last request 45 s after the start, the timer fires at 60 s,
    // finds 15 s elapsed and is set for the 45 s left.
    const qint64 left = idleMs - client.active.elapsed();
    // A client waiting for its write's read-back is not idle.
    if (client.waiting || left > 0) {
        client.idle.start(int(client.waiting ? idleMs : left));
        return;
    }
    m_idle.note(
        QStringLiteral("modbus: a client silent for %1 s closed").arg(m_config.idleTimeoutS));
    closeClient(client);
}

void ModbusServer::readClient(Client &client)
{
    runGuarded([](const QString &error) { logLine(QStringLiteral("modbus: %1").arg(error)); },
               [&] {
                   std::uint8_t chunk[MODBUS_TCP_MAX_ADU_LENGTH];
                   // Caps what one client can make the server hold at four frames; bytes beyond
                   // that stay in the socket.
                   const std::size_t room = kMaxBuffered - client.buffer.size();
                   const ssize_t got = ::recv(client.fd, chunk, std::min(room, sizeof chunk), 0);
                   // Nothing to read at this moment, which says nothing about the connection; the
                   // notifier fires again when there is.
                   if (got < 0 && (errno == EAGAIN || errno == EINTR))
                       return;
                   // 0 means that the peer has ended its side; what remains below 0 is a real
                   // error.
                   if (got <= 0) {
                       closeClient(client);
                       return;
                   }
                   client.buffer.insert(client.buffer.end(), chunk, chunk + got);
                   handleFrames(client);
               });
}

void ModbusServer::handleFrames(Client &client)
{
    // One request at a time a client: a write waits for its read-back before the next is read.
    while (!client.waiting && client.fd >= 0) {
        const int length = modbus::frameLength(client.buffer);
        if (length < 0) {
            m_badFrames.note(
                QStringLiteral("modbus: a client sent bytes that are no Modbus TCP frame; "
                               "it is closed"));
            closeClient(client);
            return;
        }
        if (length == 0) {
            if (client.buffer.size() >= kMaxBuffered)
                closeClient(client);
            return;
        }
        // Taken out of the buffer before it is handled: handleFrame can come back into this
        // function through answerWrite, which must then find the next frame at the front.
        std::vector<std::uint8_t> frame(client.buffer.begin(), client.buffer.begin() + length);
        client.buffer.erase(client.buffer.begin(), client.buffer.begin() + length);
        // The idle time counts from the last whole request.
        client.active.restart();
        handleFrame(client, std::move(frame));
    }
}

void ModbusServer::handleFrame(Client &client, std::vector<std::uint8_t> frame)
{
    // Decoded before the unit is looked up, so a malformed request gets its own exception even for
    // a unit that does not exist.
    const auto asked = modbus::readAsk(frame);
    if (const auto *code = std::get_if<modbus::Exception>(&asked)) {
        m_badFrames.note(
            QStringLiteral("modbus: a request answered with exception %1 (function %2)")
                .arg(int(*code))
                .arg(int(frame[7])));
        replyException(client, frame, *code);
        return;
    }
    const modbus::Ask &ask = std::get<modbus::Ask>(asked);
    const auto unit = client.listener->units.find(ask.unit);
    if (unit == client.listener->units.end()) {
        replyException(client, frame, modbus::PathUnavailable);
        return;
    }
    const ServedDevice &device = m_devices.at(unit->second);
    if (ask.function != modbus::WriteSingleCoil && ask.function != modbus::WriteMultipleCoils) {
        const auto values = modbus::readValues(ask, *device.model, *device.config,
                                               QDateTime::currentMSecsSinceEpoch() * 1000);
        if (const auto *code = std::get_if<modbus::Exception>(&values)) {
            replyException(client, frame, *code);
        } else if (const auto *bits = std::get_if<std::vector<std::uint8_t>>(&values)) {
            // The mapping is scratch space: the entries asked for are filled just before the
            // reply, and libmodbus reads back the same range. What earlier requests left elsewhere
            // in it is not sent.
            std::uint8_t *table =
                ask.function == modbus::ReadCoils ? m_mapping->tab_bits : m_mapping->tab_input_bits;
            std::copy(bits->begin(), bits->end(), table + ask.address);
            replyValues(client, frame);
        } else {
            const auto &registers = std::get<std::vector<std::uint16_t>>(values);
            std::copy(registers.begin(), registers.end(),
                      m_mapping->tab_input_registers + ask.address);
            replyValues(client, frame);
        }
        return;
    }

    const auto request =
        modbus::writeRequest(ask, *device.model, *device.config, m_config.writable);
    if (const auto *code = std::get_if<modbus::Exception>(&request)) {
        replyException(client, frame, *code);
        return;
    }
    // The command may finish inside the call, before its id is known here. Until the flag is
    // cleared, commandDone puts results in m_early rather than look for a waiting client.
    m_sending = true;
    m_early.clear();
    const std::optional<std::uint64_t> id = device.command(std::get<Request>(request));
    m_sending = false;
    // Without an id there is no result to wait for, so the client is answered now.
    if (!id) {
        replyException(client, frame, modbus::TargetFailed);
        return;
    }
    // Set before the early results are searched, because answerWrite takes the frame from here.
    client.waiting = Client::Waiting{*id, device.model, std::move(frame)};
    // Later requests stay in the socket until answerWrite turns the notifier on again.
    client.notifier->setEnabled(false);
    // Moved out of m_early first: answerWrite can lead to another write, which clears and refills
    // that list while this loop still holds a result.
    for (const CommandResult &result : std::exchange(m_early, {})) {
        if (result.id == *id) {
            answerWrite(client, result);
            return;
        }
    }
}

void ModbusServer::commandDone(const DeviceModel &model, const CommandResult &result)
{
    if (m_sending) {
        m_early.push_back(result);
        return;
    }
    // Matched by model as well as id; a result that no client waits for is dropped.
    for (const auto &[key, client] : m_clients) {
        if (client->waiting && client->waiting->model == &model &&
            client->waiting->id == result.id) {
            // Answered on a later pass: the model is in the middle of telling its listeners.
            Client *that = key;
            QTimer::singleShot(0, this, [this, that, result] {
                // Before this runs the client may have been closed and erased, or answered by
                // removeDevice. The pointer is looked up before it is followed, and the same write
                // must still be waiting.
                if (m_clients.contains(that) && that->waiting && that->waiting->id == result.id)
                    answerWrite(*that, result);
            });
            return;
        }
    }
}

// Needs client.waiting to be set. The wait ends here whatever the outcome, and the client is read
// from again unless the reply failed.
void ModbusServer::answerWrite(Client &client, const CommandResult &result)
{
    // Moved out before the reset below destroys the wait that holds it.
    const std::vector<std::uint8_t> frame = std::move(client.waiting->frame);
    client.waiting.reset();
    if (const auto code = modbus::resultException(result.outcome))
        replyException(client, frame, *code);
    else
        replyValues(client, frame);
    // A reply that could not be sent has closed the client, and its notifier must stay off.
    if (client.fd < 0)
        return;
    client.notifier->setEnabled(true);
    // The time spent on the device does not count as the client's silence.
    client.active.restart();
    // Requests that arrived along with the write are already in the buffer, and the notifier would
    // not fire for them.
    handleFrames(client);
}

bool ModbusServer::replyValues(Client &client, const std::vector<std::uint8_t> &frame)
{
    // libmodbus reads the request in place: give it the longest frame's room, zeroed past the end.
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    std::copy(frame.begin(), frame.end(), request);
    modbus_set_socket(m_context, client.fd);
    // For a read, libmodbus takes the values from the mapping. For a write it stores the coils
    // there and confirms the request; later reads are not affected, as handleFrame fills their
    // entries anew.
    const int sent = modbus_reply(m_context, request, int(frame.size()), m_mapping);
    // The context is shared by all clients, so no client's socket is left in it after a reply.
    modbus_set_socket(m_context, -1);
    if (sent < 0) {
        closeClient(client);
        return false;
    }
    return true;
}

void ModbusServer::replyException(Client &client, const std::vector<std::uint8_t> &frame,
                                  std::uint8_t code)
{
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    // The frame fits: frameLength allows a length of 254 at most, and 6 + 254 = 260 is the size of
    // the array.
    std::copy(frame.begin(), frame.end(), request);
    modbus_set_socket(m_context, client.fd);
    const int sent = modbus_reply_exception(m_context, request, code);
    modbus_set_socket(m_context, -1);
    if (sent < 0)
        closeClient(client);
}

void ModbusServer::closeClient(Client &client)
{
    // A second call for the same client does nothing, so its descriptor is not closed twice and
    // one erase is queued.
    if (client.fd < 0)
        return;
    // Turned off while the descriptor is still open, for the number may soon belong to another
    // connection.
    client.notifier->setEnabled(false);
    ::close(client.fd);
    client.fd = -1;
    client.idle.stop();
    // With the wait gone, neither commandDone nor removeDevice picks this client any more.
    client.waiting.reset();
    // Freed on a later pass: this may run inside the client's own notifier or timer.
    Client *that = &client;
    // Until then callers further up the stack can still read fd and see that the client is closed.
    // With the server as context, the call is dropped if the server goes first.
    QTimer::singleShot(0, this, [this, that] { m_clients.erase(that); });
}

} // namespace karvex::bridge
