// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "devicemodel.h"

#include "channels.h"

#include <algorithm>
#include <bit>

namespace karvex {

namespace {

// Turns a session's opens, ends, requests and replies into per-channel readings, and tells
// listeners about changes, inferred events and command results. A reply first moves the device
// state, then settles an open load error, then updates its channels; the notice that the reply was
// read comes last. Commands wait in a queue in sending order until an outputs reply proves or
// disproves them, the timeout passes or the session ends. Old readings survive a reconnect so that
// a restart can be seen across sessions, while edge counts and counter baselines begin afresh.
// Times come from the caller, so silence and timeouts are noticed when check runs.
qint64 toUs(std::chrono::milliseconds ms)
{
    return static_cast<qint64>(ms.count()) * 1000;
}

std::string channelList(std::int32_t mask)
{
    std::string text;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (!channelSet(mask, i))
            continue;
        if (!text.empty())
            text += ", ";
        text += std::to_string(i);
    }
    return text;
}

} // namespace

const char *stateName(DeviceState state)
{
    switch (state) {
    case DeviceState::Closed:
        return "closed";
    case DeviceState::Connecting:
        return "connecting";
    case DeviceState::Online:
        return "online";
    case DeviceState::Silent:
        return "silent";
    case DeviceState::Refused:
        return "refused";
    case DeviceState::Unreachable:
        return "unreachable";
    }
    return "closed";
}

const char *eventName(Event::Kind kind)
{
    switch (kind) {
    case Event::Kind::Discrepancy:
        return "discrepancy";
    case Event::Kind::Restart:
        return "restart";
    case Event::Kind::MissedPulses:
        return "missed pulses";
    }
    return "discrepancy";
}

// A counter's readings before and after a restart are not carried over: for a restart the record
// holds the channel and the outputs that were on. Missed pulses leave the switch and are built by
// the last return.
EventFields recordedEvent(const Event &event)
{
    switch (event.kind) {
    case Event::Kind::Discrepancy:
        return {.kind = EventKind::Discrepancy,
                .failed = event.outputs,
                .asked = event.expected,
                .read = event.actual};
    case Event::Kind::Restart:
        return {.kind = EventKind::Restart, .channel = event.channel, .before = event.outputs};
    case Event::Kind::MissedPulses:
        break;
    }
    return {.kind = EventKind::MissedPulses, .channel = event.channel, .count = event.count};
}

std::string eventText(const Event &event)
{
    switch (event.kind) {
    case Event::Kind::Discrepancy: {
        // One set bit picks the singular: a mask with just channel 3 gives "output 3", one with
        // channels 3 and 5 gives "outputs 3, 5".
        const bool one = std::has_single_bit(static_cast<std::uint32_t>(event.outputs));
        return (one ? "output " : "outputs ") + channelList(event.outputs) +
               " did not follow (asked " + mask_text(event.expected) + ", read " +
               mask_text(event.actual) + ")";
    }
    case Event::Kind::Restart:
        // Channel -1 marks a restart found from the outputs, which has no counter readings to
        // show.
        if (event.channel >= 0)
            return "the device restarted: counter " + std::to_string(event.channel) +
                   " fell from " + std::to_string(event.from) + " to " +
                   std::to_string(event.count);
        return "the device restarted: all outputs off, were " + mask_text(event.outputs);
    case Event::Kind::MissedPulses:
        return "counter " + std::to_string(event.channel) + " missed " +
               std::to_string(event.count) + (event.count == 1 ? " pulse" : " pulses");
    }
    return {};
}

const char *outcomeName(CommandResult::Outcome outcome)
{
    switch (outcome) {
    case CommandResult::Outcome::Done:
        return "done";
    case CommandResult::Outcome::Discrepancy:
        return "discrepancy";
    case CommandResult::Outcome::Timeout:
        return "timeout";
    case CommandResult::Outcome::Offline:
        return "offline";
    case CommandResult::Outcome::Refused:
        return "refused";
    }
    return "done";
}

