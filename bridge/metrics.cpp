// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metrics.h"

#include "bridgeddevice.h"
#include "log.h"

#include <QDateTime>

#include <QTimer>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

namespace karvex::bridge {

namespace {

// Turns the devices' state into Prometheus text in two steps. writeDevice appends one device's
// sample lines to a string per family, and body then sets HELP and TYPE before each family's
// strings, so a family stays in one block although the devices are walked one at a time. text does
// both in one call; a scrape from the server goes through build and slice, which gives the event
// loop its turn between batches and keeps its place in a shared Scrape. Family values index both
// the table of names and the strings, so their order is also the order of the output.
enum Family
{
    DeviceInfo,
    PollErrors,
    Up,
    Refused,
    LastReply,
    Input,
    Output,
    LoadError,
    Pulses,
    Reconnects,
    Discrepancies,
    Restarts,
    Missed,
    Commands,
    ReplyDuration,
    // Stays last, since its value sizes the arrays indexed by Family.
    kFamilyCount
};

// Each family's name, HELP and TYPE, in the order of the text.
struct FamilyText
{
    const char *name;
    const char *type;
    // Written out unescaped, so it must hold no newline or backslash.
    const char *help;
};

// Rows are found by Family value, not by name: two swapped rows would still compile and put
// samples under the wrong metric, and a missing row would leave null pointers at the end.
constexpr FamilyText kFamilies[kFamilyCount] = {
    {"karvex_device_info", "gauge",
     "A device of the bridge, always 1: where it is reached and how"},
    {"karvex_poll_errors_total", "counter",
     "Polls that came to nothing, by why: not sent, the session ended, silence"},
    {"karvex_up", "gauge",
     "1 while the device answers and accepts the password, 0 while it does not"},
    {"karvex_device_refused", "gauge", "1 while the device refuses the password"},
    {"karvex_last_reply_timestamp_seconds", "gauge",
     "When the device last replied, in seconds since the epoch"},
    {"karvex_input", "gauge", "An input as last read: 1 on, 0 off"},
    {"karvex_output", "gauge", "An output as last read: 1 on, 0 off"},
    {"karvex_load_error", "gauge", "1 while the device reports a load error"},
    {"karvex_pulses_total", "counter",
     "A counter of the device as last read; a clear or a restart resets it"},
    {"karvex_reconnects_total", "counter",
     "Attempts to open the device's session again after it ended"},
    {"karvex_output_discrepancies_total", "counter",
     "Commands whose read-back showed other outputs than they asked for"},
    {"karvex_device_restarts_total", "counter",
     "Restarts of the device, told by its counters or its outputs"},
    {"karvex_missed_pulses_total", "counter",
     "Pulses a counter counted that the polls of its input never saw"},
    {"karvex_commands_total", "counter", "Commands sent, by their result"},
    {"karvex_reply_duration_seconds", "histogram",
     "From a poll of the inputs to the device's reply"},
};

// Indexed by input, output and counter number alike, so none of these may go past 11.
constexpr const char *kChannels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
// The histogram's bounds as le labels, +Inf last.
constexpr const char *kBounds[ReplyHistogram::kBounds.size() + 1] = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",  "0.5",    "1",     "2.5",  "5",     "+Inf"};

void header(std::string &out, const char *name, const char *type, const char *help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
    out.append(name).append(" ").append(type).append("\n");
}

// std::to_chars ignores the locale, so the decimal point stays a point, and it gives a double the
// shortest text that reads back as the same value: 0.25 becomes "0.25". A conversion that failed
// would append nothing.
template <typename T> void number(std::string &out, T value)
{
    // Room enough for the 20 digits of the largest 64-bit integer and the 24 characters a double
    // can need.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, error == std::errc() ? end : text);
}

// One series' line for a device: `name{[channel="N",]device="D"[,extra]} value`, the labels in
// the order of their names. Device names are [a-z0-9_-]: nothing to escape.
class Lines
{
public:
    explicit Lines(const std::string &device) : m_device(device) {}

