// Entry stream bytes built by code, and the table of header variants that both the in-memory and
// the storage-file tests run through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/filetime.h"
#include "platform/memory.h"
#include "platform/unknown.h"

namespace varnex_test {

inline void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Fixed part (time, attributes, declared name length), then whatever name units are given, then
// the data. The declared length and the units given are independent so that broken headers can
// be written.
inline std::vector<uint8_t> EntryBytes(uint64_t time, uint32_t attributes, uint32_t nameLength,
                                       std::u16string_view nameUnits, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    PutLe(out, time, 8);
    PutLe(out, attributes, 4);
    PutLe(out, nameLength, 4);
    for (char16_t u : nameUnits) PutLe(out, u, 2);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::vector<uint8_t> EntryBytes(uint64_t time, uint32_t attributes, std::u16string_view name,
                                       const std::vector<uint8_t>& data) {
    return EntryBytes(time, attributes, static_cast<uint32_t>(name.size()), name, data);
}

// Bytes that differ from their neighbours, so that reading from a wrong offset shows.
inline std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 251 + seed) & 0xFF);
    return v;
}

inline std::vector<uint8_t> Truncated(std::vector<uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
}

inline std::u16string Letters(std::size_t n) {
    std::u16string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(u'a' + i % 26));
    return s;
}

inline uint64_t Civil(int y, int mo, int d, int h, int mi, int s, uint32_t ticks = 0) {
    return platform::CivilToFileTime({y, mo, d, h, mi, s, ticks});
}

// Frees a name handed out by Stat when the test leaves its scope.
struct NameGuard {
    LPOLESTR p = nullptr;
    ~NameGuard() { CoTaskMemFree(p); }
};

struct HeaderCase {
    std::string label;
    std::vector<uint8_t> bytes;
    bool accepted;
    // Only for accepted entries: what Stat and Read must show.
    std::u16string name;
    uint32_t headerSize = 0;
    std::vector<uint8_t> data;
    uint64_t mtime = 0;
    uint32_t attributes = 0;
};

inline std::vector<HeaderCase> HeaderCases() {
    const uint64_t t = Civil(2021, 6, 15, 10, 30, 42, 5'000'000);
    const uint64_t first = Civil(1980, 1, 1, 0, 0, 0);
    const uint64_t pastEnd = Civil(2108, 1, 1, 0, 0, 0);
    const std::u16string name = u"report.txt";
    const std::vector<uint8_t> data = Pattern(100, 1);
    const std::vector<uint8_t> typical = EntryBytes(t, 0x21, name, data);

    auto ok = [](std::string label, uint64_t time, uint32_t attrs, std::u16string stored, std::u16string shown,
                 std::vector<uint8_t> d) {
        HeaderCase c{std::move(label), EntryBytes(time, attrs, stored, d), true, std::move(shown),
                     static_cast<uint32_t>(16 + 2 * stored.size()), std::move(d), time, attrs};
        return c;
    };
    auto bad = [](std::string label, std::vector<uint8_t> bytes) {
        return HeaderCase{std::move(label), std::move(bytes), false, {}, 0, {}, 0, 0};
    };

    std::vector<HeaderCase> cases;
    cases.push_back(ok("typical", t, 0x21, name, name, data));
    cases.push_back(ok("large_data", t, 0x20, u"big.bin", u"big.bin", Pattern(70'000, 9)));
    cases.push_back(ok("non_ascii_name", t, 0x80, u"r\u00e9sum\u00e9 \U0001F600.doc", u"r\u00e9sum\u00e9 \U0001F600.doc",
                       Pattern(33, 2)));
    cases.push_back(ok("all_attribute_bits", t, 0xFFFFFFFFu, name, name, Pattern(7, 3)));

    // Too short to be an entry.
    cases.push_back(bad("empty_stream", {}));
    cases.push_back(bad("fifteen_bytes", Truncated(typical, 15)));
    cases.push_back(bad("ends_after_fixed_part", Truncated(typical, 16)));
    cases.push_back(bad("ends_inside_name_unit", Truncated(typical, 16 + 2 * name.size() - 1)));
    cases.push_back(bad("ends_one_unit_short", Truncated(typical, 16 + 2 * (name.size() - 1))));

    // Name length bounds; the rejected ones carry enough bytes that only the bound stops them.
    cases.push_back(ok("name_length_0", t, 0x01, u"", u"", Pattern(30, 4)));
    cases.push_back(ok("name_length_260", t, 0x02, Letters(260), Letters(260), Pattern(40, 5)));
    cases.push_back(bad("name_length_261", EntryBytes(t, 0, Letters(261), Pattern(40, 5))));
    // 2 x 0x80000000 is 0 in 32 bits, and 0xFFFFFFFF + 1 is 0: both would pass a check made after
    // the multiplication or the terminator's +1.
    cases.push_back(bad("name_length_0x80000000", EntryBytes(t, 0, 0x80000000u, Letters(300), Pattern(40, 6))));
    cases.push_back(bad("name_length_0xFFFFFFFF", EntryBytes(t, 0, 0xFFFFFFFFu, Letters(300), Pattern(40, 6))));

    // Modification time must have an MS-DOS date and time.
    cases.push_back(bad("time_0", EntryBytes(0, 0, name, data)));
    cases.push_back(bad("time_just_before_1980", EntryBytes(first - 1, 0, name, data)));
    cases.push_back(ok("time_1980_01_01", first, 0, name, name, data));
    cases.push_back(ok("time_2107_12_31_23_59_59", Civil(2107, 12, 31, 23, 59, 59), 0, name, name, data));
    cases.push_back(ok("time_last_tick_of_2107", pastEnd - 1, 0, name, name, data));
    cases.push_back(bad("time_2108_01_01", EntryBytes(pastEnd, 0, name, data)));
    cases.push_back(bad("time_all_bits_set", EntryBytes(~uint64_t{0}, 0, name, data)));

    // The name is cut at its first zero unit, but the header still spans every declared unit.
    cases.push_back(ok("zero_unit_inside_name", t, 0x10, std::u16string(u"ab\0cd", 5), u"ab", Pattern(25, 7)));
    cases.push_back(ok("zero_unit_first", t, 0x10, std::u16string(u"\0xyz", 4), u"", Pattern(25, 8)));

    // Streams that end right after the header.
    cases.push_back(ok("data_size_0_no_name", t, 0, u"", u"", {}));
    cases.push_back(ok("data_size_0_after_name", t, 0, name, name, {}));
    return cases;
}

// Reads to the end in 1024-byte blocks, the way restoring copies an entry.
inline std::vector<uint8_t> ReadToEnd(IStream* s, HRESULT* lastHr = nullptr) {
    std::vector<uint8_t> out;
    uint8_t buf[1024];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = s->Read(buf, sizeof buf, &got);
        if (lastHr) *lastHr = hr;
        if (FAILED(hr) || got == 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}


// The entry statistics of an accepted case: name, type, data size, time and attributes.
inline void ExpectEntryStat(IStream* entry, const HeaderCase& c) {
    STATSTG st{};
    ASSERT_EQ(entry->Stat(&st, STATFLAG_DEFAULT), S_OK);
    NameGuard g{st.pwcsName};
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_EQ(std::u16string(st.pwcsName), c.name);
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.cbSize.QuadPart, c.data.size());
    EXPECT_EQ(FileTimeToU64(st.mtime), c.mtime);
    EXPECT_EQ(st.reserved, c.attributes);
}

}  // namespace varnex_test
