/*
 * Cuts a manifest's bytes into numbered lines and turns a line into a checked record, or a fault
 * with its reason. ManifestLines keeps an unended line between Feed calls, so Finish must follow
 * the last one or that line is lost. ParseManifestLine drives a SAX parse into a RecordEvents: a
 * key selects the field, the value after it is checked and stored, and Result() then applies the
 * rules that need the whole object. CheckManifestFile judges a file name by its text alone, and
 * PrintableText also cleans the parser's messages.
 */
#include "cli/manifest_reader.h"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace cli {

namespace {

using Json = nlohmann::json;

// The values double as bit positions in m_seen (kSize is 3, so its bit is 8); kOther stands for a
// key not in kKeys and gets no bit.
enum Field { kPath, kKind, kFile, kSize, kSha256, kOutcome, kMessage, kFiletime, kTimeRestored, kAttributes, kOther };

struct Key {
    std::string_view name;
    Field field;
};
// Searched by name and by field, so its order is free. A field added here also needs a case in
// Value(), or its value is accepted and dropped.
constexpr Key kKeys[] = {
    {"path", kPath},       {"kind", kKind},         {"file", kFile},         {"size", kSize},
    {"sha256", kSha256},   {"outcome", kOutcome},   {"message", kMessage},
    {"filetime", kFiletime}, {"time_restored", kTimeRestored}, {"attributes", kAttributes},
};

// Objects and arrays inside a record: the writer's own go one level down (the "_units" arrays);
// a little room is left for fields it may add, and none for the nesting a crafted line could pile up.
constexpr int kDeepest = 4;

// The record of one line, built from the parser's events: no document is kept, only the fields
// a record uses.
class RecordEvents {
public:
    explicit RecordEvents(std::size_t lineBytes) : m_lineBytes(lineBytes) {}

    bool null() { return Value(Kind::Null); }
    bool boolean(bool b) {
        m_flag = b;
        return Value(Kind::Bool);
    }
    // The parser calls this for numbers written with a minus sign, so no field of a record takes
    // them.
    bool number_integer(Json::number_integer_t) { return Value(Kind::Negative); }
    bool number_unsigned(Json::number_unsigned_t n) {
        m_number = n;
        return Value(Kind::Whole);
    }
    // Whole numbers too large for 64 bits arrive here as well: a size of 18446744073709551616 is
    // refused as a fraction, not wrapped to 0.
    bool number_float(Json::number_float_t, const Json::string_t&) { return Value(Kind::Fraction); }
    bool string(Json::string_t& s) {
        m_text = &s;
        return Value(Kind::Text);
    }
    bool binary(Json::binary_t&) { return Value(Kind::Fraction); }  // JSON text has none
    // The outermost object is the record itself and skips Nested(); an object further in is a
    // field's value and must pass it.
    bool start_object(std::size_t) {
        if (m_depth > 0 && !Nested()) return false;
        ++m_depth;
        return true;
    }
    // Only keys of the record itself count. A "path" inside a nested object leaves m_field alone,
    // so it can neither replace the real one nor be taken for a duplicate.
    bool key(Json::string_t& k) {
        if (m_depth != 1) return true;
        m_field = kOther;
        for (const Key& known : kKeys)
            if (k == known.name) m_field = known.field;
        if (m_field != kOther) {
            const unsigned bit = 1u << m_field;
            // A repeated known key is refused rather than letting the later value win; unknown
            // keys may repeat.
            if (m_seen & bit) return Fail(LineFault::NotRecord, "\"" + std::string(KeyName(m_field)) + "\" given twice");
            m_seen |= bit;
        }
        return true;
    }
    bool end_object() {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) {
        if (m_depth == 0) return Fail(LineFault::NotObject, "a JSON array, not an object");
        if (!Nested()) return false;
        ++m_depth;
        return true;
    }
    bool end_array() {
        --m_depth;
        return true;
    }
    // Reached for text that is no JSON, and also for anything but white space after the closing
    // brace, as the parse is strict.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        // The parser counts one past the last byte when the line ended before the text did.
        m_fault = position > m_lineBytes ? LineFault::Unfinished : LineFault::NotJson;
        m_reason = "not JSON at byte " + std::to_string(position) + ": " + Words(e.what());
        return false;
    }

    // To be called once, after the parse: the reason and the record are moved out. Complete() can
    // itself set a fault, which is why m_fault is tested again before the record is given.
    ParsedLine Result() {
        ParsedLine out;
        if (m_fault == LineFault::None) Complete();
        out.fault = m_fault;
        out.reason = std::move(m_reason);
        if (m_fault == LineFault::None) out.record = std::move(m_record);
        return out;
    }

private:
    enum class Kind { Null, Bool, Negative, Whole, Fraction, Text, Nested };

    static std::string_view KeyName(Field f) {
        for (const Key& known : kKeys)
            if (known.field == f) return known.name;
        return "?";
    }

    // Returning false ends the parse. Each handler that stops it must have set m_fault first, here
    // or in parse_error, since Result() looks at nothing else and would take a half-read record
    // for a whole one.
    bool Fail(LineFault fault, std::string why) {
        m_fault = fault;
        m_reason = std::move(why);
        return false;
    }