Event discrepancyOf(const CommandResult &result)
{
    Event event;
    event.kind = Event::Kind::Discrepancy;
    event.timeUs = result.timeUs;
    event.outputs = result.failed;
    // Outputs the command did not touch take their read-back value, so they cannot look like
    // failures. With read-back 0101, command mask 0011 and wanted 0010, expected is 0100 | 0010 =
    // 0110, which differs from the read-back in just the two commanded bits.
    event.expected = (result.outputs & ~result.intent.mask) | result.intent.outputs;
    event.actual = result.outputs;
    return event;
}

DeviceModel::DeviceModel(ModelSettings settings) : m_settings(settings) {}

// Adding the same listener twice has no effect, so it is told once. The pointer is kept but not
// owned: remove the listener before it is destroyed. Do not add or remove from inside a listener
// call, because tell is then walking this vector.
void DeviceModel::addListener(ModelListener *listener)
{
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void DeviceModel::removeListener(ModelListener *listener)
{
    std::erase(m_listeners, listener);
}

// Staying in the same state tells nobody, keeps the time the state began and drops the new reason;
// repeated failed opens are therefore reported once. The new state is stored before the listeners
// are told, so they read it from the model.
void DeviceModel::setState(DeviceState state, qint64 us, std::string reason)
{
    if (state == m_state)
        return;
    const StateChange change{state, m_state, us, std::move(reason)};
    m_state = state;
    m_stateSince = us;
    tell([&](ModelListener &l) { l.stateChanged(*this, change); });
}

void DeviceModel::opening(qint64 us)
{
    // A device that stays away is unreachable through every attempt, not connecting by turns.
    if (m_state == DeviceState::Closed)
        setState(DeviceState::Connecting, us);
}

// Clears what belongs to one session. The last readings stay: outputsRead and counterRead compare
// against them to find a restart that happened while the link was down. A zero in
// m_unansweredSince means that no request is waiting.
void DeviceModel::connected(qint64 us)
{
    m_sessionOpen = true;
    m_sessionStart = us;
    m_unansweredSince = 0;
    m_loadErrorOpen = false;
    m_outputsReadInSession = false;
    m_outputsAsked = 0;
    m_counterBaseline.fill(false);
    m_edges.fill(0);
    m_heldMissed.fill(0);
    setState(DeviceState::Connecting, us);
}

void DeviceModel::closed(qint64 us, std::string reason, bool byUser)
{
    // An excess held for the next read is dropped: it cannot be told from a late edge now.
    m_heldMissed.fill(0);
    m_loadErrorOpen = false;
    m_sessionOpen = false;
    // Waiting commands end before the state moves, so listeners get the Offline results while the
    // model still shows the old state.
    endPending(CommandResult::Outcome::Offline, us);
    setState(byUser ? DeviceState::Closed : DeviceState::Unreachable, us, std::move(reason));
}

void DeviceModel::openFailed(qint64 us, std::string reason)
{
    m_sessionOpen = false;
    endPending(CommandResult::Outcome::Offline, us);
    setState(DeviceState::Unreachable, us, std::move(reason));
}

// Commands that go out without a session, and clears, are finished inside this call, so their
// commandDone arrives before the caller has the id. Ids start at 1, which leaves 0 free to mean a
// read.
std::uint64_t DeviceModel::requestSent(const Request &request, qint64 us)
{
    // Later requests do not move this time: silence is measured from the oldest request since the
    // last reply.
    if (m_sessionOpen && m_unansweredSince == 0)
        m_unansweredSince = us;
    const Intent &intent = request.intent;
    switch (intent.kind) {
    case Intent::Kind::None:
    case Intent::Kind::ReadInputs:
    case Intent::Kind::ReadCounter:
        return 0;
    case Intent::Kind::ReadOutputs:
        ++m_outputsAsked;
        m_outputsAskedUs = us;
        return 0;
    case Intent::Kind::SetOutputs:
    case Intent::Kind::ClearCounter:
    case Intent::Kind::ClearLoadError:
        break;
    }

    const std::uint64_t id = m_nextId++;
    // Replies already asked for may show the outputs as they were before this command. With two
    // outputs reads unanswered, m_outputsAsked is 2 and the command needs 3 replies before a
    // mismatch counts against it.
    const Pending pending{id, intent, us, m_outputsAsked + 1, 0, std::nullopt};
    if (!m_sessionOpen) {
        finish(pending, CommandResult::Outcome::Offline, 0, 0, us);
        return id;
    }
    if (intent.kind == Intent::Kind::ClearCounter && intent.channel >= 0) {
        const auto n = static_cast<std::size_t>(intent.channel);
        // What it reads next starts afresh: lower is no restart, and no pulse was missed.
        m_counterCleared[n] = true;
        m_counterBaseline[n] = false;
        m_heldMissed[n] = 0;
    }
    if (intent.kind != Intent::Kind::SetOutputs) {
        // A clear has no read-back that proves it; and a load error's clear may switch outputs,
        // so its answer is counted among the outputs replies to wait for.
        if (intent.kind == Intent::Kind::ClearLoadError) {
            ++m_outputsAsked;
            m_outputsAskedUs = us;
        }
        finish(pending, CommandResult::Outcome::Done, 0, 0, us);
        return id;
    }
    ++m_outputsAsked;
    m_outputsAskedUs = us;
    m_pending.push_back(pending);
    return id;
}

// Replies outside a session are ignored. A refusal ends every waiting command and touches no
// reading; any other reply makes the device online before its values are told, so listeners
// already see isUp() true when changes arrive.
void DeviceModel::replied(const Reply &reply, qint64 us)
{
    if (!m_sessionOpen)
        return;
    m_lastReply = us;
    m_unansweredSince = 0;
    bool changed = false;
    if (reply.kind == Reply::Kind::Refused) {
        endPending(CommandResult::Outcome::Refused, us);
        setState(DeviceState::Refused, us);
        tell([&](ModelListener &l) { l.replyRead(*this, reply, false); });
        return;
    }
    if (m_state != DeviceState::Online)
        setState(DeviceState::Online, us);
    // This has to run before the switch: an inputs reply opens the question again for itself, and
    // settling afterwards would answer it before the next reply had come.
    if (m_loadErrorOpen && reply.kind != Reply::Kind::LoadError)
        settleLoadError(changed);

    switch (reply.kind) {
    case Reply::Kind::AllInputs:
        inputsRead(reply.mask, us, changed);
        break;
    case Reply::Kind::OneInput:
        if (reply.channel >= 0)
            oneInput(static_cast<std::size_t>(reply.channel), reply.lit, us, changed);
        break;
    case Reply::Kind::AllOutputs:
        outputsRead(reply.mask, us, changed);
        break;
    case Reply::Kind::Counter:
        if (reply.channel >= 0)
            counterRead(static_cast<std::size_t>(reply.channel), counterReading(reply.value), us,
                        changed);
        break;
    case Reply::Kind::LoadError:
        loadErrorReported(us, changed);
        break;
    case Reply::Kind::None:
    case Reply::Kind::Refused:
        break;
    }
    tell([&](ModelListener &l) { l.replyRead(*this, reply, changed); });
}

// Commands are queued in sending order, so the loop can stop at the first one still within its
// time. An expired command is judged on the newest read-back it saw, if any: a mismatch then
// becomes a discrepancy, and no read-back at all a timeout.
void DeviceModel::check(qint64 us)
{
    const qint64 timeout = toUs(m_settings.timeout);
    // Without this, each lost reply would leave the count too high, and later commands would wait
    // for replies that never come.
    if (m_outputsAsked != 0 && us - m_outputsAskedUs >= timeout)
        m_outputsAsked = 0; // replies lost on the way: none are waited for any more
    while (!m_pending.empty() && us - m_pending.front().sentUs >= timeout) {
        const Pending pending = m_pending.front();
        m_pending.pop_front();
        if (!judge(pending, true, us))
            finish(pending, CommandResult::Outcome::Timeout, 0, 0, us);
    }
    if (m_sessionOpen && m_unansweredSince != 0 && us - m_unansweredSince >= timeout &&
        m_state != DeviceState::Silent) {
        // The reason gives the real waiting time, not the setting: unanswered since 1,000,000 and
        // checked at 4,250,000 gives 3250 ms.
        const qint64 ms = (us - m_unansweredSince) / 1000;
        setState(DeviceState::Silent, us, "no reply for " + std::to_string(ms) + " ms");
    }
}

// The front command is the oldest, so its deadline is the earliest of them all. The expiry of
// m_outputsAsked is left out because it tells listeners nothing.
std::optional<qint64> DeviceModel::nextDeadline() const
{
    std::optional<qint64> next;
    const qint64 timeout = toUs(m_settings.timeout);
    if (!m_pending.empty())
        next = m_pending.front().sentUs + timeout;
    if (m_sessionOpen && m_unansweredSince != 0 && m_state != DeviceState::Silent)
        next = std::min(next.value_or(m_unansweredSince + timeout), m_unansweredSince + timeout);
    return next;
}

// A first reading counts as a change, with afterUs 0. The change is built before the slot is
// overwritten, since it needs the old seenUs; the slot is updated before the listeners are told.
void DeviceModel::digital(Digital &slot, Channel channel, bool lit, qint64 us, bool &changed)
{
    if (!slot.known || slot.lit != lit) {
        const Change change{channel, lit ? 1u : 0u, true, us, slot.known ? slot.seenUs : 0};
        slot = {true, lit, us};
        changed = true;
        tell([&](ModelListener &l) { l.changed(*this, change); });
        return;
    }
    slot.seenUs = us;
}

// Channels are updated and told one at a time, so a listener that reads the whole mask during a
// change can see new values for the lower channels and old ones for the rest.
void DeviceModel::mask(std::array<Digital, kChannelCount> &row, ChannelKind kind, std::int32_t mask,
                       qint64 us, bool &changed)
{
    for (std::size_t i = 0; i < kChannelCount; ++i)
        digital(row[i], {kind, static_cast<std::uint8_t>(i)}, channelSet(mask, i), us, changed);
}

void DeviceModel::oneInput(std::size_t n, bool lit, qint64 us, bool &changed)
{
    Digital &slot = m_inputs[n];
    // A rising edge needs a dark reading from this session; one from before it says nothing about
    // when the input rose. The test must come before digital overwrites the slot.
    if (lit && slot.known && !slot.lit && slot.seenUs >= m_sessionStart)
        ++m_edges[n];
    digital(slot, {ChannelKind::Input, static_cast<std::uint8_t>(n)}, lit, us, changed);
}

void DeviceModel::inputsRead(std::int32_t mask, qint64 us, bool &changed)
{
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const Digital &slot = m_inputs[i];
        if (channelSet(mask, i) && slot.known && !slot.lit && slot.seenUs >= m_sessionStart)
            ++m_edges[i];
    }
    this->mask(m_inputs, ChannelKind::Input, mask, us, changed);
    m_loadErrorOpen = true;
    m_inputsReplyUs = us;
}

