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

bool takesState(std::string_view name)
{
    return name.starts_with("outputaccess");
}

// What the front of the buffer holds.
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
    ParsedRequest request;  // Complete
};

Step needMore()
{
    return {};
}

Step skip(std::size_t length)
{
    return {Step::Kind::Skip, length, {}};
}

// Bytes up to the next request head, or all of them.
Step skipToNextHead(std::string_view b)
{
    const std::size_t next = b.find(kHead, 1);
    return skip(next == std::string_view::npos ? b.size() : next);
}

Step complete(std::string_view b, std::size_t end, std::string_view name, std::size_t pwStart,
              std::size_t pwEnd, std::optional<std::string> state, std::string_view password)
{
    Step step{Step::Kind::Complete, end, {}};
    ParsedRequest &r = step.request;
    r.name = name;
    r.password = b.substr(pwStart, pwEnd - pwStart);
    r.passwordOk = r.password == password;
    r.state = std::move(state);
    r.raw = b.substr(0, end);
    r.passwordPos = pwStart;
    return step;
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
        while (keep > 0 && !kHead.starts_with(b.substr(b.size() - keep)))
            --keep;
        return skip(b.size() - keep);
    }

    const std::size_t nameStart = kHead.size();
    std::size_t q = nameStart;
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
    if (rest.starts_with(password) && rest.size() > password.size() &&
        rest[password.size()] == '&') {
        if (!withState)
            return complete(b, pwEnd + 1, name, pwStart, pwEnd, std::nullopt, password);
        const std::string_view afterPw = b.substr(pwEnd + 1);
        if (afterPw.starts_with(kState)) {
            const std::size_t valueStart = pwEnd + 1 + kState.size();
            const std::size_t amp = b.find('&', valueStart);
            if (amp != std::string_view::npos)
                return complete(b, amp + 1, name, pwStart, pwEnd,
                                std::string(b.substr(valueStart, amp - valueStart)), password);
            if (!final)
                return needMore();
        } else if (!final && kState.starts_with(afterPw)) {
            return needMore();
        }
    } else if (!final && rest.size() <= password.size() && password.starts_with(rest)) {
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
        const std::size_t marker = span.rfind("&State=");
        if (marker != std::string_view::npos && marker >= pwStart) {
            const std::size_t valueStart = marker + 1 + kState.size();
            const std::size_t amp = span.find('&', valueStart);
            if (amp != std::string_view::npos)
                return complete(b, amp + 1, name, pwStart, marker,
                                std::string(b.substr(valueStart, amp - valueStart)), password);
        }
        if (!final && limit == b.size())
            return needMore(); // the State part may still come
    }
    const std::size_t amp = span.rfind('&');
    if (amp == std::string_view::npos || amp < pwStart)
        return skip(limit);
    return complete(b, amp + 1, name, pwStart, amp, std::nullopt, password);
}

} // namespace

std::string ParsedRequest::masked() const
{
    std::string text = raw;
    if (passwordPos <= text.size())
        text.replace(passwordPos, std::min(password.size(), text.size() - passwordPos),
                     password.size(), '*');
    return text;
}

std::vector<RequestFramer::Item> RequestFramer::feed(std::string_view bytes)
{
    m_buffer.append(bytes);
    return take(false);
}

std::vector<RequestFramer::Item> RequestFramer::finish()
{
    return take(true);
}

std::vector<RequestFramer::Item> RequestFramer::take(bool final)
{
    std::vector<Item> items;
    std::size_t used = 0;
    while (used < m_buffer.size()) {
        const std::string_view front = std::string_view(m_buffer).substr(used);
        Step step = parseFront(front, m_password, final);
        if (step.kind == Step::Kind::NeedMore)
            break;
        Item item;
        if (step.kind == Step::Kind::Complete) {
            item.kind = Item::Kind::Request;
            item.request = std::move(step.request);
            m_idle = 0;
        } else {
            item.ignored = front.substr(0, step.length);
            m_idle += step.length;
        }
        used += step.length;
        items.push_back(std::move(item));
    }
    m_buffer.erase(0, used);
    return items;
}

std::string maskPassword(std::string_view text, std::string_view password)
{
    std::string result(text);
    if (password.empty())
        return result;
    for (std::size_t at = result.find(password); at != std::string::npos;
         at = result.find(password, at + password.size()))
        result.replace(at, password.size(), password.size(), '*');
    return result;
}

} // namespace karvex::sim