    // An object or array as a field's value: wrong for the fields a record uses.
    bool Nested() {
        // At depth 1 the field decides: a known one refuses the object or array, an unknown one
        // lets it in. With kDeepest at 4, the record and three levels inside it pass, and a fourth
        // level fails.
        if (m_depth == 1 && !Value(Kind::Nested)) return false;
        if (m_depth >= kDeepest) return Fail(LineFault::NotRecord, "nested more than " + std::to_string(kDeepest) + " deep");
        return true;
    }

    // Checks the value just met against the field its key chose. The handlers set m_flag, m_number
    // or m_text before calling, and only the one that matches `kind` may be read.
    bool Value(Kind kind) {
        if (m_depth == 0) return Fail(LineFault::NotObject, "a single JSON value, not an object");
        // Inside a nested value m_field still names the outer key, which can only be an unknown
        // one here, so the contents are passed over.
        if (m_depth > 1) return true;
        switch (m_field) {
        case kPath: return Text(kind, false, m_record.path);
        case kKind: {
            // "folder", or nothing for a file; a kind of its own of a later writer is no folder.
            std::string k;
            if (!Text(kind, true, k)) return false;
            m_record.folder = k == "folder";
            return true;
        }
        case kOutcome: return Text(kind, false, m_record.outcome);
        case kFile: return Text(kind, true, m_record.file);
        case kSha256: return Text(kind, true, m_record.sha256);
        case kMessage: return Text(kind, true, m_record.message);
        case kSize: return Whole(kind, false, std::numeric_limits<uint64_t>::max(), m_record.size);
        // A stream without an entry header has neither time nor attributes (null).
        case kFiletime:
            // A missing "filetime" leaves isEntry false, the same as null does.
            m_record.isEntry = kind != Kind::Null;
            return Whole(kind, true, std::numeric_limits<uint64_t>::max(), m_record.filetime);
        // Read into 64 bits first so that the range check sees the full number: 4294967296 is
        // refused instead of being cut to 0.
        case kAttributes: {
            uint64_t a = 0;
            if (!Whole(kind, true, std::numeric_limits<uint32_t>::max(), a)) return false;
            m_record.attributes = static_cast<uint32_t>(a);
            return true;
        }
        case kTimeRestored:
            if (kind != Kind::Bool) return Wrong("true or false");
            m_record.timeRestored = m_flag;
            return true;
        case kOther: return true;
        }
        return true;
    }
    // An accepted null leaves `to` as it was, so the field keeps its default. Otherwise the text
    // is moved out of the parser's own string, which is valid only during the event.
    bool Text(Kind kind, bool nullable, std::string& to) {
        if (kind == Kind::Null && nullable) return true;
        if (kind != Kind::Text) return Wrong(nullable ? "a string or null" : "a string");
        to = std::move(*m_text);
        return true;
    }
    // `m_number` is compared only when the kind is Whole; for other kinds it may still hold the
    // number of an earlier field.
    bool Whole(Kind kind, bool nullable, uint64_t most, uint64_t& to) {
        if (kind == Kind::Null && nullable) return true;
        if (kind != Kind::Whole || m_number > most) return Wrong(nullable ? "a whole number of 0 or more, or null" : "a whole number of 0 or more");
        to = m_number;
        return true;
    }
    bool Wrong(const char* expected) {
        return Fail(LineFault::NotRecord, "\"" + std::string(KeyName(m_field)) + "\" is not " + expected);
    }

    // What a record must hold, once the whole object is read.
    void Complete() {
        auto has = [&](Field f) { return (m_seen & (1u << f)) != 0; };
        // Presence is enough here, because Value() has already refused null or a wrong type for
        // both fields.
        for (Field f : {kPath, kOutcome})
            if (!has(f)) {
                Fail(LineFault::NotRecord, "no \"" + std::string(KeyName(f)) + "\"");
                return;
            }
        // A file restored in part is there like one restored whole, with the bytes it holds.
        if (m_record.outcome != "restored" && m_record.outcome != "partial") return;
        if (m_record.file.empty()) {
            Fail(LineFault::NotRecord, "a restored element without its \"file\"");
            return;
        }
        // A folder has no data: its name on disk is all there is to it.
        if (m_record.folder) return;
        if (!has(kSize)) {
            Fail(LineFault::NotRecord, "a restored element without its \"size\"");
            return;
        }
        // A null or missing digest is an empty string, so the length test catches it. Letters are
        // lowered in the record before the digit test, so "AB" is kept as "ab" and later
        // comparisons need one case only.
        bool hex = m_record.sha256.size() == 64;
        for (char& c : m_record.sha256) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
        }
        if (!hex) Fail(LineFault::NotRecord, "a restored element without a \"sha256\" of 64 hex digits");
    }

    // The parser's words for what it met, without its prefix and without the bytes it read last
    // (which may be long, and the line is named already).
    static std::string Words(std::string_view what) {
        if (const std::size_t column = what.find("column "); column != std::string_view::npos) {
            if (const std::size_t colon = what.find(": ", column); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        const std::size_t read = what.find("; last read");
        std::string out(what.substr(0, read));
        if (read != std::string_view::npos) {
            if (const std::size_t expected = what.find("; expected", read); expected != std::string_view::npos)
                out += what.substr(expected);
        }
        return PrintableText(out);
    }

    std::size_t m_lineBytes;
    ManifestRecord m_record;
    LineFault m_fault = LineFault::None;
    std::string m_reason;
    int m_depth = 0;
    Field m_field = kOther;
    unsigned m_seen = 0;
    // The scalar being handed to Value().
    bool m_flag = false;
    uint64_t m_number = 0;
    // Points into the parser and is good only until the string event returns.
    Json::string_t* m_text = nullptr;
};

}  // namespace