    // For device "door", value 1 and channel "3", karvex_input comes out as
    // karvex_input{channel="3",device="door"} 1. A null channel or extraName leaves its label out;
    // extra must not be null when extraName is given, and is written unescaped.
    template <typename T>
    void add(std::string &out, const char *name, T value, const char *channel = nullptr,
             const char *extraName = nullptr, const char *extra = nullptr) const
    {
        out.append(name).append("{");
        if (channel)
            out.append("channel=\"").append(channel).append("\",");
        out.append("device=\"").append(m_device).append("\"");
        if (extraName)
            out.append(",").append(extraName).append("=\"").append(extra).append("\"");
        out.append("} ");
        number(out, value);
        out.append("\n");
    }

private:
    // A reference, not a copy: the string must outlive this object, as name does in writeDevice.
    const std::string &m_device;
};

using Parts = std::array<std::string, kFamilyCount>;

// A label value as the format quotes it: a host name is the configuration's, and may hold
// anything.
std::string labelValue(const QString &value)
{
    std::string out;
    // Going byte by byte is enough: in UTF-8 no byte of a multi-byte character equals a quote, a
    // backslash or a newline.
    for (const char ch : value.toStdString()) {
        // The backslash goes in first and the character itself follows below, so a"b becomes a\"b;
        // a newline is replaced by two characters instead.
        if (ch == '\\' || ch == '"')
            out += '\\';
        if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}

// Only appends to parts, so calls for successive devices gather their lines family by family.
void writeDevice(const BridgedDevice &d, Parts &parts)
{
    const DeviceModel &m = d.model();
    const DeviceConfig &config = d.config();
    const std::string name = config.name.toStdString();
    const Lines lines(name);
    // std::to_chars takes no bool, hence the int.
    const auto bit = [](bool on) { return on ? 1 : 0; };
    const auto family = [](Family f) { return kFamilies[f].name; };

    // Put together by hand because Lines::add has room for one extra label, and this series has
    // two.
    parts[DeviceInfo].append("karvex_device_info{device=\"").append(name).append("\",host=\"");
    parts[DeviceInfo].append(labelValue(config.host)).append("\",transport=\"");
    parts[DeviceInfo].append(config.udp ? "udp" : "tcp").append("\"} 1\n");
    // Reasons with a count of 0 get a line too, so the series exists before the first error.
    for (std::size_t i = 0; i < BridgedDevice::kPollErrorNames.size(); ++i)
        lines.add(parts[PollErrors], family(PollErrors), std::uint64_t(d.pollErrors()[i]), nullptr,
                  "reason", BridgedDevice::kPollErrorNames[i]);
    lines.add(parts[Up], family(Up), bit(m.isUp()));
    lines.add(parts[Refused], family(Refused), bit(m.state() == DeviceState::Refused));
    // With no reply time the line is left out, as a 0 would read as 1970. Microseconds become
    // seconds: 1500000 gives 1.5.
    if (m.lastReplyUs() != 0)
        lines.add(parts[LastReply], family(LastReply), double(m.lastReplyUs()) / 1e6);
    // Channel values only while the device is up, as this session read them: a value not read
    // now is no value.
    const auto current = [&m](qint64 seenUs) {
        // A value seen at 4000000 in a session begun at 5000000 belongs to an earlier session and
        // is dropped.
        return m.isUp() && seenUs != 0 && seenUs >= m.sessionStartUs();
    };
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (current(m.input(i).seenUs))
            lines.add(parts[Input], family(Input), bit(m.input(i).lit), kChannels[i]);
        if (config.outputs && current(m.output(i).seenUs))
            lines.add(parts[Output], family(Output), bit(m.output(i).lit), kChannels[i]);
    }
    if (current(m.loadError().seenUs))
        lines.add(parts[LoadError], family(LoadError), bit(m.loadError().lit));
    for (const unsigned n : config.counters) {
        const DeviceModel::Counter &c = m.counter(n);
        if (c.number && current(c.seenUs))
            lines.add(parts[Pulses], family(Pulses), std::uint64_t(c.value), kChannels[n]);
        // Outside the test for a current reading: this is a total the model keeps, so it stays in
        // the text while the device is down.
        if (config.countsInputEdges)
            lines.add(parts[Missed], family(Missed), std::uint64_t(m.totals().missedPulses[n]),
                      kChannels[n]);
    }
    lines.add(parts[Reconnects], family(Reconnects), std::uint64_t(d.reconnects()));
    lines.add(parts[Discrepancies], family(Discrepancies), std::uint64_t(m.totals().discrepancies));
    lines.add(parts[Restarts], family(Restarts), std::uint64_t(m.totals().restarts));
    const auto &outcomes = m.totals().outcomes;
    // The index is cast to Outcome, so the enumerators must follow the order of the array.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        lines.add(parts[Commands], family(Commands), std::uint64_t(outcomes[i]), nullptr, "result",
                  outcomeName(static_cast<CommandResult::Outcome>(i)));
    const ReplyHistogram &h = d.replyDurations();
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= ReplyHistogram::kBounds.size(); ++i) {
        // Prometheus buckets are cumulative while counts holds each bucket's own replies: 2, 3, 0
        // come out as 2, 5, 5. The last round, +Inf, takes h.count, which keeps it equal to the
        // _count line below.
        cumulative = i < ReplyHistogram::kBounds.size() ? cumulative + h.counts[i] : h.count;
        lines.add(parts[ReplyDuration], "karvex_reply_duration_seconds_bucket", cumulative, nullptr,
                  "le", kBounds[i]);
    }
    lines.add(parts[ReplyDuration], "karvex_reply_duration_seconds_sum", h.sum);
    lines.add(parts[ReplyDuration], "karvex_reply_duration_seconds_count", h.count);
}

} // namespace

// A scrape under way: where it stands among the devices, and each family's text so far, a piece
// a slice.
struct Metrics::Scrape
{
    std::optional<QString> last; // the last device written
    std::array<std::vector<std::string>, kFamilyCount> parts;
    MetricsServer::Done reply;
};

// m_server is the last member declared, so it is destroyed first, and the slice timers bound to it
// end before m_devices goes.
Metrics::Metrics() : m_server([this](MetricsServer::Done done) { build(std::move(done)); }) {}

