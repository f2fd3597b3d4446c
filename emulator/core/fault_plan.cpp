/*
 * Turns textual fault descriptions into a fault_plan and consumes the plan's reply rules as
 * replies are built. parse_fault either appends one reply_fault_rule or sets one of the plan's
 * scalar settings. take_reply_fault walks the rules in insertion order, counting down skip and
 * times. cut_record_items then spoils a read-object payload in place for the two record faults.
 */
#include "fault_plan.h"

#include <array>
#include <charconv>
#include <utility>

namespace kremu {

namespace {

// Record faults apply only to replies to this command code.
constexpr std::uint8_t read_object_command = 20;
// The record layout as parsed below: a 4-byte header whose last byte is the item count, then items
// with a 3-byte header carrying a little-endian length in bytes 1 and 2.
constexpr std::size_t record_header_size = 4;
constexpr std::size_t item_header_size = 3;
// An item whose length field equals this value carries no value bytes after its header.
constexpr std::uint16_t hidden_length = 0xFFFF;

bool is_record_fault(reply_fault kind) {
    return kind == reply_fault::short_record || kind == reply_fault::bare_record;
}

}  // namespace

// The first rule that matches and is not skipping decides; a skipping rule passes the reply on to
// later rules rather than leaving it clean.
reply_fault_rule fault_plan::take_reply_fault(std::uint8_t command) {
    for (auto& rule : replies) {
        if (rule.used_up || rule.kind == reply_fault::none) continue;
        if (rule.command && *rule.command != command) continue;
        if (is_record_fault(rule.kind) && command != read_object_command) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        reply_fault_rule applied = rule;
        // The copy is returned, so the caller sees the rule as it stood. With times 2 the second
        // spoiled reply marks the rule used up; with times 0 it is never used up.
        if (rule.times != 0 && --rule.times == 0) rule.used_up = true;
        return applied;
    }
    // A default rule has kind none, meaning the reply is left alone.
    return {};
}

void cut_record_items(reply_fault kind, std::vector<std::uint8_t>& payload) {
    if (!is_record_fault(kind) || payload.size() < record_header_size) return;
    const std::size_t count = payload[3];
    std::size_t last_item = record_header_size;
    std::size_t pos = record_header_size;
    for (std::size_t i = 0; i < count; ++i) {
        // pos never passes payload.size(), so the subtraction cannot wrap; any item that overruns
        // leaves the payload unchanged.
        if (payload.size() - pos < item_header_size) return;
        const auto length = static_cast<std::uint16_t>(payload[pos + 1] | payload[pos + 2] << 8);
        last_item = pos;
        pos += item_header_size;
        if (length != hidden_length) {
            if (payload.size() - pos < length) return;
            pos += length;
        }
    }
    // With count 2 and items of lengths 3 and 1, the items span 4..10 and 10..14. short_record
    // resizes a 14-byte payload to 10, and bare_record resizes it to 4. Leftover bytes after the
    // last item also leave it unchanged.
    if (count == 0 || pos != payload.size()) return;
    payload.resize(kind == reply_fault::bare_record ? record_header_size : last_item);
}

namespace {

constexpr std::array<std::pair<std::string_view, reply_fault>, 10> reply_fault_names{{
    {"fail", reply_fault::fail},
    {"drop", reply_fault::drop},
    {"bad-magic", reply_fault::bad_magic},
    {"bad-sequence", reply_fault::bad_sequence},
    {"short-header", reply_fault::short_header},
    {"short-payload", reply_fault::short_payload},
    {"long-reply", reply_fault::long_reply},
    {"short-reply", reply_fault::short_reply},
    {"short-record", reply_fault::short_record},
    {"bare-record", reply_fault::bare_record},
}};

bool parse_number(std::string_view text, std::uint64_t& out) {
    int base = 10;
    // from_chars does not accept a 0x prefix itself, so it is removed here. A bare "0x", a sign,
    // trailing text or overflow all fail.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

std::pair<std::string_view, std::string_view> split_first(std::string_view text, char separator) {
    const auto at = text.find(separator);
    // With no separator the whole text is the first part and the rest is empty.
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

template <typename T>
bool parse_bounded(std::string_view text, std::uint64_t limit, T& out) {
    std::uint64_t value = 0;
    // Values above the limit are refused, so the cast never truncates.
    if (!parse_number(text, value) || value > limit) return false;
    out = static_cast<T>(value);
    return true;
}

bool parse_rule_options(std::string_view options, reply_fault_rule& rule, std::string& error) {
    while (!options.empty()) {
        // Options are separated by colons; a repeated option overrides the earlier one, while an
        // empty or unknown option fails the whole text.
        const auto [option, rest] = split_first(options, ':');
        options = rest;
        const auto [name, value] = split_first(option, '=');
        bool ok = false;
        if (name == "cmd") {
            std::uint8_t code = 0;
            // 63 is the largest code the 6-bit code field of a frame can carry.
            ok = parse_bounded(value, 63, code);
            rule.command = code;
        } else if (name == "skip") {
            ok = parse_bounded(value, UINT32_MAX, rule.skip);
        } else if (name == "times") {
            ok = parse_bounded(value, UINT32_MAX, rule.times);
        }
        if (!ok) {
            error = "bad fault option '" + std::string(option) + "'";
            return false;
        }
    }
    return true;
}

bool parse_plan_setting(std::string_view name, std::string_view value, fault_plan& plan) {
    // These two flags take no value; with a value they fall through and are refused.
    if (value.empty() && (name == "never-halt" || name == "never-clear")) {
        (name == "never-halt" ? plan.never_halt : plan.never_clear) = true;
        return true;
    }
    // Each setting overwrites any earlier value given for the same name.
    if (name == "refuse-points") return parse_bounded(value, UINT32_MAX, plan.refused_key_exchange_points);
    if (name == "vanish-at") return parse_bounded(value, UINT64_MAX, plan.vanish_at_transfer);
    if (name == "busy-opens") return parse_bounded(value, UINT32_MAX, plan.busy_opens);
    if (name == "denied-opens") return parse_bounded(value, UINT32_MAX, plan.denied_opens);
    return false;
}

}  // namespace

bool parse_fault(std::string_view text, fault_plan& plan, std::string& error) {
    const auto [head, options] = split_first(text, ':');
    const auto [name, value] = split_first(head, '=');
    reply_fault_rule rule;
    if (name == "status") {
        std::uint8_t status = 0;
        // Status 0 is refused, and 63 is the largest that fits the frame's code bits.
        if (!parse_bounded(value, 63, status) || status == 0) {
            error = "status needs a device status from 1 to 63";
            return false;
        }
        rule.kind = reply_fault::status;
        rule.status = static_cast<device_status>(status);
    } else {
        for (const auto& [fault_name, kind] : reply_fault_names)
            if (name == fault_name && value.empty()) rule.kind = kind;
    }
    if (rule.kind == reply_fault::none) {
        // Plan settings take no colon options; "vanish-at=5:times=2" is refused.
        if (options.empty() && parse_plan_setting(name, value, plan)) return true;
        error = "unknown fault '" + std::string(text) + "'";
        return false;
    }
    if (!parse_rule_options(options, rule, error)) return false;
    // Rules are kept in parse order, which is the order take_reply_fault tries them.
    plan.replies.push_back(rule);
    return true;
}

}  // namespace kremu
