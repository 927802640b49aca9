// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "options.h"

#include "devicelink.h"
#include "devicesession.h"
#include "error.h"
#include "numbers.h"

#include <QHash>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace karvex::cli {

namespace {

// One day in milliseconds, 86,400,000: the ceiling for --timeout, --interval and --duration. It
// fits in an int, so a value checked against it can be stored in one without overflow.
constexpr int kMaxMs = 24 * 60 * 60 * 1000;

// Ends the reading by throwing UsageError. Since it is marked noreturn, callers go straight on
// after a failed check: numberIn, for one, dereferences its optional right after the test that
// calls this.
[[noreturn]] void usage(const QString &message)
{
    throw UsageError(message.toStdString());
}

QString quoted(const QString &text)
{
    return u'\'' + text + u'\'';
}

std::optional<std::int32_t> decimal(const QString &text)
{
    // A character outside Latin-1 is lost in this conversion. Comparing the round trip with the
    // text refuses such input before parseInt32 could see altered bytes.
    const QByteArray bytes = text.toLatin1();
    if (QString::fromLatin1(bytes) != text)
        return std::nullopt;
    return parseInt32(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A whole number from `low` to `high` for `what`; the message names the option and the range.
int numberIn(const QString &text, int low, int high, const QString &what)
{
    const auto value = decimal(text);
    if (!value || *value < low || *value > high)
        usage(QStringLiteral("%1 needs a whole number from %2 to %3, not %4")
                  .arg(what)
                  .arg(low)
                  .arg(high)
                  .arg(quoted(text)));
    return *value;
}

// A port number from `low`, or a service name of the protocol, as the window's port entry takes.
quint16 portNumber(const QString &text, int low, const QString &what, bool udp)
{
    // Tests for the ASCII digits by hand, as QChar::isDigit would also accept the digits of other
    // scripts.
    const bool digits = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar ch) {
        return ch >= u'0' && ch <= u'9';
    });
    // Digits alone or a leading sign mean a number was intended, so 70000 and -1 get the range
    // message from numberIn. Everything else, such as http, is looked up as a service name.
    if (digits || text.startsWith(u'-') || text.startsWith(u'+'))
        return static_cast<quint16>(numberIn(text, low, 65535, what));
    const char *protocol = udp ? "udp" : "tcp";
    // The lookup's Error becomes a UsageError that names the option, so a bad service name ends
    // the reading in the same way as a bad number.
    try {
        return resolvePort(text, protocol, low == 0);
    } catch (const Error &) {
        usage(QStringLiteral("%1 needs a port number from %2 to 65535 or a %3 service name, not %4")
                  .arg(what)
                  .arg(low)
                  .arg(QLatin1String(protocol), quoted(text)));
    }
}

bool isHexDigit(QChar ch)
{
    const char16_t c = ch.unicode();
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Gives a value from 0 to 0xFFF, one bit for each of the 12 channels. A 0x prefix is refused,
// because x is not a hexadecimal digit.
std::int32_t maskOf(const QString &text)
{
    bool ok = !text.isEmpty();
    for (const QChar ch : text)
        ok = ok && isHexDigit(ch);
    // Leading zeros are fine; what is left must fit in three digits.
    qsizetype first = 0;
    // Stops before the last character, so "0000" is cut to "0" and not to nothing; "00F0" is cut
    // to "F0", which is 240.
    while (ok && first + 1 < text.size() && text[first] == u'0')
        ++first;
    const QString digits = text.mid(first);
    // Three hexadecimal digits cannot exceed FFF, so the length is the whole range check; "1000"
    // still has four digits here and is refused.
    if (!ok || digits.size() > 3)
        usage(QStringLiteral("the mask %1 is not hexadecimal from 0 to FFF").arg(quoted(text)));
    return static_cast<std::int32_t>(digits.toUInt(nullptr, 16));
}

// The word in `what` serves the message alone; the range is the same for inputs, outputs and
// counters.
unsigned channelOf(const QString &text, const char *what)
{
    // With at most two digits the conversion cannot overflow. "07" is channel 7, "12" fails the
    // range check below and "007" is refused for its length.
    bool ok = !text.isEmpty() && text.size() <= 2;
    for (const QChar ch : text)
        ok = ok && ch >= u'0' && ch <= u'9';
    const unsigned channel = ok ? text.toUInt() : 0;
    if (!ok || channel > 11)
        usage(QStringLiteral("the %1 %2 is not a channel from 0 to 11")
                  .arg(QLatin1String(what), quoted(text)));
    return channel;
}

bool looksLikeIpv4(const QString &text)
{
    for (const QChar ch : text) {
        if (!(ch == u'.' || (ch >= u'0' && ch <= u'9')))
            return false;
    }
    return true;
}

// ADDR[:PORT]; the port, when given, wins over --port.
Endpoint endpointOf(const QString &text, std::optional<quint16> port, bool udp)
{
    const QString what = QStringLiteral("--host");
    // Must come before the splitting below, which relies on there being at most one colon.
    if (text.count(u':') > 1)
        usage(QStringLiteral("the host %1 is not ADDR[:PORT] (IPv6 addresses are not supported)")
                  .arg(quoted(text)));
    Endpoint endpoint;
    endpoint.address = text.section(u':', 0, 0);
    // This overwrites the function's own copy of the port, so a port in one --host does not carry
    // over to the next one.
    if (text.contains(u':'))
        port = portNumber(text.section(u':', 1), 1, QStringLiteral("the port in --host"), udp);
    if (endpoint.address.isEmpty())
        usage(QStringLiteral("the host %1 has no address").arg(quoted(text)));
    if (looksLikeIpv4(endpoint.address)) {
        in_addr address{};
        if (::inet_pton(AF_INET, endpoint.address.toLatin1().constData(), &address) != 1)
            usage(QStringLiteral("%1 is not an IPv4 address").arg(quoted(endpoint.address)));
    }
    // Zero stands for "no port given"; readHosts replaces it with the default of the protocol.
    endpoint.port = port.value_or(0);
    return endpoint;
}

// One row of the command table, which readCommand searches by name. The argument text completes
// the message "<command> needs a ...".
struct CommandName
{
    const char *name;
    Command command;
    const char *argument; // what its one argument is, or nullptr for none
};

// The row for wait has no argument text although it takes several words, because readCondition
// reads those. Every argument except that of set is read as a channel number, so a new command
// with another kind of argument needs a case of its own in readCommand.
constexpr CommandName kCommands[] = {
    {"inputs", Command::Inputs, nullptr},
    {"outputs", Command::Outputs, nullptr},
    {"set", Command::Set, "MASK (hexadecimal, 0 to FFF)"},
    {"on", Command::On, "channel N (0 to 11)"},
    {"off", Command::Off, "channel N (0 to 11)"},
    {"counter", Command::Counter, "counter N (0 to 11)"},
    {"clear-counter", Command::ClearCounter, "counter N (0 to 11)"},
    {"clear-error", Command::ClearError, nullptr},
    {"watch", Command::Watch, nullptr},
    {"wait", Command::Wait, nullptr},
};

// Which commands an option goes with.
enum class Scope
{
    Any,
    Watch,
    Polling // watch and wait
};

// What the loop over the arguments collects before anything is checked against anything else.
struct Collected
{
    // Flags are set in here as they are met. Values that need a check wait as text in the members
    // below, until the command and the protocol are known.
    Options options;
    QStringList hosts;
    // An empty optional means the option was not given, which differs from an empty value. An
    // option given again replaces its earlier text, while each --host is added to the list of
    // hosts.
    std::optional<QString> port, localPort, timeout, interval, count, duration;
    // The options of only some commands, as they were given.
    std::vector<std::pair<QString, Scope>> scoped;
    // The command and then its arguments, in the order given. They are taken from the front as
    // they are read, so what remains at the end is surplus.
    QStringList words;
    bool done = false; // --help or --version
};

enum class Takes
{
    Nothing,
    Value
};

using Take = void (*)(Collected &, const QString &value);

// Ties an option's name, without its dashes, to whether it takes a value, which commands accept it
// and how it is stored. The take function stores without checking; as a plain function pointer it
// can be a lambda only if that captures nothing.
struct LongOption
{
    const char *name;
    Takes takes;
    Scope scope;
    Take take;
};

// Short options end up here as well, since readShort looks them up by their long name. The name
// "outputs" is both an option and a command without a clash, because the two are looked up in
// separate tables.
const LongOption kLongOptions[] = {
    {"host", Takes::Value, Scope::Any, [](Collected &c, const QString &v) { c.hosts << v; }},
    {"port", Takes::Value, Scope::Any, [](Collected &c, const QString &v) { c.port = v; }},
    {"udp", Takes::Nothing, Scope::Any,
     [](Collected &c, const QString &) { c.options.udp = true; }},
    {"local-port", Takes::Value, Scope::Any,
     [](Collected &c, const QString &v) { c.localPort = v; }},
    {"timeout", Takes::Value, Scope::Any, [](Collected &c, const QString &v) { c.timeout = v; }},
    {"json", Takes::Nothing, Scope::Any,
     [](Collected &c, const QString &) { c.options.json = true; }},
    {"verbose", Takes::Nothing, Scope::Any,
     [](Collected &c, const QString &) { c.options.verbose = true; }},
    {"help", Takes::Nothing, Scope::Any,
     [](Collected &c, const QString &) { c.done = c.options.help = true; }},
    {"version", Takes::Nothing, Scope::Any,
     [](Collected &c, const QString &) { c.done = c.options.version = true; }},
    {"password-file", Takes::Value, Scope::Any,
     [](Collected &c, const QString &v) {
         // A flag of its own, so that an empty file name still counts as the option having been
         // given.
         c.options.hasPasswordFile = true;
         c.options.passwordFile = v;
     }},
    {"interval", Takes::Value, Scope::Polling,
     [](Collected &c, const QString &v) { c.interval = v; }},
    {"outputs", Takes::Nothing, Scope::Watch,
     [](Collected &c, const QString &) { c.options.watch.outputs = true; }},
    {"counters", Takes::Nothing, Scope::Watch,
     [](Collected &c, const QString &) { c.options.watch.counters = true; }},
    {"counts-input-edges", Takes::Nothing, Scope::Watch,
     [](Collected &c, const QString &) { c.options.watch.countsInputEdges = true; }},
    {"count", Takes::Value, Scope::Watch, [](Collected &c, const QString &v) { c.count = v; }},
    {"duration", Takes::Value, Scope::Watch,
     [](Collected &c, const QString &v) { c.duration = v; }},
    {"csv", Takes::Nothing, Scope::Watch,
     [](Collected &c, const QString &) { c.options.watch.csv = true; }},
};

// Gives nullptr for an unknown name. The empty name, which readShort passes for a letter it does
// not know, is unknown as well.
const LongOption *longOption(const QString &name)
{
    for (const LongOption &option : kLongOptions) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

QString passwordRefusal()
{
    return QStringLiteral(
        "there is no --password option: arguments are visible to every user of this machine "
        "(ps, /proc/PID/cmdline); put the password in the environment variable "
        "KARVEX_PASSWORD or in a file read with --password-file FILE ('-' for standard input)");
}

// One argument that begins with "--"; may take the next argument as its value.
void readLong(Collected &c, const QStringList &arguments, qsizetype &i)
{
    const QString &argument = arguments[i];
    // This is -1 without an '='. In "--port=8080" it is 6, so the name is the 4 characters from
    // position 2 and the value starts at position 7.
    const qsizetype equals = argument.indexOf(u'=');
    // Only the part before '=' is ever repeated: a value may be a secret typed in the wrong place.
    const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
    // Comes before the table lookup, so the user is told where a password belongs instead of
    // reading "unknown option". The message leaves out whatever followed the '='.
    if (name == u"password")
        usage(passwordRefusal());
    const LongOption *option = longOption(name);
    if (!option)
        usage(QStringLiteral("unknown option %1").arg(quoted(QStringLiteral("--") + name)));
    QString value;
    if (option->takes == Takes::Nothing) {
        // "--json=" is refused as well, since the '=' counts even with nothing after it.
        if (equals >= 0)
            usage(QStringLiteral("--%1 takes no value").arg(name));
    } else if (equals >= 0) {
        value = argument.mid(equals + 1);
    } else if (i + 1 < arguments.size()) {
        // Moves the caller's index too, so that collect does not read the value again as an
        // argument. The next argument is taken whatever it looks like: "--interval -5" has the
        // value -5.
        value = arguments[++i];
    } else {
        usage(QStringLiteral("--%1 needs a value").arg(name));
    }
    // The command may stand after its options, so whether the two fit cannot be told yet;
    // readCommand goes through this list once it knows the command.
    if (option->scope != Scope::Any)
        c.scoped.emplace_back(QStringLiteral("--") + name, option->scope);
    option->take(c, value);
}

// A cluster of short options: "-v", "-H ADDR", "-HADDR", "-vp 8080".
void readShort(Collected &c, const QStringList &arguments, qsizetype &i)
{
    // The short forms of long options.
    static const QHash<QChar, QString> shortForms{{u'H', QStringLiteral("host")},
                                                  {u'p', QStringLiteral("port")},
                                                  {u'v', QStringLiteral("verbose")},
                                                  {u'h', QStringLiteral("help")}};
    const QString argument = arguments[i];
    // In "-vp 8080" the v sets verbose and the loop goes on; the p finds nothing behind it and
    // takes 8080 from the next argument. Once h has set done, the rest of the cluster is not read.
    for (qsizetype k = 1; k < argument.size() && !c.done; ++k) {
        const QChar letter = argument[k];
        // A letter missing from the map gives an empty name and so no option. The scope is not
        // recorded here because the four options with a letter go with any command; a letter for a
        // watch option would have to be added to c.scoped, as readLong does.
        const LongOption *option = longOption(shortForms.value(letter));
        if (!option)
            usage(QStringLiteral("unknown option %1").arg(quoted(QStringLiteral("-") + letter)));
        if (option->takes == Takes::Nothing) {
            option->take(c, {});
            continue;
        }
        // The rest of the cluster is the value, so a letter that takes one has to be the last:
        // "-pv" means the port "v", not a port and verbose.
        QString value = argument.mid(k + 1);
        if (value.isEmpty()) {
            if (i + 1 >= arguments.size())
                usage(QStringLiteral("-%1 needs a value").arg(letter));
            value = arguments[++i];
        }
        option->take(c, value);
        return;
    }
}

// Lets "on -5" reach channelOf, which answers with the allowed range, where it would otherwise be
// read as an unknown option -5.
bool isNegativeNumber(const QString &argument)
{
    return argument.size() > 1 && argument[0] == u'-' && decimal(argument).has_value();
}

// Splits the arguments into options and words, which may be mixed in any order. Whether they make
// sense together is left to the functions that parseOptions calls next.
Collected collect(const QStringList &arguments)
{
    Collected c;
    bool optionsEnded = false;
    // Reading stops at --help or --version, so a mistake after one of them goes unreported, while
    // a mistake before it still throws.
    for (qsizetype i = 0; i < arguments.size() && !c.done; ++i) {
        const QString &argument = arguments[i];
        // After "--" even "--json" is a word. A lone "-" is a word too, though as the value of
        // --password-file it is taken by readLong and does not get here.
        if (optionsEnded || argument == u"-" || !argument.startsWith(u'-') ||
            isNegativeNumber(argument))
            c.words << argument;
        else if (argument == u"--")
            optionsEnded = true;
        else if (argument.startsWith(u"--"))
            readLong(c, arguments, i);
        else
            readShort(c, arguments, i);
    }
    return c;
}

// wait input N on|off, wait output N on|off, wait counter N '>=' V
void readCondition(Collected &c)
{
    WaitOptions &w = c.options.wait;
    const QString form = QStringLiteral(
        "wait needs what to wait for: input N on|off, output N on|off or counter N '>=' V");
    if (c.words.isEmpty())
        usage(form);
    const QString what = c.words.takeFirst();
    if (what == u"input")
        w.kind = WaitOptions::Kind::Input;
    else if (what == u"output")
        w.kind = WaitOptions::Kind::Output;
    else if (what == u"counter")
        w.kind = WaitOptions::Kind::Counter;
    else
        usage(form + QStringLiteral(", not %1").arg(quoted(what)));
    // channelOf takes a plain pointer, so the bytes need a named owner that lives through the
    // call.
    const QByteArray name = what.toLatin1();
    if (c.words.isEmpty())
        usage(QStringLiteral("wait %1 needs a channel N (0 to 11)").arg(what));
    w.channel = channelOf(c.words.takeFirst(), name.constData());
    if (w.kind != WaitOptions::Kind::Counter) {
        // A missing word becomes an empty one, so it fails the same test as a wrong word and the
        // message shows it as ''.
        const QString state = c.words.isEmpty() ? QString() : c.words.takeFirst();
        if (state != u"on" && state != u"off")
            usage(QStringLiteral("wait %1 N needs on or off, not %2").arg(what, quoted(state)));
        w.on = state == u"on";
        return;
    }
    const QString relation = c.words.isEmpty() ? QString() : c.words.takeFirst();
    if (relation != u">=")
        usage(QStringLiteral("wait counter N needs '>=' and a value (quoted for the shell: "
                             "'>='), not %1")
                  .arg(quoted(relation)));
    const QString value = c.words.isEmpty() ? QString() : c.words.takeFirst();
    // The limit of 18 digits keeps the conversion below in range: 18 nines are less than the
    // 64-bit maximum of about 9.2 * 10^18. Leading zeros count towards the 18.
    bool ok = !value.isEmpty() && value.size() <= 18;
    for (const QChar ch : value)
        ok = ok && ch >= u'0' && ch <= u'9';
    if (!ok)
        usage(QStringLiteral("the counter value %1 is not a whole number from 0 to %2")
                  .arg(quoted(value), QString(18, u'9')));
    w.atLeast = value.toLongLong();
}

// Runs before the other checks because they depend on the command: readHosts for the number of
// devices, readWatch for the default interval.
void readCommand(Collected &c)
{
    Options &o = c.options;
    if (c.words.isEmpty())
        usage(QStringLiteral("no command given"));
    const QString word = c.words.takeFirst();
    const CommandName *found = nullptr;
    for (const CommandName &candidate : kCommands) {
        if (word == QLatin1String(candidate.name))
            found = &candidate;
    }
    if (!found)
        usage(QStringLiteral("unknown command %1").arg(quoted(word)));
    o.command = found->command;
    if (found->argument) {
        if (c.words.isEmpty())
            usage(QStringLiteral("%1 needs a %2").arg(word, QLatin1String(found->argument)));
        const QString argument = c.words.takeFirst();
        if (o.command == Command::Set)
            o.mask = maskOf(argument);
        else
            o.channel = channelOf(argument, o.command == Command::On || o.command == Command::Off
                                                ? "output"
                                                : "counter");
    }
    // Has to come before the test for surplus words, since it takes the words of the condition off
    // the list.
    if (o.command == Command::Wait)
        readCondition(c);
    if (!c.words.isEmpty())
        usage(QStringLiteral("unexpected argument %1").arg(quoted(c.words.first())));
    for (const auto &[name, scope] : c.scoped) {
        // Watch accepts both scopes, wait just the polling one. So "wait input 3 on --count 5"
        // fails with "--count is an option of watch", while --interval passes.
        if (o.command == Command::Watch || (o.command == Command::Wait && scope == Scope::Polling))
            continue;
        usage(scope == Scope::Watch
                  ? QStringLiteral("%1 is an option of watch").arg(name)
                  : QStringLiteral("%1 is an option of watch and wait").arg(name));
    }
}

void readHosts(Collected &c)
{
    Options &o = c.options;
    if (c.hosts.isEmpty())
        usage(QStringLiteral("no device given: -H/--host ADDR[:PORT] is required"));
    if (c.hosts.size() > 1 && o.command != Command::Watch)
        usage(QStringLiteral("only watch takes several devices (--host given %1 times)")
                  .arg(c.hosts.size()));
    // Converted once for all hosts, and not while collecting, because a service name is looked up
    // for TCP or UDP and --udp may follow --port.
    std::optional<quint16> port;
    if (c.port)
        port = portNumber(*c.port, 1, QStringLiteral("--port"), o.udp);
    for (const QString &text : c.hosts) {
        Endpoint endpoint = endpointOf(text, port, o.udp);
        if (endpoint.port == 0)
            endpoint.port = o.udp ? kUdpPort : kTcpPort;
        for (const Endpoint &earlier : o.hosts) {
            if (earlier.name() == endpoint.name())
                usage(QStringLiteral("the device %1 is given twice").arg(endpoint.name()));
        }
        o.hosts.push_back(endpoint);
    }
}

// Needs the list that readHosts fills, as the choice of local port depends on the number of
// devices.
void readTransport(Collected &c)
{
    Options &o = c.options;
    if (c.localPort && !o.udp)
        usage(QStringLiteral("--local-port goes with --udp"));
    if (c.localPort)
        o.localPort = portNumber(*c.localPort, 0, QStringLiteral("--local-port"), true);
    // Every device has a socket of its own, and one port takes one socket.
    if (o.udp && o.hosts.size() > 1) {
        // An explicit 0 is let through, as it asks for what several devices get anyway.
        if (o.localPort != 0 && c.localPort)
            usage(QStringLiteral("--local-port %1 serves one device only; leave it out or give 0 "
                                 "to watch several devices over UDP")
                      .arg(o.localPort));
        // Also replaces the fixed default port, which would otherwise be shared by all the
        // sockets.
        o.localPort = 0;
    }
    if (c.timeout)
        o.timeoutMs = numberIn(*c.timeout, 1, kMaxMs, QStringLiteral("--timeout"));
}

void readWatch(Collected &c)
{
    WatchOptions &w = c.options.watch;
    // Set before --interval is looked at, so that a given interval wins over this default.
    if (c.options.command == Command::Wait)
        w.intervalMs = WatchOptions::kWaitIntervalMs;
    if (w.csv && c.options.json)
        usage(QStringLiteral("--csv and --json exclude each other"));
    if (w.csv && c.options.hosts.size() > 1)
        usage(QStringLiteral("--csv records one device (--host given %1 times)")
                  .arg(c.options.hosts.size()));
    if (c.interval) {
        const auto value = decimal(*c.interval);
        // There is no lower limit here: a small or negative number is no error but goes to
        // intervalWithFloor.
        if (!value || *value > kMaxMs)
            usage(QStringLiteral("--interval needs a whole number of milliseconds up to %1, not %2")
                      .arg(kMaxMs)
                      .arg(quoted(*c.interval)));
        w.intervalMs = intervalWithFloor(*value);
    }
    if (w.countsInputEdges && !w.counters)
        usage(QStringLiteral("--counts-input-edges goes with --counters"));
    if (c.count && c.duration)
        usage(QStringLiteral("--count and --duration exclude each other"));
    // Starts at 1 because a count of 0 means a watch without end.
    if (c.count)
        w.count = numberIn(*c.count, 1, 1'000'000'000, QStringLiteral("--count"));
    if (c.duration) {
        bool ok = false;
        const double seconds = c.duration->toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0.001 || seconds > kMaxMs / 1000.0)
            usage(QStringLiteral("--duration needs a number of seconds from 0.001 to %1, not %2")
                      .arg(kMaxMs / 1000)
                      .arg(quoted(*c.duration)));
        // Rounds to whole milliseconds: 2.5 seconds become 2500. The upper limit above makes the
        // cast to int fit.
        w.durationMs = static_cast<int>(std::lround(seconds * 1000.0));
    }
}

} // namespace

// Looks at the raw arguments without parsing them and throws no UsageError, so the form of the
// messages can be settled even for a command line that parseOptions refuses.
bool wantsJson(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (argument == u"--")
            return false;
        if (argument == u"--json")
            return true;
    }
    return false;
}

// First gathers everything as text, then checks it in a fixed order: command, hosts, transport,
// watch. Each step uses what the earlier ones stored in c.options, so the order matters. The first
// mistake found throws, and no partly filled Options gets out.
Options parseOptions(const QStringList &arguments)
{
    Collected c = collect(arguments);
    // Help and version need neither a command nor a device, so they leave before the checks that
    // demand them.
    if (c.done)
        return c.options;
    readCommand(c);
    readHosts(c);
    readTransport(c);
    readWatch(c);
    return c.options;
}

QString usageHint()
{
    return QStringLiteral(
        "Usage: karvexctl [options] COMMAND [ARGS]; 'karvexctl --help' lists them");
}

QString versionText()
{
    // The two literals are joined at compile time, so KARVEX_VERSION must be a macro that expands
    // to a string literal.
    return QStringLiteral("karvexctl " KARVEX_VERSION);
}

QString helpText()
{
    // The defaults and limits in this text are written out by hand; a change to the constants in
    // options.h or to the option tables has to be repeated here.
    return QStringLiteral(
        R"(Usage: karvexctl [options] COMMAND [ARGS]
Reads and switches a Karvex Digital 12-channel I/O device over TCP or UDP.

Commands:
  inputs                  read all inputs: the mask and the channels that are on
  outputs                 read all outputs
  set MASK                set all outputs to MASK (hexadecimal, 0 to FFF), read them back
  on N, off N             switch output N (0 to 11) on or off, read the outputs back
  counter N               read counter N (0 to 11)
  clear-counter N         clear counter N
  clear-error             clear the load error
  watch                   poll and print one line per change, each with its time
  wait input N on|off     poll until input N is on (off); also wait output N on|off,
                          wait counter N '>=' V; prints how long it took

Options:
  -H, --host ADDR[:PORT]  the device: IPv4 address or host name (required; watch takes several)
  -p, --port PORT         port of every host given without one (default 80, 42279 with --udp)
      --udp               talk UDP (default TCP)
      --local-port PORT   local UDP port (default 42279; 0 for any, the default for several hosts)
      --timeout MS        how long to wait for the connection and for each reply, or for all
                          of wait (default 2000)
      --json              one JSON object per line; errors as one object on standard error
  -v, --verbose           every request and reply on standard error, the password as asterisks
      --password-file FILE  read the password from FILE ('-' for standard input)
  -h, --help              show this help
      --version           show the version
A PORT is a number or a service name (http, for one).

Watch options:
      --interval MS       poll every MS milliseconds (default 500, for wait 150; at least 150)
      --outputs           watch the outputs too
      --counters          watch the counters too
      --counts-input-edges  counter N counts input N's rising edges: tell the pulses missed
      --count K           stop after K polls of every device
      --duration S        stop after S seconds
      --csv               the changes of the one device in the recording format of karvex12

The password comes from the environment variable KARVEX_PASSWORD or from --password-file,
never from an argument.
Exit status: 0 done; 1 no answer in time, a read-back that differs, a load error, or a bounded
watch of a device that never answered; 2 usage error; 3 the connection failed (or never came,
in a bounded watch); 4 the device refused the password.
)");
}

} // namespace karvex::cli
