// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvex::sim {

// One request as the framer cut it out of the stream.
struct ParsedRequest
{
    std::string name;     // "input", "outputaccess3", "counterclear11", ...
    std::string password; // as it came
    bool passwordOk = false;
    std::optional<std::string> state; // the State= value, for the requests that take one
    std::string raw;                  // the request's bytes
    std::size_t passwordPos = 0;      // where the password sits in raw

    // raw with one '*' for each character of the password.
    std::string masked() const;
};

// Cuts the client's requests out of a byte stream. Requests carry no line end, so a request ends
// at its last '&'; a password may itself hold '&', and since the framer knows the device's
// password it reads that one whole. Any other password ends at the last '&' before the next
// "GET /", or at the end of the data when the data ends with '&'.
class RequestFramer
{
public:
    // More than this many bytes without a complete request: the sender is not a client.
    static constexpr std::size_t kMaxPending = 4096;

    struct Item
    {
        enum class Kind
        {
            Request,
            Ignored
        };
        Kind kind = Kind::Ignored;
        ParsedRequest request; // Request
        std::string ignored;   // Ignored: bytes that start no request
    };

    explicit RequestFramer(std::string password) : m_password(std::move(password)) {}

    // Every request and ignored stretch the bytes complete, in order; an unfinished request waits.
    std::vector<Item> feed(std::string_view bytes);
    // The data has ended (a datagram, or a stream that went quiet): what waits is read as it is.
    std::vector<Item> finish();

    // As feed and finish, for the server's every read: the items are the framer's own, reused
    // from call to call (valid until the next one), and bytes are read where they lie unless an
    // unfinished request waits for them.
    std::span<const Item> read(std::string_view bytes);
    std::span<const Item> readRest();

    bool overflow() const { return m_idle + m_buffer.size() > kMaxPending; }
    std::size_t pendingSize() const { return m_buffer.size(); }

private:
    std::span<const Item> take(std::string_view data, bool final);
    Item &nextItem();
    std::vector<Item> copies() const;

    std::string m_password;
    std::string m_buffer;
    std::size_t m_idle = 0; // bytes ignored since the last complete request
    std::vector<Item> m_items;
    std::size_t m_count = 0; // of m_items, this many hold the last call's results
};

// Masks every occurrence of the password in a text meant for the log.
std::string maskPassword(std::string_view text, std::string_view password);

} // namespace karvex::sim