void DeviceModel::outputsRead(std::int32_t mask, qint64 us, bool &changed)
{
    mask &= 0xFFF;
    // Taken before the row is overwritten below: both the restart test and the before-change
    // memory need the old outputs.
    const std::optional<std::int32_t> proven = outputs();
    // All off counts as a restart just on the session's first outputs read, and with no command
    // waiting, since a waiting command could itself have switched them off.
    if (!m_outputsReadInSession && mask == 0 && proven && *proven != 0 && m_pending.empty()) {
        Event event;
        event.kind = Event::Kind::Restart;
        event.timeUs = us;
        // An outputs reply refreshes all the slots together, so the time of slot 0 stands for the
        // whole row.
        event.afterUs = m_outputs[0].seenUs;
        event.outputs = *proven;
        restart(event);
    }
    m_outputsReadInSession = true;
    if (proven && *proven != mask) {
        m_outputsBeforeChange = *proven;
        m_outputsChangedUs = us;
    }
    this->mask(m_outputs, ChannelKind::Output, mask, us, changed);

    // The count is unsigned and may already be 0, for instance after check gave up on lost
    // replies; going below would wrap.
    if (m_outputsAsked != 0)
        --m_outputsAsked;
    // One reply can finish several commands. A finished one is erased after its listeners were
    // told, so pendingCommands() still includes it during that call, and feeding the model from
    // there would upset this walk of the queue.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        ++it->repliesSeen;
        it->lastSeen = mask;
        if (judge(*it, false, us))
            it = m_pending.erase(it);
        else
            ++it;
    }
}

