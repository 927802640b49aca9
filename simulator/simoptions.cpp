// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "simoptions.h"

#include "channels.h"

#include <QCommandLineParser>
#include <QFile>

#include <limits>
#include <utility>

namespace karvex::sim {

namespace {

// Turns the command line into a SimOptions, a text to print or an error message. One table of
// options feeds both helpText() and the parser in parseOptions(), but a row there only makes an
// option known: parseOptions() still reads its value by name, so a new option needs code in both
// places. Checks run in stages and the first failure ends the parse. The device count has to be
// read before the port ranges and the password list, which are both measured against it.
struct OptionSpec
{
    const char *name;
    const char *valueName; // nullptr: a flag
    const char *description;
};

// The order of --help.
const OptionSpec kOptions[] = {
    {"listen", "ADDR", "address to listen on (default: 127.0.0.1)"},
    {"tcp-port", "PORT", "TCP port, 0 picks a free one (default: 42380)"},
    {"udp-port", "PORT", "UDP port, 0 picks a free one (default: 42381)"},
    {"devices", "N",
     "serve N devices, each with a state of its own: device k (0 to N-1) on the TCP port + k and "
     "the UDP port + k; with a port of 0 a row of N free ports (default: 1)"},
    {"password-file", "FILE",
     "read the password of every device from FILE (one trailing line end dropped); without it "
     "the password is $KARVEX_SIM_PASSWORD (default: empty)"},
    {"password-list", "FILE",
     "a password for each device: line k+1 of FILE for device k, at least one line per device "
     "(default: none, one password for all)"},
    {"inputs", "PATTERN",
     "what the inputs do: mirror (follow the outputs), walk (one bit steps along), random "
     "(seeded), fixed (default: mirror)"},
    {"fixed-mask", "HHH", "the inputs of the fixed pattern, hexadecimal (default: 5A5)"},
    {"seed", "N", "seed of the random pattern; device k's is N + k (default: 1)"},
    {"step", "MS", "the walk and random patterns move once every MS (default: 500)"},
    {"max-on", "N", "a load error arises when more than N outputs are on (default: 12, never)"},
    {"drop-after", "N", "fault: close each TCP session after N requests (default: 0, off)"},
    {"refuse-for", "MS", "fault: refuse TCP connections for MS after each drop (default: 0, off)"},
    {"refuse-at-start", nullptr,
     "fault: refuse TCP connections for --refuse-for MS from the start "
     "too (default: off)"},
    {"delay", "MS", "fault: hold every reply MS before sending it (default: 0, off)"},
    {"split", nullptr,
     "fault: send each write in two, 30 ms apart, cut in the middle of its last reply "
     "(default: off)"},
    {"coalesce", nullptr,
     "fault: two replies in one write; a lone reply waits up to 600 ms for a second (default: "
     "off)"},
    {"unasked", "MS", "fault: send an inputs reply nobody asked for every MS (default: 0, off)"},
    {"garbage", "MS", "fault: send a burst of garbage bytes every MS (default: 0, off)"},
    {"flood", "N",
     "fault: after the first request of a session send N inputs replies as fast as the socket "
     "takes them (default: 0, off)"},
    {"faults-for", "S", "switch every fault off after S seconds (default: 0, faults stay on)"},
    {"quiet", nullptr, "no log of requests and replies (default: off, the log goes to stderr)"},
    {"version", nullptr, "show the version"},
    {"help", nullptr, "show this help"},
};

QString helpText()
{
    QString text = QStringLiteral(
        "Usage: karvex-sim [options]\n"
        "A stand-in for a 12-channel digital I/O device: answers the client's requests over TCP "
        "and UDP.\nPrints \"karvex-sim: tcp ADDR:PORT udp ADDR:PORT\" once it listens, each PORT "
        "as FIRST-LAST\nwith --devices N; stops on SIGINT or SIGTERM.\n\nOptions:\n");
    for (const OptionSpec &entry : kOptions) {
        QString left = QStringLiteral("  --") + QLatin1String(entry.name);
        if (entry.valueName)
            left += QLatin1Char(' ') + QLatin1String(entry.valueName);
        // Wrapped to fit 100 columns, continuation lines under the description.
        constexpr int kIndent = 26;
        constexpr int kWidth = 100 - kIndent;
        // leftJustified pads but does not cut, so an option whose name and value need more than 26
        // characters would push its first line to the right.
        QString line = left.leftJustified(kIndent);
        int used = 0;
        for (const QString &word : QString::fromLatin1(entry.description).split(QLatin1Char(' '))) {
            // The 1 is the space before the word: with 70 columns used, a word of 3 still fits in
            // 74 and a word of 4 wraps. Testing used first keeps an overlong word from leaving an
            // empty line before it.
            if (used > 0 && used + 1 + word.size() > kWidth) {
                text += line + QLatin1Char('\n');
                line = QString(kIndent, QLatin1Char(' '));
                used = 0;
            }
            if (used > 0) {
                line += QLatin1Char(' ');
                ++used;
            }
            line += word;
            used += static_cast<int>(word.size());
        }
        // The loop writes a line out only when the next word does not fit, so the last one is
        // still pending here.
        text += line + QLatin1Char('\n');
    }
    text += QStringLiteral("\nExit status: 0 after a signal, 1 when a port or enough file "
                           "descriptors cannot be had, 2 for bad options.\n");
    return text;
}

// A whole number in [low, high], or nothing.
std::optional<int> boundedInt(const QString &text, int low, int high)
{
    bool ok = false;
    // Parsed as 64 bits and cast only after the range check, so the cast cannot change the value.
    // Empty text and trailing letters fail through ok.
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return static_cast<int>(value);
}

// Room for 4096 bytes per device at the largest device count, 40,960,000 in all. It caps the whole
// file, not each line.
constexpr qint64 kMaxListBytes = qint64{kMaxDevices} * 4096;

// At most limit bytes of the file, or nothing with a message.
std::optional<QByteArray> readFile(const QString &path, qint64 limit, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the password file '%1': %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // A file longer than limit is not an error: the text simply ends there.
    return file.read(limit);
}

// One trailing line end ("\n" or "\r\n") dropped.
QByteArray withoutLineEnd(QByteArray text)
{
    if (text.endsWith('\n'))
        text.chop(1);
    // Tested on its own, not only after a '\n', because lines() passes in pieces that split('\n')
    // has already cut and that may still end in '\r'.
    if (text.endsWith('\r'))
        text.chop(1);
    return text;
}

// The lines of a text, each without its line end; none after a last line end.
QByteArrayList lines(const QByteArray &text)
{
    // The last line end goes before the split, or "a\nb\n" would give a third, empty line. Empty
    // lines in between stay and count, which keeps line k+1 with device k; an empty text gives one
    // empty line.
    QByteArrayList result = withoutLineEnd(text).split('\n');
    for (QByteArray &line : result)
        line = withoutLineEnd(line);
    return result;
}

} // namespace

QString versionText()
{
    // The two literals join at compile time, so KARVEX_VERSION has to be defined as a string
    // literal.
    return QStringLiteral("karvex-sim " KARVEX_VERSION);
}

// Fills exactly one of options, help and error. Nothing is printed and the process does not exit
// here; that is left to the caller.
ParsedOptions parseOptions(const QStringList &arguments, const QByteArray &envPassword)
{
    ParsedOptions result;
    QCommandLineParser parser;
    // With this mode -seed 5 means the same as --seed 5 instead of a cluster of one-letter
    // options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionSpec &entry : kOptions) {
        QStringList names{QLatin1String(entry.name)};
        if (QLatin1String(entry.name) == QLatin1String("help"))
            names << QStringLiteral("h");
        QCommandLineOption option(names, QLatin1String(entry.description));
        // The value name is also what makes the parser expect a value; an option without one is a
        // plain flag.
        if (entry.valueName)
            option.setValueName(QLatin1String(entry.valueName));
        parser.addOption(option);
    }
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error =
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments()[0]);
        return result;
    }
    // Comes before the values are looked at, so --help works beside a bad number. An unknown
    // option or a stray argument has already ended the parse above.
    if (parser.isSet(QStringLiteral("help"))) {
        result.help = helpText();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.help = versionText() + QLatin1Char('\n');
        return result;
    }

    SimOptions o;
    QString error;
    // Reads one numeric option into target. An option not given leaves the default in place, and
    // once error is set the later calls do nothing, so the first bad number in the order of the
    // calls is the one reported. The bounds must fit the type of target, since the cast does not
    // check: 65535 is the most a quint16 port can hold.
    const auto number = [&](const char *name, int low, int high, auto &target) {
        const QString key = QLatin1String(name);
        if (!parser.isSet(key) || !error.isEmpty())
            return;
        const QString text = parser.value(key);
        if (const auto value = boundedInt(text, low, high))
            target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
        else
            error = QStringLiteral("--%1 takes a number from %2 to %3, not '%4'")
                        .arg(key)
                        .arg(low)
                        .arg(high)
                        .arg(text);
    };
    constexpr int kMax = std::numeric_limits<int>::max();
    // One day, 86,400,000 ms, which fits an int.
    constexpr int kMaxMs = 24 * 3600 * 1000;
    number("tcp-port", 0, 65535, o.tcpPort);
    number("udp-port", 0, 65535, o.udpPort);
    number("devices", 1, kMaxDevices, o.devices);
    number("step", 1, kMaxMs, o.stepMs);
    number("max-on", 0, 12, o.device.maxOn);
    number("drop-after", 0, kMax, o.faults.dropAfter);
    number("refuse-for", 0, kMaxMs, o.faults.refuseForMs);
    number("delay", 0, kMaxMs, o.faults.delayMs);
    number("unasked", 0, kMaxMs, o.faults.unaskedMs);
    number("garbage", 0, kMaxMs, o.faults.garbageMs);
    number("flood", 0, kMax, o.faults.flood);
    // In seconds, one day at most: SimServer::begin() multiplies it by 1000 as an int, and 86400
    // still gives only 86,400,000.
    number("faults-for", 0, 24 * 3600, o.faults.faultsForS);
    // Not read through number(), whose int bounds could not reach the upper half of the unsigned
    // 32-bit range.
    if (parser.isSet(QStringLiteral("seed")) && error.isEmpty()) {
        bool ok = false;
        o.device.seed = parser.value(QStringLiteral("seed")).toUInt(&ok);
        if (!ok)
            error = QStringLiteral("--seed takes a number from 0 to 4294967295");
    }
    // Needs the final device count, so it follows the calls above. The sum is made in int and
    // cannot wrap at 16 bits: from port 65530, 6 devices end at 65535 and pass, while 7 would need
    // 65536. Port 0 is left out because the system picks the ports then.
    for (const auto &[name, first] : {std::pair{"tcp-port", o.tcpPort}, {"udp-port", o.udpPort}}) {
        if (error.isEmpty() && first != 0 && first + o.devices - 1 > 65535)
            error = QStringLiteral("--devices %1 from --%2 %3 would go past port 65535")
                        .arg(o.devices)
                        .arg(QLatin1String(name))
                        .arg(first);
    }
    // Reports what number(), the seed or the port ranges left in error; from here on each check
    // returns by itself.
    if (!error.isEmpty()) {
        result.error = error;
        return result;
    }
    o.faults.split = parser.isSet(QStringLiteral("split"));
    o.faults.coalesce = parser.isSet(QStringLiteral("coalesce"));
    o.faults.refuseAtStart = parser.isSet(QStringLiteral("refuse-at-start"));
    o.quiet = parser.isSet(QStringLiteral("quiet"));

    if (parser.isSet(QStringLiteral("listen"))) {
        const QString text = parser.value(QStringLiteral("listen"));
        // setAddress takes only a literal IP address and looks no names up, so localhost is
        // refused.
        if (!o.listen.setAddress(text)) {
            result.error = QStringLiteral("--listen takes an IP address, not '%1'").arg(text);
            return result;
        }
    }
    if (parser.isSet(QStringLiteral("inputs"))) {
        const QString text = parser.value(QStringLiteral("inputs"));
        // The names match exactly, capitals included: Walk is an error.
        if (text == QLatin1String("mirror"))
            o.device.pattern = InputPattern::Mirror;
        else if (text == QLatin1String("walk"))
            o.device.pattern = InputPattern::Walk;
        else if (text == QLatin1String("random"))
            o.device.pattern = InputPattern::Random;
        else if (text == QLatin1String("fixed"))
            o.device.pattern = InputPattern::Fixed;
        else {
            result.error =
                QStringLiteral("--inputs takes mirror, walk, random or fixed, not '%1'").arg(text);
            return result;
        }
    }
    if (parser.isSet(QStringLiteral("fixed-mask"))) {
        const QString text = parser.value(QStringLiteral("fixed-mask"));
        const auto mask = hex_value(text.toStdString());
        // Digits above the twelve channels are refused, not cut off as in an outputaccess request:
        // 1000 leaves 0x1000 outside the mask. The check applies whatever the pattern is.
        if (!mask || text.isEmpty() || (*mask & ~SimDevice::kAllChannels) != 0) {
            result.error =
                QStringLiteral("--fixed-mask takes hexadecimal 0 to FFF, not '%1'").arg(text);
            return result;
        }
        o.device.fixedMask = *mask;
    }

    const bool oneFile = parser.isSet(QStringLiteral("password-file"));
    const bool listFile = parser.isSet(QStringLiteral("password-list"));
    if (oneFile && listFile) {
        result.error = QStringLiteral("--password-file and --password-list exclude each other");
        return result;
    }
    if (oneFile) {
        const auto text = readFile(parser.value(QStringLiteral("password-file")), 4096, &error);
        if (!text) {
            result.error = error;
            return result;
        }
        // Just one line end goes, so further ones at the end of the file belong to the password.
        o.password = withoutLineEnd(*text).toStdString();
    } else if (listFile) {
        const QString path = parser.value(QStringLiteral("password-list"));
        const auto text = readFile(path, kMaxListBytes, &error);
        if (!text) {
            result.error = error;
            return result;
        }
        const QByteArrayList list = lines(*text);
        // More lines than devices are fine and the rest go unused; 2 lines for 3 devices are an
        // error.
        if (list.size() < o.devices) {
            result.error = QStringLiteral("the password list '%1' has %2 lines, fewer than the %3 "
                                          "devices")
                               .arg(path)
                               .arg(list.size())
                               .arg(o.devices);
            return result;
        }
        for (qsizetype k = 0; k < o.devices; ++k)
            o.devicePasswords.push_back(list[k].toStdString());
    } else {
        // Used only when neither file option is given, and taken as it is, with no line end
        // dropped.
        o.password = envPassword.toStdString();
    }

    // Set only after every check has passed, so a caller that finds options filled never sees a
    // half-read command line.
    result.options = std::move(o);
    return result;
}

} // namespace karvex::sim
