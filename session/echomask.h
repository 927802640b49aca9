// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace karvex {

// Masks what a device echoes of the passwords sent to it: every password that follows "pw=" (in
// any case) becomes one '*' per character, over the boundaries of reads and datagrams, and so does
// the start of a password in an echo cut short. A piece is held back only as long as it could
// still be the start of such a field.
class EchoMask
{
public:
    // The passwords kept for masking: the newest ones (the last sent) once more have been sent.
    static constexpr std::size_t kMaxPasswords = 16;

    // A password sent in this session; an empty one masks nothing.
    void addPassword(std::string_view password);
    // What of `bytes` may be shown now, after what was held back before.
    std::string feed(std::string_view bytes);
    // Whatever is held back, with what could be a password in it masked; nothing is held after.
    std::string flush();
    bool holding() const { return !m_held.empty(); }

private:
    // Oldest first.
    std::vector<std::string> m_passwords;
    std::string m_held;
};

} // namespace karvex
