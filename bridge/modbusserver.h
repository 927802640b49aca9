// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "consumer.h"
#include "devicemodel.h"
#include "serveddevice.h"
#include "throttledlog.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;

namespace karvex::bridge {

// A Modbus TCP server on the event loop: each listening and client socket under a notifier, no
// thread. The bytes are framed here by the MBAP length, each whole frame checked against the
// register map, and libmodbus builds and sends the reply (modbus_reply from a scratch mapping,
// modbus_reply_exception). libmodbus's own modbus_receive is not used: with a frame cut in two it
// waits for the rest inside select(), which would stall every device's poll.
class ModbusServer : public QObject, public Consumer, private ModelListener
{
    Q_OBJECT

public:
    // Listens on every address of the configuration; throws std::runtime_error when one cannot
    // be had. An address with port 0 gets a free port (ports() tells which).
    explicit ModbusServer(ModbusConfig config, QObject *parent = nullptr);
    ~ModbusServer() override;

    // Served under its unit on its listener; a device without a unit is left alone.
    void addDevice(ServedDevice device);
    // Writes waiting on it are answered with an exception.
    void removeDevice(const DeviceModel &model);
    void deviceAdded(BridgedDevice &device) override;
    void deviceRemoved(BridgedDevice &device) override;
    std::vector<quint16> ports() const;
    std::size_t clientCount() const { return m_clients.size(); }

private:
    struct Listener;
    struct Client;
    void accept(Listener &listener);
    void readClient(Client &client);
    void checkIdle(Client &client);
    void handleFrames(Client &client);
    void handleFrame(Client &client, std::vector<std::uint8_t> frame);
    void answerWrite(Client &client, const CommandResult &result);
    bool replyValues(Client &client, const std::vector<std::uint8_t> &frame);
    void replyException(Client &client, const std::vector<std::uint8_t> &frame, std::uint8_t code);
    void closeClient(Client &client);
    void commandDone(const DeviceModel &model, const CommandResult &result) override;

    ModbusConfig m_config;
    _modbus *m_context = nullptr;
    _modbus_mapping_t *m_mapping = nullptr;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::map<const DeviceModel *, ServedDevice> m_devices;
    std::map<Client *, std::unique_ptr<Client>> m_clients;
    // Results told while a command is being sent, before its id is known.
    bool m_sending = false;
    std::vector<CommandResult> m_early;
    ThrottledLog m_badFrames{QStringLiteral("bad frames")};
    ThrottledLog m_idle{QStringLiteral("idle clients closed")};
    ThrottledLog m_refused{QStringLiteral("clients refused")};
    ThrottledLog m_acceptFailed{QStringLiteral("accept failures")};
};

} // namespace karvex::bridge
