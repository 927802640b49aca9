// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "channels.h"
#include "recording.h"
#include "replyreader.h"
#include "requests.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace karvex {

// Where a device stands, as far as its replies tell.
enum class DeviceState : std::uint8_t
{
    Closed,     // no session, and none wanted (never opened, or closed by the operator)
    Connecting, // a session is opening, or open but nothing accepted has come back yet
    Online,     // it answers, and accepts the password
    Silent,     // the session is open but requests have gone unanswered for the timeout
    Refused,    // it answers, but refuses the password
    Unreachable // a session could not be had, or ended without the operator
};
// "closed", "connecting", "online", "silent", "refused", "unreachable".
const char *stateName(DeviceState state);

// A channel's value changed, as one reply showed it.
struct Change
{
    Channel channel; // Input, Output, Counter or LoadError
    // Inputs, outputs and the load error: 1 or 0. Counters: the reading.
    std::uint64_t value = 0;
    // Counters: false when the device's text was not a number (value is then 0).
    bool number = true;
    // The reply that showed it, and the one before that still showed the old value (0 when
    // this is the channel's first reading): the change happened in between. Microseconds since
    // the epoch, UTC.
    qint64 timeUs = 0;
    qint64 afterUs = 0;
};

// What the model infers beyond the values themselves.
struct Event
{
    enum class Kind : std::uint8_t
    {
        // A read-back did not show what a command asked: `outputs` the ones that did not follow.
        Discrepancy,
        // The device started again: a counter lower than before without a clear (`channel`),
        // or all outputs off on the first read of a session where the last proven state had
        // some on (`channel` -1). `outputs` the last proven outputs.
        Restart,
        // Counter `channel` advanced by `count` more than the rising edges of its input that
        // the reads showed: pulses that came and went between two reads.
        MissedPulses
    };
    Kind kind = Kind::Discrepancy;
    qint64 timeUs = 0;
    qint64 afterUs = 0;
    std::int8_t channel = -1;
    std::int32_t outputs = 0;
    // Discrepancy: what was asked of `outputs` and what the read-back showed (all 12).
    std::int32_t expected = 0;
    std::int32_t actual = 0;
    // MissedPulses: how many. Restart by a counter: its reading before (`from`) and now.
    std::uint64_t count = 0;
    std::uint64_t from = 0;
};
// "discrepancy", "restart", "missed pulses".
const char *eventName(Event::Kind kind);
// The event as a recording's event line keeps it (its "after" line aside).
EventFields recordedEvent(const Event &event);
// One line for a log or a watch: "outputs 3, 5 did not follow", "counter 2 missed 4 pulses".
std::string eventText(const Event &event);

// How a command ended, once its read-back came or its deadline passed.
struct CommandResult
{
    enum class Outcome : std::uint8_t
    {
        Done,        // the read-back proved it (or there is nothing to prove: a clear)
        Discrepancy, // the read-back showed other states
        Timeout,     // no read-back within the deadline
        Offline,     // the device was not up, or the session ended before the read-back
        Refused      // the device refused the password
    };
    std::uint64_t id = 0;
    Intent intent;
    Outcome outcome = Outcome::Done;
    // The outputs the read-back showed (Done, Discrepancy), and those that did not follow.
    std::int32_t outputs = 0;
    std::int32_t failed = 0;
    qint64 timeUs = 0;
};
// "done", "discrepancy", "timeout", "offline", "refused".
const char *outcomeName(CommandResult::Outcome outcome);
// The discrepancy a command's result tells: the outputs that did not follow, what was asked of
// all twelve and what the read-back showed, at the result's time.
Event discrepancyOf(const CommandResult &result);

// The device's state moved.
struct StateChange
{
    DeviceState state = DeviceState::Closed;
    DeviceState previous = DeviceState::Closed;
    qint64 sinceUs = 0;
    // Why, where there is more to say: the link's reason for an end, the time without a reply.
    std::string reason;
};

