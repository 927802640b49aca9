// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "echomask.h"

#include <algorithm>

namespace karvex {

namespace {

constexpr std::size_t kFieldSize = 3; // "pw="

char lowerAscii(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Whether text[at..] starts with `prefix` in any case of its letters; the text may end first.
bool startsWithAnyCase(std::string_view text, std::size_t at, std::string_view prefix)
{
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (at + i >= text.size() || lowerAscii(text[at + i]) != prefix[i])
            return false;
    }
    return true;
}

std::size_t sharedPrefix(std::string_view a, std::string_view b)
{
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                    a.begin());
}

} // namespace

void EchoMask::addPassword(std::string_view password)
{
    if (password.empty())
        return;
    // One sent again is the newest again.
    const auto known = std::find(m_passwords.begin(), m_passwords.end(), password);
    if (known != m_passwords.end()) {
        std::rotate(known, known + 1, m_passwords.end());
        return;
    }
    if (m_passwords.size() == kMaxPasswords)
        m_passwords.erase(m_passwords.begin());
    m_passwords.emplace_back(password);
}

std::string EchoMask::feed(std::string_view bytes)
{
    std::string text = std::move(m_held);
    m_held.clear();
    text.append(bytes);
    if (m_passwords.empty())
        return text;

    std::size_t hold = text.size();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t left = text.size() - at;
        if (left < kFieldSize) {
            // "p" or "pw" at the very end may still become a field.
            if (startsWithAnyCase(std::string_view(text).substr(at, left), 0,
                                  std::string_view("pw=").substr(0, left))) {
                hold = at;
                break;
            }
            ++at;
            continue;
        }
        if (!startsWithAnyCase(text, at, "pw=")) {
            ++at;
            continue;
        }
        const std::size_t value = at + kFieldSize;
        const std::string_view rest = std::string_view(text).substr(value);
        // A password that the rest only begins: wait for the rest before showing any of it.
        const bool couldGrow = std::any_of(m_passwords.begin(), m_passwords.end(), [&](auto &p) {
            return rest.size() < p.size() && std::string_view(p).substr(0, rest.size()) == rest;
        });
        if (couldGrow) {
            hold = at;
            break;
        }
        // The longest password that fits is masked whole; of an echo cut short, as much as it
        // holds of a password.
        std::size_t shared = 0;
        for (const std::string &p : m_passwords)
            shared = std::max(shared, sharedPrefix(rest, p));
        if (shared == 0) {
            ++at;
            continue;
        }
        text.replace(value, shared, shared, '*');
        at = value + shared;
    }
    m_held.assign(text, hold);
    text.resize(hold);
    return text;
}

std::string EchoMask::flush()
{
    std::string held = std::move(m_held);
    m_held.clear();
    // What follows a whole "pw=" could only have become a password: none of it shows.
    if (held.size() > kFieldSize)
        std::fill(held.begin() + kFieldSize, held.end(), '*');
    return held;
}

} // namespace karvex
