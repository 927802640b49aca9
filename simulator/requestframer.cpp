// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "requestframer.h"

namespace karvex::sim {

namespace {

constexpr std::string_view kHead = "GET /";
constexpr std::string_view kPassword = "PW=";
constexpr std::string_view kState = "State=";
constexpr std::size_t kMaxName = 32;

bool isNameChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// True for "outputaccess" with or without a channel behind it; for these names a State part is
// looked for after the password.
bool takesState(std::string_view name)
{
    return name.starts_with("outputaccess");
}

// What the front of the buffer holds: for a complete request, where its parts lie.
struct Step
{
    enum class Kind
    {
        NeedMore,
        Skip,
        Complete
    };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0; // Skip, Complete
    // Offsets count from the front of the data and ends are exclusive: "GET /input?PW=ab&" has
    // nameEnd 10, pwStart 14, pwEnd 16 and length 17.
    std::size_t nameEnd = 0;
    std::size_t pwStart = 0;
    std::size_t pwEnd = 0;
    std::size_t stateStart = std::string_view::npos; // npos: no State value
    std::size_t stateEnd = 0;
};

Step needMore()
{
    return {};
}

Step skip(std::size_t length)
{
    return {Step::Kind::Skip, length};
}

// Bytes up to the next request head, or all of them.
Step skipToNextHead(std::string_view b)
{
    // The search starts at 1 because b itself begins with a head; a match at 0 would skip nothing
    // and take() would never get on.
    const std::size_t next = b.find(kHead, 1);
    return skip(next == std::string_view::npos ? b.size() : next);
}

Step complete(std::size_t end, std::size_t nameEnd, std::size_t pwStart, std::size_t pwEnd,
              std::size_t stateStart = std::string_view::npos, std::size_t stateEnd = 0)
{
    return {Step::Kind::Complete, end, nameEnd, pwStart, pwEnd, stateStart, stateEnd};
}

void assignState(std::optional<std::string> &state, std::string_view value)
{
    if (state)
        state->assign(value);
    else
        state.emplace(value);
}

// Copies the parts into r, whose strings keep their room from the request before.
void fill(ParsedRequest &r, std::string_view b, const Step &step, std::string_view password)
{
    r.name.assign(b.substr(kHead.size(), step.nameEnd - kHead.size()));
    r.password.assign(b.substr(step.pwStart, step.pwEnd - step.pwStart));
    // The verdict is only recorded here; a request with a wrong password is still a complete
    // request.
    r.passwordOk = r.password == password;
    if (step.stateStart == std::string_view::npos)
        r.state.reset();
    else
        assignState(r.state, b.substr(step.stateStart, step.stateEnd - step.stateStart));
    r.raw.assign(b.substr(0, step.length));
    r.passwordPos = step.pwStart;
}

Step parseFront(std::string_view b, std::string_view password, bool final)
{
    if (!b.starts_with(kHead)) {
        if (!final && kHead.starts_with(b))
            return needMore();
        const std::size_t next = b.find(kHead, 1);
        if (next != std::string_view::npos)
            return skip(next);
        if (final)
            return skip(b.size());
        // Keep a tail that may be the start of the next head.
        std::size_t keep = std::min(b.size() - 1, kHead.size() - 1);
        // For "xxGE" the tail "xGE" fails and "GE" fits, so two bytes are skipped and two kept. At
        // least one byte goes each time, as keep starts below b.size().
        while (keep > 0 && !kHead.starts_with(b.substr(b.size() - keep)))
            --keep;
        return skip(b.size() - keep);
    }

    const std::size_t nameStart = kHead.size();
    std::size_t q = nameStart;
    // The loop may take one character more than kMaxName, which is how the check below recognises
    // a name that is too long.
    while (q < b.size() && isNameChar(b[q]) && q - nameStart <= kMaxName)
        ++q;
    if (q == b.size())
        return final ? skip(b.size()) : needMore();
    if (b[q] != '?' || q == nameStart || q - nameStart > kMaxName)
        return skipToNextHead(b);
    const std::string_view name = b.substr(nameStart, q - nameStart);

    const std::string_view afterQuery = b.substr(q + 1);
    if (!afterQuery.starts_with(kPassword)) {
        if (!final && kPassword.starts_with(afterQuery))
            return needMore();
        return skipToNextHead(b);
    }
    const std::size_t pwStart = q + 1 + kPassword.size();
    const bool withState = takesState(name);

    // The device's own password, read whole even when it holds '&'.
    const std::string_view rest = b.substr(pwStart);
    const std::size_t pwEnd = pwStart + password.size();
    // A match ends at the '&' right behind it, whatever follows. Without that '&' the password may
    // be just the start of a longer, different one.
    if (rest.starts_with(password) && rest.size() > password.size() &&
        rest[password.size()] == '&') {
        if (!withState)
            return complete(pwEnd + 1, q, pwStart, pwEnd);
        const std::string_view afterPw = b.substr(pwEnd + 1);
        if (afterPw.starts_with(kState)) {
            const std::size_t valueStart = pwEnd + 1 + kState.size();
            const std::size_t amp = b.find('&', valueStart);
            if (amp != std::string_view::npos)
                return complete(amp + 1, q, pwStart, pwEnd, valueStart, amp);
            if (!final)
                return needMore();
        } else if (!final && kState.starts_with(afterPw)) {
            return needMore();
        }
    } else if (!final && rest.size() <= password.size() && password.starts_with(rest)) {
        // So far all of it fits the device's password, so the next bytes decide: with "abcd"
        // expected, "PW=ab" waits, and so does "PW=abcd" without its '&'.
        return needMore();
    }

    // Some other password: it ends at the last '&' before the next request, or at the end of
    // data that ends with '&' (the client writes each request whole).
    std::size_t limit = b.find(kHead, pwStart);
    if (limit == std::string_view::npos) {
        limit = b.size();
        if (!final && b.back() != '&')
            return needMore();
    }
    const std::string_view span = b.substr(0, limit);
    if (withState) {
        // The last marker counts, so a password may hold the same text: "PW=x&State=1&State=ON&"
        // gives password "x&State=1" and state "ON".
        const std::size_t marker = span.rfind("&State=");
        if (marker != std::string_view::npos && marker >= pwStart) {
            const std::size_t valueStart = marker + 1 + kState.size();
            const std::size_t amp = span.find('&', valueStart);
            if (amp != std::string_view::npos)
                return complete(amp + 1, q, pwStart, marker, valueStart, amp);
        }
        if (!final && limit == b.size())
            return needMore(); // the State part may still come
    }
    // The last '&' ends the password, so "PW=x&y&" gives "x&y". A name that takes a state can also
    // end up here, and its request then carries no state.
    const std::size_t amp = span.rfind('&');
    if (amp == std::string_view::npos || amp < pwStart)
        return skip(limit);
    return complete(amp + 1, q, pwStart, amp);
}

} // namespace

std::string ParsedRequest::masked() const
{
    // Replaces by position, not by search, so the same letters in the name or state stay readable.
    // One star per character keeps the length.
    std::string text = raw;
    if (passwordPos <= text.size())
        text.replace(passwordPos, std::min(password.size(), text.size() - passwordPos),
                     password.size(), '*');
    return text;
}

std::vector<RequestFramer::Item> RequestFramer::feed(std::string_view bytes)
{
    read(bytes);
    return copies();
}

std::vector<RequestFramer::Item> RequestFramer::finish()
{
    readRest();
    return copies();
}

std::span<const RequestFramer::Item> RequestFramer::read(std::string_view bytes)
{
    // With nothing left over, the caller's bytes are parsed where they lie; only an unfinished
    // rest is copied.
    if (m_buffer.empty())
        return take(bytes, false);
    m_buffer.append(bytes);
    return take(m_buffer, false);
}

std::span<const RequestFramer::Item> RequestFramer::readRest()
{
    return take(m_buffer, true);
}

std::span<const RequestFramer::Item> RequestFramer::take(std::string_view data, bool final)
{
    // Remembers whether data is a view of m_buffer. The buffer must stay untouched while the loop
    // reads through that view, so it is trimmed only afterwards.
    const bool buffered = data.data() == m_buffer.data();
    m_count = 0;
    std::size_t used = 0;
    // Each skip or complete step is at least one byte long, so the loop ends. With final set
    // parseFront() never asks for more, and the buffer ends up empty.
    while (used < data.size()) {
        const std::string_view front = data.substr(used);
        const Step step = parseFront(front, m_password, final);
        if (step.kind == Step::Kind::NeedMore)
            break;
        Item &item = nextItem();
        if (step.kind == Step::Kind::Complete) {
            item.kind = Item::Kind::Request;
            fill(item.request, front, step, m_password);
            // m_idle counts the bytes ignored since the last complete request, across reads.
            m_idle = 0;
        } else {
            item.kind = Item::Kind::Ignored;
            item.ignored.assign(front.substr(0, step.length));
            m_idle += step.length;
        }
        used += step.length;
    }
    // What is left waits in the framer's own buffer for the bytes that complete it.
    if (buffered)
        m_buffer.erase(0, used);
    else
        m_buffer.assign(data.substr(used));
    return {m_items.data(), m_count};
}

RequestFramer::Item &RequestFramer::nextItem()
{
    // The list grows but is not cleared, so old items lend their strings' memory to new ones.
    // Growing may move the items: a reference holds only until the next call.
    if (m_count == m_items.size())
        m_items.emplace_back();
    return m_items[m_count++];
}

std::vector<RequestFramer::Item> RequestFramer::copies() const
{
    std::vector<Item> items(m_count);
    for (std::size_t i = 0; i < m_count; ++i) {
        items[i].kind = m_items[i].kind;
        // Only the part that belongs to the kind is copied; the other may still hold text from an
        // earlier use of the item.
        if (m_items[i].kind == Item::Kind::Request)
            items[i].request = m_items[i].request;
        else
            items[i].ignored = m_items[i].ignored;
    }
    return items;
}

std::string maskPassword(std::string_view text, std::string_view password)
{
    std::string result(text);
    // An empty search text is found at every position and would keep the loop below running
    // forever.
    if (password.empty())
        return result;
    for (std::size_t at = result.find(password); at != std::string::npos;
         at = result.find(password, at + password.size()))
        result.replace(at, password.size(), password.size(), '*');
    return result;
}

} // namespace karvex::sim
