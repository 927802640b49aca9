// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "sparkplugpayload.h"

#include "sparkplug_b.pb-c.h"

#include <memory>

namespace karvex::bridge::sparkplug {

namespace {

using PbPayload = Karvex__Sparkplug__Payload;
using PbMetric = Karvex__Sparkplug__Payload__Metric;

// The name and string value are borrowed, not copied: out points into metric, which must stay
// alive and unchanged until the payload is packed.
void fill(PbMetric &out, const Metric &metric)
{
    karvex__sparkplug__payload__metric__init(&out);
    // protobuf-c only reads through these pointers while packing.
    if (!metric.name.empty())
        out.name = const_cast<char *>(metric.name.c_str());
    // protobuf-c writes an optional scalar only when its has_ flag is set, so the 0 put in for a
    // missing alias never goes out.
    out.has_alias = metric.alias.has_value();
    out.alias = metric.alias.value_or(0);
    out.has_timestamp = true;
    out.timestamp = metric.timestampMs;
    out.has_datatype = true;
    out.datatype = metric.datatype;
    // A null still carries its datatype. value_case stays unset from the init above, so the flag
    // is all that stands where a value would be.
    if (std::holds_alternative<std::monostate>(metric.value)) {
        out.has_is_null = true;
        out.is_null = true;
    } else if (const bool *lit = std::get_if<bool>(&metric.value)) {
        out.value_case = KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        out.boolean_value = *lit;
    } else if (const auto *number = std::get_if<std::uint64_t>(&metric.value)) {
        // The schema carries the types of 32 bits and less in int_value.
        if (metric.datatype == UInt32) {
            // The cast keeps the low 32 bits: 4294967301 would go out as 5. A UInt32 metric has to
            // hold a value that fits.
            out.value_case = KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
            out.int_value = std::uint32_t(*number);
        } else {
            out.value_case = KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            out.long_value = *number;
        }
    } else {
        out.value_case = KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        out.string_value = const_cast<char *>(std::get<std::string>(metric.value).c_str());
    }
}

// Strings are copied, so the result outlives the unpacked message. The kind of value comes from
// value_case alone and is not checked against the datatype; callers have to look at what the
// variant holds.
Metric read(const PbMetric &in)
{
    Metric metric;
    if (in.name)
        metric.name = in.name;
    if (in.has_alias)
        metric.alias = in.alias;
    metric.timestampMs = in.timestamp;
    metric.datatype = in.datatype;
    switch (in.value_case) {
    case KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
        metric.value = bool(in.boolean_value);
        break;
    case KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
        metric.value = std::uint64_t(in.int_value);
        break;
    case KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
        metric.value = std::uint64_t(in.long_value);
        break;
    case KARVEX__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
        metric.value = std::string(in.string_value ? in.string_value : "");
        break;
    default:
        // Floats, bytes and nulls: no value karvexd takes.
        break;
    }
    return metric;
}

} // namespace

QByteArray encode(const Payload &payload)
{
    // Sized once and never grown: the pointers collected below refer to its elements, and a
    // reallocation would leave them dangling.
    std::vector<PbMetric> metrics(payload.metrics.size());
    std::vector<PbMetric *> pointers;
    pointers.reserve(metrics.size());
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        fill(metrics[i], payload.metrics[i]);
        pointers.push_back(&metrics[i]);
    }
    PbPayload out;
    karvex__sparkplug__payload__init(&out);
    out.has_timestamp = true;
    out.timestamp = payload.timestampMs;
    // The flag tells a seq of 0, a valid number, from no seq at all.
    out.has_seq = payload.seq.has_value();
    out.seq = payload.seq.value_or(0);
    out.n_metrics = pointers.size();
    out.metrics = pointers.data();
    // The packed size is exact, so packing overwrites every byte of the uninitialized buffer.
    QByteArray bytes(qsizetype(karvex__sparkplug__payload__get_packed_size(&out)),
                     Qt::Uninitialized);
    karvex__sparkplug__payload__pack(&out, reinterpret_cast<std::uint8_t *>(bytes.data()));
    return bytes;
}

std::optional<Payload> decode(QByteArrayView bytes)
{
    // Checked before unpacking, so an oversized message costs no parsing or allocation; one of
    // exactly 262144 bytes is still decoded.
    if (bytes.size() > kMaxDecoded)
        return std::nullopt;
    // Freed on every way out. The nullptr allocator means the default one and has to be the same
    // in both calls.
    const std::unique_ptr<PbPayload, void (*)(PbPayload *)> in(
        karvex__sparkplug__payload__unpack(nullptr, std::size_t(bytes.size()),
                                           reinterpret_cast<const std::uint8_t *>(bytes.data())),
        [](PbPayload *unpacked) { karvex__sparkplug__payload__free_unpacked(unpacked, nullptr); });
    if (!in)
        return std::nullopt;
    Payload payload;
    payload.timestampMs = in->timestamp;
    if (in->has_seq)
        payload.seq = in->seq;
    for (std::size_t i = 0; i < in->n_metrics; ++i)
        payload.metrics.push_back(read(*in->metrics[i]));
    return payload;
}

} // namespace karvex::bridge::sparkplug