Metrics::~Metrics() = default;

void Metrics::configRead(bool good)
{
    m_configGood = good;
    // A refused read keeps the time of the last one taken.
    if (good)
        m_configGoodSeconds = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

void Metrics::listen(const QString &address)
{
    m_server.listen(address);
}

void Metrics::deviceAdded(BridgedDevice &device)
{
    // The pointer is not owned: the device must live until deviceRemoved. A second device of the
    // same name would take the first one's place.
    m_devices[device.config().name] = &device;
}

void Metrics::deviceRemoved(BridgedDevice &device)
{
    // Found by name, so the name must still be the one it was added under, or a stale pointer
    // stays behind.
    m_devices.erase(device.config().name);
}

std::string Metrics::text() const
{
    Scrape scrape;
    Parts parts;
    for (const auto &[name, device] : m_devices)
        writeDevice(*device, parts);
    for (std::size_t f = 0; f < kFamilyCount; ++f)
        scrape.parts[f].push_back(std::move(parts[f]));
    std::string text;
    for (const std::string &piece : *body(scrape))
        text += piece;
    return text;
}

void Metrics::build(MetricsServer::Done done)
{
    auto scrape = std::make_shared<Scrape>();
    scrape->reply = std::move(done);
    // The first slice runs at once, so with few devices the reply is called before build returns.
    slice(scrape);
}

void Metrics::slice(const std::shared_ptr<Scrape> &scrape)
{
    // At most 500 devices or 2 ms a slice, whichever comes first; the loop runs between them.
    constexpr int kDevices = 500;
    constexpr auto kBudget = std::chrono::milliseconds(2);
    const auto start = std::chrono::steady_clock::now();
    Parts parts;
    // Looked up by name rather than by a kept iterator, which the removal of that device would
    // invalidate. A device added meanwhile under an earlier name waits for the next scrape.
    auto at = scrape->last ? m_devices.upper_bound(*scrape->last) : m_devices.begin();
    for (int n = 1; at != m_devices.end(); ++at, ++n) {
        writeDevice(*at->second, parts);
        scrape->last = at->first;
        // The clock is read only every 50 devices, so a slice can overrun its budget by that many.
        // If 50 take 1.5 ms, the slice ends after 100.
        if (n == kDevices || (n % 50 == 0 && std::chrono::steady_clock::now() - start > kBudget)) {
            // Steps past the device just written, so that the test for the end below is right:
            // with exactly 500 devices the reply goes out now, without an empty slice.
            ++at;
            break;
        }
    }
    for (std::size_t f = 0; f < kFamilyCount; ++f)
        scrape->parts[f].push_back(std::move(parts[f]));
    if (at != m_devices.end()) {
        // The lambda's copy of the pointer keeps the scrape alive until its next slice.
        QTimer::singleShot(0, &m_server, [this, scrape] { slice(scrape); });
        return;
    }
    scrape->reply(body(*scrape));
}

// Moves the text out of the scrape rather than copying it, so it can be called once per scrape.
// The broker, configuration and log values are those of this moment, after the last device was
// written.
MetricsServer::Body Metrics::body(Scrape &scrape) const
{
    auto pieces = std::make_shared<std::vector<std::string>>();
    // Refers into the vector: everything for top must be appended before the loop below adds
    // pieces, which may move the strings.
    std::string &top = pieces->emplace_back();
    header(top, "karvex_build_info", "gauge", "The version of karvexd, always 1");
    top.append("karvex_build_info{version=\"" KARVEX_VERSION "\"} 1\n");
    header(top, "karvex_broker_up", "gauge", "1 while the MQTT broker is connected");
    top.append(m_brokerUp ? "karvex_broker_up 1\n" : "karvex_broker_up 0\n");
    header(top, "karvex_config_last_reload_successful", "gauge",
           "1 when the last read of the configuration was taken, 0 when it was refused");
    top.append(m_configGood ? "karvex_config_last_reload_successful 1\n"
                            : "karvex_config_last_reload_successful 0\n");
    header(top, "karvex_config_last_reload_success_timestamp_seconds", "gauge",
           "When a configuration was last taken, in seconds since the epoch");
    top.append("karvex_config_last_reload_success_timestamp_seconds ");
    // Stays 0 until a configuration has been taken.
    number(top, m_configGoodSeconds);
    top.append("\n");
    header(top, "karvex_log_lines_suppressed_total", "counter",
           "Log lines left out as repeats of their kind; each kind's count is logged when its "
           "window ends");
    top.append("karvex_log_lines_suppressed_total ");
    number(top, std::uint64_t(logLinesSuppressed()));
    top.append("\n");
    for (std::size_t f = 0; f < kFamilyCount; ++f) {
        auto &parts = scrape.parts[f];
        std::string &head = pieces->emplace_back();
        // Written even for a family without samples. It also has to come before the push_back
        // calls, which may invalidate head.
        header(head, kFamilies[f].name, kFamilies[f].type, kFamilies[f].help);
        for (std::string &part : parts) {
            if (!part.empty())
                pieces->push_back(std::move(part));
        }
    }
    return pieces;
}

} // namespace karvex::bridge
