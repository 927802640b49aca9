/*
 * Plays a device in memory: it answers parsed requests with reply texts and moves its inputs by
 * the pattern in the settings. answer() picks the action by the request's name, and requests that
 * switch outputs go through changeOutputs(), which also raises the load error. With the Mirror
 * pattern that call passes the outputs on to setInputs(), which step() uses for the moving
 * patterns. Counters rise only in setInputs(), so a new input state has to go through it for its
 * pulses to count.
 */
#include "devicemodel.h"

#include "channels.h"

#include <bit>

namespace karvex::sim {

namespace {

const std::string kLoadError = "error;1";
const std::string kDenied = "auth;denied";

std::string unknown(std::string_view what)
{
    return "unknown;" + std::string(what);
}

// Folds only A to Z, so the result does not depend on the locale.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char ch) {
            return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

// Gives -1 unless the prefix is followed by a channel number and nothing else: "counter7" gives 7,
// "counter" and "counter07" give -1. "counterclear3" does not pass as a "counter" name either, as
// its rest is no number.
int channelSuffix(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return -1;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
        return -1;
    int value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9')
            return -1;
        value = value * 10 + (ch - '0');
    }
    return value < static_cast<int>(kChannelCount) ? value : -1;
}

DeviceModel::DeviceModel(const DeviceSettings &settings)
    : m_settings(settings), m_random(settings.seed)
{
    // The inputs are set directly here, not by setInputs(), so those lit at the start count no
    // pulse.
    switch (m_settings.pattern) {
    case InputPattern::Mirror:
        break;
    case InputPattern::Walk:
        m_inputs = io_mask[0];
        break;
    case InputPattern::Random:
        m_inputs = static_cast<std::int32_t>(m_random() & kAllChannels);
        break;
    case InputPattern::Fixed:
        m_inputs = m_settings.fixedMask & kAllChannels;
        break;
    }
}

std::vector<std::string> DeviceModel::answer(const ParsedRequest &request)
{
    // Comes before all else, so a request with a wrong password changes nothing.
    if (!request.passwordOk)
        return {kDenied};

    const std::string &name = request.name;
    if (name == "input")
        return inputsReplies();
    if (name == "output")
        return {outputsReply()};
    if (name == "errorclear") {
        // Clearing the error switches the load off, or it would be back at once.
        m_loadError = false;
        // The flag has to be down by now, as changeOutputs() adds the error reply whenever it
        // finds it set.
        return changeOutputs(0);
    }
    if (name == "outputaccess") {
        // A missing state and one that is not hexadecimal end in the same reply, with the outputs
        // left as they were.
        const auto mask = request.state ? hex_value(*request.state) : std::nullopt;
        if (!mask)
            return {unknown("State")};
        return changeOutputs(*mask & kAllChannels);
    }
    if (const int channel = channelSuffix(name, "outputaccess"); channel >= 0) {
        const std::string state = request.state.value_or("");
        if (equalsNoCase(state, "ON"))
            return changeOutputs(m_outputs | io_mask[channel]);
        if (equalsNoCase(state, "OFF"))
            return changeOutputs(m_outputs & ~io_mask[channel]);
        return {unknown("State")};
    }
    if (const int channel = channelSuffix(name, "counterclear"); channel >= 0) {
        m_counters[channel] = 0;
        return {"counter" + std::to_string(channel) + ";0"};
    }
    if (const int channel = channelSuffix(name, "counter"); channel >= 0)
        return {"counter" + std::to_string(channel) + ";" + std::to_string(m_counters[channel])};
    return {unknown(name)};
}

std::vector<std::string> DeviceModel::inputsReplies() const
{
    std::vector<std::string> replies{"input;" + mask_text(m_inputs)};
    // The error follows as a second reply to every input request until it is cleared.
    if (m_loadError)
        replies.push_back(kLoadError);
    return replies;
}

void DeviceModel::step()
{
    switch (m_settings.pattern) {
    case InputPattern::Walk:
        // After the last channel the walk starts again at channel 0.
        m_walkPos = (m_walkPos + 1) % kChannelCount;
        setInputs(io_mask[m_walkPos]);
        break;
    case InputPattern::Random:
        setInputs(static_cast<std::int32_t>(m_random() & kAllChannels));
        break;
    case InputPattern::Mirror:
    case InputPattern::Fixed:
        break;
    }
}

std::vector<std::string> DeviceModel::changeOutputs(std::int32_t mask)
{
    m_outputs = mask;
    // Exactly maxOn outputs are still allowed; one more raises the error. It is only ever set
    // here, so switching outputs off later does not end it. The outputs stay as asked even then.
    if (std::popcount(static_cast<std::uint32_t>(m_outputs)) > m_settings.maxOn)
        m_loadError = true;
    if (m_settings.pattern == InputPattern::Mirror)
        setInputs(m_outputs);
    std::vector<std::string> replies{outputsReply()};
    if (m_loadError)
        replies.push_back(kLoadError);
    return replies;
}

void DeviceModel::setInputs(std::int32_t mask)
{
    // Only inputs going from dark to lit count. From 0011 to 0110 in binary, rising is 0100:
    // counter 2 goes up, while input 1 stays lit and input 0 goes dark without a count. The old
    // m_inputs is needed for this, so it is replaced last.
    const std::int32_t rising = mask & ~m_inputs;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (channelSet(rising, i))
            ++m_counters[i];
    }
    m_inputs = mask;
}

std::string DeviceModel::outputsReply() const
{
    return "output;" + mask_text(m_outputs);
}

} // namespace karvex::sim