bool DeviceModel::judge(const Pending &pending, bool final, qint64 us)
{
    if (!pending.lastSeen)
        return false;
    const std::int32_t seen = *pending.lastSeen;
    // Differences outside the command's mask are ignored. Seen 0101, wanted 0010 and mask 0011
    // give 0111 & 0011 = 0011, so both commanded outputs failed.
    const std::int32_t failed = (seen ^ pending.intent.outputs) & pending.intent.mask;
    if (failed == 0) {
        finish(pending, CommandResult::Outcome::Done, seen, 0, us);
        return true;
    }
    // A match ends the command on whichever reply shows it, but a mismatch may come from a reply
    // asked for earlier, so it waits for the command's own read-back or the deadline.
    if (!final && pending.repliesSeen < pending.repliesNeeded)
        return false;
    Event event = discrepancyOf(
        {pending.id, pending.intent, CommandResult::Outcome::Discrepancy, seen, failed, us});
    event.afterUs = pending.sentUs;
    ++m_totals.discrepancies;
    tell([&](ModelListener &l) { l.eventFound(*this, event); });
    finish(pending, CommandResult::Outcome::Discrepancy, seen, failed, us);
    return true;
}

void DeviceModel::finish(const Pending &pending, CommandResult::Outcome outcome,
                         std::int32_t outputs, std::int32_t failed, qint64 us)
{
    ++m_totals.outcomes[static_cast<std::size_t>(outcome)];
    const CommandResult result{pending.id, pending.intent, outcome, outputs, failed, us};
    tell([&](ModelListener &l) { l.commandDone(*this, result); });
}