class DeviceModel;

// Every front end is one of these: it is told, in order, what the model learnt. A listener may
// read the model from inside any call; it must not feed it.
class ModelListener
{
public:
    virtual ~ModelListener() = default;
    virtual void stateChanged(const DeviceModel &, const StateChange &) {}
    virtual void changed(const DeviceModel &, const Change &) {}
    virtual void eventFound(const DeviceModel &, const Event &) {}
    virtual void commandDone(const DeviceModel &, const CommandResult &) {}
    // One reply has been read; its changes (if any) came before this call. For a front end that
    // writes one message per reply.
    virtual void replyRead(const DeviceModel &, const Reply &, bool changed) { (void)changed; }
};

// What the model needs to know of the device beyond its replies.
struct ModelSettings
{
    // Requests unanswered for this long make the device silent; a command's read-back that does
    // not come within it times out.
    std::chrono::milliseconds timeout{3000};
    // Counter n counts the rising edges of input n.
    bool countsInputEdges = false;
};

// The one model of what a device did, for every front end: fed with what its session tells
// (opens, ends, requests sent, replies read, each with its time), it keeps each channel's last
// reading and tells typed changes, events and command results to its listeners. Plain C++ on a
// clock it is given: tests feed it tables.
class DeviceModel
{
public:
    struct Digital
    {
        bool known = false;
        bool lit = false;
        qint64 seenUs = 0; // the last reply that showed this value
    };
    struct Counter
    {
        bool known = false;
        bool number = false;
        std::uint64_t value = 0;
        qint64 seenUs = 0;
    };
    struct Totals
    {
        std::uint64_t discrepancies = 0;
        std::uint64_t restarts = 0;
        std::array<std::uint64_t, kChannelCount> missedPulses{};
        std::array<std::uint64_t, 5> outcomes{}; // by CommandResult::Outcome
    };

    explicit DeviceModel(ModelSettings settings = {});

    void addListener(ModelListener *listener);
    void removeListener(ModelListener *listener);
    const ModelSettings &settings() const { return m_settings; }

    // --- fed by the session ---
    void opening(qint64 us);
    void connected(qint64 us);
    // The session ended; `byUser` when the operator closed it. Values stay as last read but are
    // no longer current.
    void closed(qint64 us, std::string reason, bool byUser);
    // An open failed before any session began.
    void openFailed(qint64 us, std::string reason);
    // A request went out. Returns the id its result will carry (0 for a request that commands
    // nothing: a read).
    std::uint64_t requestSent(const Request &request, qint64 us);
    void replied(const Reply &reply, qint64 us);
    // Time has passed: a silence, a command's deadline. Cheap; call it whenever convenient.
    void check(qint64 us);
    // The earliest time at which check() may have something to tell, if any.
    std::optional<qint64> nextDeadline() const;

    // --- read by the front ends ---
    DeviceState state() const { return m_state; }
    qint64 stateSinceUs() const { return m_stateSince; }
    // Online: values read in this session are what the device says now.
    bool isUp() const { return m_state == DeviceState::Online; }
    // The last readings, current only while isUp(); `seenUs` tells whether this session read
    // them (seenUs >= sessionStartUs()).
    const Digital &input(std::size_t n) const { return m_inputs.at(n); }
    const Digital &output(std::size_t n) const { return m_outputs.at(n); }
    const Counter &counter(std::size_t n) const { return m_counters.at(n); }
    const Digital &loadError() const { return m_loadError; }
    // The masks, once every channel of them has been read.
    std::optional<std::int32_t> inputs() const { return maskOf(m_inputs); }
    std::optional<std::int32_t> outputs() const { return maskOf(m_outputs); }
    qint64 sessionStartUs() const { return m_sessionStart; }
    // When the last reply of any kind came (0: never).
    qint64 lastReplyUs() const { return m_lastReply; }
    const Totals &totals() const { return m_totals; }
    std::size_t pendingCommands() const { return m_pending.size(); }

private:
    struct Pending
    {
        std::uint64_t id;
        Intent intent;
        qint64 sentUs;
        // Outputs replies to wait for before judging: those asked for before this one, and its
        // own.
        std::uint32_t repliesNeeded;
        std::uint32_t repliesSeen = 0;
        std::optional<std::int32_t> lastSeen; // the newest outputs read-back since it went out
    };

