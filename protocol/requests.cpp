#include "requests.h"

namespace karvex {

namespace {

// Builds the request once with the password and once with its masked form.
template <typename Build> Request make(std::string_view password, Build build)
{
    return {build(password), build(std::string(password.size(), '*'))};
}

std::string concat(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    std::size_t size = 0;
    for (const auto piece : pieces)
        size += piece.size();
    text.reserve(size);
    for (const auto piece : pieces)
        text.append(piece);
    return text;
}

} // namespace

Request readAllInputs(std::string_view password)
{
    return make(password, [](std::string_view pw) { return concat({"GET /input?PW=", pw, "&"}); });
}

Request readAllOutputs(std::string_view password)
{
    return make(password, [](std::string_view pw) { return concat({"GET /output?PW=", pw, "&"}); });
}

Request switchOutput(unsigned channel, bool on, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make(password, [&](std::string_view pw) {
        return concat({"GET /outputaccess", n, "?PW=", pw, on ? "&State=ON&" : "&State=OFF&"});
    });
}

Request setAllOutputs(std::string_view password, std::string_view maskText)
{
    return make(password, [&](std::string_view pw) {
        return concat({"GET /outputaccess?PW=", pw, "&State=0", maskText, "&"});
    });
}

Request goRoundStep(std::string_view password, std::string_view maskText)
{
    return make(password, [&](std::string_view pw) {
        return concat({"GET /outputaccess?PW=", pw, "&State=", maskText, "&"});
    });
}

Request readCounter(unsigned channel, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make(password, [&](std::string_view pw) {
        return concat({"GET /counter", n, "?PW=", pw, "&"});
    });
}

Request clearCounter(unsigned channel, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make(password, [&](std::string_view pw) {
        return concat({"GET /counterclear", n, "?PW=", pw, "&"});
    });
}

Request clearLoadError(std::string_view password)
{
    return make(password, [](std::string_view pw) {
        return concat({"GET /errorclear?PW=", pw, "&"});
    });
}

} // namespace karvex