ParsedLine ParseManifestLine(std::string_view line) {
    RecordEvents events(line.size());
    // The result is ignored because any failure is already recorded in `events`. Strict refuses a
    // second value on the same line.
    Json::sax_parse(line.begin(), line.end(), &events, nlohmann::detail::input_format_t::json, /*strict=*/true);
    return events.Result();
}

FileFault CheckManifestFile(std::string_view file) {
    if (file.empty() || file.front() == '/' || file.find('\0') != std::string_view::npos) return FileFault::Outside;
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        const std::size_t slash = file.find('/', start);
        const std::string_view part = file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part covers "a//b" and a trailing slash as in "a/". All parts are looked at
        // before the depth is judged, so a path that is both too deep and has ".." is told as
        // Outside.
        if (part.empty() || part == "." || part == "..") return FileFault::Outside;
        ++parts;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The last part is the file, not a folder: "a/b" has 2 parts and 1 folder. With a limit of
    // 256, 257 parts pass and 258 are TooDeep.
    return parts - 1 > kManifestFoldersMost ? FileFault::TooDeep : FileFault::None;
}

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](const char* form, unsigned value) {
        char buf[8];
        std::snprintf(buf, sizeof buf, form, value);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            escape("\\x%02X", b);
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A UTF-8 sequence, taken only when it is well formed: shortest form, no surrogate,
        // nothing past U+10FFFF.
        const std::size_t length = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        uint32_t cp = length == 4 ? b & 0x07u : length == 3 ? b & 0x0Fu : b & 0x1Fu;
        // The length is tested against the end of the text first, so that the loop never reads
        // past a sequence cut short.
        bool sound = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; sound && k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) sound = false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // The least code point for each length, indexed by it. The bytes C0 AF decode to 0x2F,
        // below the 0x80 that two bytes need, so they are refused as an overlong "/".
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (sound && (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) sound = false;
        if (!sound) {
            escape("\\x%02X", b);
            // Only the lead byte is given up and the next is judged afresh: E2 41 becomes "\xE2A",
            // keeping the letter.
            ++i;
            continue;
        }
        if (cp < 0xA0) escape("\\x%02X", cp);  // C1 controls: CSI (U+009B) alone starts a command
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

bool ManifestLines::Emit(std::string_view line) {
    // Relies on the caller having raised m_number already, so the first line is 1. A byte-order
    // mark on a later line stays.
    if (m_number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!m_sink(m_number, line, false)) m_stopped = true;
    return !m_stopped;
}

bool ManifestLines::Feed(std::string_view bytes) {
    while (!m_stopped && !bytes.empty()) {
        // Only '\n' ends a line; a '\r' before it stays in the line, where JSON takes it as white
        // space.
        const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        const std::size_t length = end ? static_cast<std::size_t>(end - bytes.data()) : bytes.size();
        if (m_skipping) {
            if (!end) return true;
            m_skipping = false;
        } else if (m_pending.size() + length > m_most) {
            m_pending.clear();
            ++m_number;
            if (!m_sink(m_number, std::string_view(), true)) m_stopped = true;
            if (!end) {
                m_skipping = true;
                return !m_stopped;
            }
        } else if (!end) {
            m_pending.append(bytes);
            return true;
        } else {
            ++m_number;
            if (m_pending.empty()) {
                // A line whole within this piece is handed on as a view of the caller's bytes,
                // without a copy. The sink must not keep the view: the caller's buffer or
                // m_pending may change after the call.
                Emit(bytes.substr(0, length));
            } else {
                m_pending.append(bytes.substr(0, length));
                Emit(m_pending);
                m_pending.clear();
            }
        }
        // Every branch without a line end has returned, so `length + 1` takes the line and its
        // '\n' and stays within `bytes`.
        bytes.remove_prefix(length + 1);
    }
    return !m_stopped;
}

bool ManifestLines::Finish() {
    if (m_stopped) return false;
    // A too-long line still being skipped was counted and told already. Input that ends in '\n'
    // leaves nothing pending, so no empty extra line is handed over.
    if (!m_skipping && !m_pending.empty()) {
        ++m_number;
        Emit(m_pending);
        m_pending.clear();
    }
    return !m_stopped;
}

}  // namespace cli