    void setState(DeviceState state, qint64 us, std::string reason = {});
    void accepted(qint64 us);
    void digital(Digital &slot, Channel channel, bool lit, qint64 us, bool &changed);
    void mask(std::array<Digital, kChannelCount> &row, ChannelKind kind, std::int32_t mask,
              qint64 us, bool &changed);
    void inputsRead(std::int32_t mask, qint64 us, bool &changed);
    void oneInput(std::size_t n, bool lit, qint64 us, bool &changed);
    void outputsRead(std::int32_t mask, qint64 us, bool &changed);
    void counterRead(std::size_t n, std::optional<std::uint64_t> value, qint64 us, bool &changed);
    void loadErrorReported(qint64 us, bool &changed);
    void settleLoadError(bool &changed);
    void restart(Event event);
    // True when the command is over.
    bool judge(const Pending &pending, bool final, qint64 us);
    void finish(const Pending &pending, CommandResult::Outcome outcome, std::int32_t outputs,
                std::int32_t failed, qint64 us);
    void endPending(CommandResult::Outcome outcome, qint64 us);
    static std::optional<std::int32_t> maskOf(const std::array<Digital, kChannelCount> &row);

    template <typename Call> void tell(Call call)
    {
        for (ModelListener *listener : m_listeners)
            call(*listener);
    }

    ModelSettings m_settings;
    std::vector<ModelListener *> m_listeners;
    DeviceState m_state = DeviceState::Closed;
    qint64 m_stateSince = 0;
    qint64 m_sessionStart = 0;
    qint64 m_lastReply = 0;
    // The first request sent since the last reply: requests unanswered since then.
    qint64 m_unansweredSince = 0;
    bool m_sessionOpen = false;

    std::array<Digital, kChannelCount> m_inputs{};
    std::array<Digital, kChannelCount> m_outputs{};
    std::array<Counter, kChannelCount> m_counters{};
    Digital m_loadError;

    // The device follows each inputs reply with its load-error report while the error stands:
    // after an inputs reply the load error is open until the next reply tells.
    bool m_loadErrorOpen = false;
    qint64 m_inputsReplyUs = 0;

    // Proven outputs and the restart rules.
    bool m_outputsReadInSession = false;
    // The outputs before they last changed, and when: a restart found by a counter after the
    // outputs of the same poll read all off puts back those before.
    std::int32_t m_outputsBeforeChange = 0;
    qint64 m_outputsChangedUs = 0;
    std::array<bool, kChannelCount> m_counterCleared{};
    std::array<bool, kChannelCount> m_counterBaseline{}; // read in this session, since any restart
    // Set for every counter when a restart is told: a counter found lower then is the same one.
    std::array<bool, kChannelCount> m_restartTold{};

    // Missed pulses: rising edges of input n since counter n was last read, and the excess of
    // the last period, held until the next read tells whether an edge was only late.
    std::array<std::uint64_t, kChannelCount> m_edges{};
    std::array<std::uint64_t, kChannelCount> m_heldMissed{};
    std::array<qint64, kChannelCount> m_heldAfter{};
    std::array<qint64, kChannelCount> m_heldTime{};

    std::deque<Pending> m_pending;
    std::uint64_t m_nextId = 1;
    // Outputs replies asked for and not yet come: a command's read-back is the one after them.
    std::uint32_t m_outputsAsked = 0;
    qint64 m_outputsAskedUs = 0;

    Totals m_totals;
};

} // namespace karvex
