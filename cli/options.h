// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace karvex::cli {

// A command line that cannot run; the message says in one line what is wrong with it.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Command
{
    Inputs,
    Outputs,
    Set,
    On,
    Off,
    Counter,
    ClearCounter,
    ClearError,
    Watch,
    Wait
};

// One device as the command line names it: the address as given, and the port in use.
struct Endpoint
{
    QString address;
    quint16 port = 0;

    QString name() const { return address + u':' + QString::number(port); }
};

struct WatchOptions
{
    static constexpr int kIntervalMs = 500;
    // `wait` polls as fast as the device is polled at all.
    static constexpr int kWaitIntervalMs = 150;
    int intervalMs = kIntervalMs;
    bool outputs = false;
    bool counters = false;
    // Counter n counts input n's rising edges: a counter that advances more tells missed pulses.
    bool countsInputEdges = false;
    int count = 0;      // polls before the watch ends; 0 for no end
    int durationMs = 0; // 0 for no end
    bool csv = false;   // the recording format
};

// What `wait` waits for: an input or output on or off, or a counter at a value or above.
struct WaitOptions
{
    enum class Kind
    {
        Input,
        Output,
        Counter
    };
    Kind kind = Kind::Input;
    unsigned channel = 0;
    bool on = true;           // input, output
    std::int64_t atLeast = 0; // counter
};

inline constexpr quint16 kTcpPort = 80;
inline constexpr quint16 kUdpPort = 42279;
inline constexpr quint16 kLocalUdpPort = 42279;

struct Options
{
    bool help = false;
    bool version = false;
    Command command = Command::Inputs;
    std::vector<Endpoint> hosts;
    bool udp = false;
    // The local UDP port of every device; 0 lets the system pick one for each.
    quint16 localPort = kLocalUdpPort;
    int timeoutMs = 2000;
    bool json = false;
    bool verbose = false;
    bool hasPasswordFile = false;
    QString passwordFile;  // "-" for standard input
    std::int32_t mask = 0; // set
    unsigned channel = 0;  // on, off, counter, clear-counter
    WatchOptions watch;
    WaitOptions wait;
};

// Whether the arguments ask for JSON, read before anything else is.
bool wantsJson(const QStringList &arguments);

// The arguments after the program's name; throws UsageError. --help and --version end the
// reading where they stand.
Options parseOptions(const QStringList &arguments);

QString helpText();
QString versionText();
// The hint that follows every usage error.
QString usageHint();

} // namespace karvex::cli