// Each command leaves the queue before its result is told, so listeners see a count without it.
// Results go out in sending order.
void DeviceModel::endPending(CommandResult::Outcome outcome, qint64 us)
{
    while (!m_pending.empty()) {
        const Pending pending = m_pending.front();
        m_pending.pop_front();
        finish(pending, outcome, 0, 0, us);
    }
}

// Marking every counter keeps one restart from being told again by each counter that reads lower
// afterwards. Dropping the baselines stops the next readings from being compared with counts from
// before the restart.
void DeviceModel::restart(Event event)
{
    ++m_totals.restarts;
    m_restartTold.fill(true);
    m_counterBaseline.fill(false);
    m_heldMissed.fill(0);
    tell([&](ModelListener &l) { l.eventFound(*this, event); });
}

void DeviceModel::counterRead(std::size_t n, std::optional<std::uint64_t> value, qint64 us,
                              bool &changed)
{
    Counter &c = m_counters[n];
    // Both marks excuse a single read and are used up here, even when the reading is not a number.
    const bool cleared = std::exchange(m_counterCleared[n], false);
    const bool restartTold = std::exchange(m_restartTold[n], false);
    if (value && c.known && c.number && *value < c.value && !cleared && !restartTold) {
        Event event;
        event.kind = Event::Kind::Restart;
        event.timeUs = us;
        event.afterUs = c.seenUs;
        event.channel = static_cast<std::int8_t>(n);
        event.from = c.value;
        event.count = *value;
        event.outputs = outputs().value_or(0);
        // When a poll reads the outputs before the counters, they may already show all off. If
        // they changed after this counter was last seen, the mask from before that change is the
        // one the restart ended.
        if (event.outputs == 0 && m_outputsChangedUs > c.seenUs)
            event.outputs = m_outputsBeforeChange;
        restart(event);
        // This counter has just shown its fall; leaving its mark set would hide a second restart
        // at its next read.
        m_restartTold[n] = false;
    }

    if (m_settings.countsInputEdges && value && m_counterBaseline[n] && c.number &&
        *value >= c.value) {
        const std::uint64_t advance = *value - c.value;
        const std::uint64_t edges = m_edges[n];
        // An edge that the inputs showed only after the counter had it comes one read late:
        // it pays back what the read before seemed to miss.
        if (edges > advance)
            m_heldMissed[n] -= std::min(edges - advance, m_heldMissed[n]);
        if (m_heldMissed[n] != 0) {
            Event event;
            event.kind = Event::Kind::MissedPulses;
            // The event is told one read late, so it carries the times of the read that showed the
            // excess, not of this one.
            event.timeUs = m_heldTime[n];
            event.afterUs = m_heldAfter[n];
            event.channel = static_cast<std::int8_t>(n);
            event.count = m_heldMissed[n];
            m_totals.missedPulses[n] += event.count;
            tell([&](ModelListener &l) { l.eventFound(*this, event); });
        }
        m_heldMissed[n] = advance > edges ? advance - edges : 0;
        m_heldAfter[n] = c.seenUs;
        m_heldTime[n] = us;
    } else {
        m_heldMissed[n] = 0;
    }
    m_edges[n] = 0;
    // Set after the comparison above, so that this reading serves as baseline for the next one; a
    // reading that is not a number gives none.
    m_counterBaseline[n] = value.has_value();

    const bool number = value.has_value();
    const std::uint64_t reading = value.value_or(0);
    // Readings that are not numbers are all stored as value 0, so a different text in place of
    // another is not a change.
    if (!c.known || c.number != number || c.value != reading) {
        const Change change{{ChannelKind::Counter, static_cast<std::uint8_t>(n)},
                            reading,
                            number,
                            us,
                            c.known ? c.seenUs : 0};
        c = {true, number, reading, us};
        changed = true;
        tell([&](ModelListener &l) { l.changed(*this, change); });
        return;
    }
    c.seenUs = us;
}

void DeviceModel::loadErrorReported(qint64 us, bool &changed)
{
    m_loadErrorOpen = false;
    digital(m_loadError, {ChannelKind::LoadError, 0}, true, us, changed);
}

// The dark reading is dated by the inputs reply, so the change told here is older than the reply
// being handled.
void DeviceModel::settleLoadError(bool &changed)
{
    // The inputs reply before this one came without its load-error report: none stood then.
    m_loadErrorOpen = false;
    digital(m_loadError, {ChannelKind::LoadError, 0}, false, m_inputsReplyUs, changed);
}

// Gives no mask until every channel has been read at least once; readings from earlier sessions
// count, which is what lets outputsRead compare across a reconnect.
std::optional<std::int32_t> DeviceModel::maskOf(const std::array<Digital, kChannelCount> &row)
{
    std::int32_t mask = 0;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (!row[i].known)
            return std::nullopt;
        if (row[i].lit)
            mask |= io_mask[i];
    }
    return mask;
}

} // namespace karvex
