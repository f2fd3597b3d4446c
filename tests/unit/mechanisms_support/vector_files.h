#pragma once
// Readers for the published test-vector files (RFC 8017 examples, NIST CAVP
// response files) shipped with python3-cryptography-vectors. Header-only, so
// that every mechanisms test program can use them.
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"

namespace kr::test {

inline const std::string vectors_root = "/usr/lib/python3/dist-packages/cryptography_vectors/";

// Hex digits anywhere in the text, spaces and line breaks ignored; an odd
// count is read with a leading zero.
inline byte_buffer hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
    byte_buffer out(digits.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const byte_buffer& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

inline std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

// One "# Label:" block of the RFC 8017 example files and the hex under it.
// Comment lines without a trailing colon (example titles) come through with
// empty bytes, so that the caller can read settings such as "alg=sha1".
struct labelled_hex {
    std::string label;
    byte_buffer bytes;
};

inline std::vector<labelled_hex> read_labelled_hex(const std::string& path) {
    std::vector<labelled_hex> blocks;
    for (const std::string& line : read_lines(path)) {
        if (!line.empty() && line[0] == '#') {
            std::string label = trim(std::string_view(line).substr(1));
            if (!label.empty() && label.back() == ':') {
                label.pop_back();
                blocks.push_back({trim(label), {}});
            } else if (!label.empty() && label[0] != '-' && label[0] != '=') {
                blocks.push_back({label, {}});
            }
            continue;
        }
        if (!blocks.empty() && !trim(line).empty()) {
            const byte_buffer more = hex(line);
            blocks.back().bytes.insert(blocks.back().bytes.end(), more.begin(), more.end());
        }
    }
    return blocks;
}

// An RSA key as the example files give it.
struct rsa_key {
    byte_buffer n, e, d;
};

// Walks the blocks of an example file: keys, then the test cases under each.
// on_case receives the key and the labelled fields of one case, collected
// until the field named last_field.
template <class F>
void for_each_example(const std::vector<labelled_hex>& blocks, const std::string& last_field,
                      F&& on_case) {
    rsa_key key;
    bool after_public_exponent = false;
    std::vector<labelled_hex> fields;
    for (const auto& block : blocks) {
        if (block.label == "Modulus") {
            if (block.bytes != key.n) key = {block.bytes, {}, {}};
            after_public_exponent = false;
        } else if (block.label == "Public exponent") {
            after_public_exponent = true;
        } else if (block.label == "Exponent") {
            (after_public_exponent ? key.d : key.e) = block.bytes;
        } else {
            fields.push_back(block);
            if (block.label == last_field) {
                on_case(key, fields);
                fields.clear();
            }
        }
    }
}

inline const byte_buffer& field(const std::vector<labelled_hex>& fields, const std::string& label) {
    static const byte_buffer none;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->label == label) return it->bytes;
    return none;
}

// "name = value" lines of a NIST response file, "[name = value]" section
// lines and "# name: value" header comments, in file order.
inline std::vector<std::pair<std::string, std::string>> read_rsp(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::string line : read_lines(path)) {
        line = trim(line);
        if (line.empty()) continue;
        std::size_t sep = std::string::npos;
        if (line[0] == '#') {
            line = trim(std::string_view(line).substr(1));
            sep = line.find(':');
        } else {
            if (line.front() == '[' && line.back() == ']') line = line.substr(1, line.size() - 2);
            sep = line.find('=');
        }
        if (sep == std::string::npos) continue;
        entries.emplace_back(trim(std::string_view(line).substr(0, sep)),
                             trim(std::string_view(line).substr(sep + 1)));
    }
    return entries;
}

}  // namespace kr::test
