// Chain walks: a chain followed through a table a run of sectors at a time gives what a walk one
// sector at a time gives (the runs, the failure and its words), loops and all, and leaves nothing
// behind that the next walk could take for a loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compound/allocation_tables.h"
#include "compound/format.h"

namespace cfbtest {
namespace {

using cfb::Chain;
using cfb::Run;

struct Walked {
    HRESULT hr = S_OK;
    std::string why;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (first, count)
};

Walked Runs(HRESULT hr, std::string why, const Chain& chain) {
    Walked w{hr, std::move(why), {}};
    for (const Run& r : chain.Runs()) w.runs.emplace_back(r.first, r.count);
    return w;
}

// The walk as the format describes it: one sector after the other, each checked before it is
// taken.
Walked Reference(const std::vector<uint32_t>& table, uint32_t start, uint64_t limitUnits, uint32_t valid, bool stopAtLimit) {
    std::vector<bool> seen(valid, false);
    Chain chain;
    const uint64_t inRange = std::min<uint64_t>(valid, table.size());
    const uint64_t limit = stopAtLimit ? limitUnits : UINT64_MAX;
    uint64_t count = 0;
    for (uint32_t cur = start; count != limit; ++count, cur = table[cur]) {
        if (cur == cfb::ENDOFCHAIN) {
            if (stopAtLimit)
                return Runs(STG_E_DOCFILECORRUPT,
                            "chain ends after " + std::to_string(count) + " of " + std::to_string(limitUnits) + " sectors", chain);
            break;
        }
        if (cur >= inRange)
            return Runs(STG_E_DOCFILECORRUPT,
                        "chain points to sector " + std::to_string(cur) + ", outside the " + std::to_string(valid) + " that exist",
                        chain);
        if (seen[cur]) return Runs(STG_E_DOCFILECORRUPT, "chain loops back to sector " + std::to_string(cur), chain);
        seen[cur] = true;
        chain.Append(cur, 1, 9);
    }
    return Runs(S_OK, "", chain);
}

Walked Walk(const cfb::AllocationTables& tables, const std::vector<uint32_t>& table, uint32_t start, uint64_t limitUnits,
            uint32_t valid, bool stopAtLimit) {
    Chain chain;
    std::string why;
    const HRESULT hr = tables.WalkChain(table, start, limitUnits, valid, 9, stopAtLimit, chain, why);
    return Runs(hr, SUCCEEDED(hr) ? "" : why, chain);
}

void ExpectSame(const Walked& got, const Walked& want) {
    EXPECT_EQ(got.hr, want.hr);
    EXPECT_EQ(got.why, want.why);
    EXPECT_EQ(got.runs, want.runs);
}

constexpr uint32_t E = cfb::ENDOFCHAIN;

TEST(ChainWalk, RunsAndFailuresAsOneSectorAtATime) {
    struct Case {
        const char* what;
        std::vector<uint32_t> table;
        uint32_t start;
        uint64_t limit;  // 0: to the end of the chain
    };
    const Case cases[] = {
        {"one run", {1, 2, 3, E}, 0, 4},
        {"two runs", {1, E, 0, 4, 0, 0}, 2, 0},
        {"runs out of order", {E, 0, 6, 2, 4, 5, 1, 7}, 3, 7},
        {"loop to the start of a run", {1, 2, 0}, 0, 9},
        {"loop into the middle of an earlier run", {1, 2, 3, 4, 5, 2}, 0, 0},
        {"a later run that climbs into an earlier one", {1, 2, 3, 9, 0, 0, 0, 0, 3, 4}, 8, 0},
        {"the same, past the loop to the end of the chain", {1, 2, E, 0, 0, 0, 0, 0, 0, 1}, 9, 0},
        {"the same, past the loop out of the file", {1, 2, 40, 0, 0, 0, 0, 0, 0, 1}, 9, 0},
        {"the same, where the limit ends the walk", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 20, 5},
        {"a sector that points to itself", {0}, 0, 3},
        {"leaves the file in a run", {1, 2, 3, 4}, 0, 8},
        {"ends early", {1, 2, E}, 0, 5},
        {"stops at the limit before a loop", {1, 2, 0}, 0, 3},
        {"starts outside", {E}, 7, 1},
        {"runs across a word of the bitmap", std::vector<uint32_t>(), 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> table = c.table;
        if (table.empty()) {  // 60..139, then back to 100
            table.assign(200, E);
            for (uint32_t s = 60; s < 139; ++s) table[s] = s + 1;
            table[139] = 100;
        }
        const auto valid = static_cast<uint32_t>(table.size());
        cfb::AllocationTables tables;
        const bool stop = c.limit != 0;
        ExpectSame(Walk(tables, table, c.start, c.limit, valid, stop), Reference(table, c.start, c.limit, valid, stop));
        // Nothing of the first walk is left over for the second to take for a loop.
        ExpectSame(Walk(tables, table, c.start, c.limit, valid, stop), Reference(table, c.start, c.limit, valid, stop));
    }
}

TEST(ChainWalk, GeneratedTablesWalkAsOneSectorAtATime) {
    std::mt19937 rng(7);
    // The engine gives 32-bit values in a wider type: kept as what they are.
    const auto next = [&rng] { return static_cast<uint32_t>(rng()); };
    cfb::AllocationTables tables;  // one scratch for every walk, as an open file has
    for (int round = 0; round < 4000; ++round) {
        const uint32_t n = 1 + next() % 300;
        std::vector<uint32_t> table(n);
        // Mostly the next sector, as writers lay chains out (in half the rounds in long runs,
        // as small streams are); now and then a jump anywhere (loops included), an end, or a
        // sector outside the file.
        const uint32_t along = round % 2 ? 80 : 97;
        const uint32_t rest = 100 - along;
        for (uint32_t s = 0; s < n; ++s) {
            const uint32_t pick = next() % 100;
            table[s] = pick < along ? s + 1 : pick < along + rest / 2 ? next() % n : pick < along + rest * 5 / 6 ? E : n + next() % 5;
        }
        const uint32_t start = next() % n;
        const bool stop = next() % 2;
        const uint64_t limit = stop ? 1 + next() % (n + 5) : 0;
        // Now and then a table longer than the sectors that exist (a file cut short).
        const uint32_t valid = next() % 4 == 0 ? n - next() % std::min<uint32_t>(n, 8) : n;
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectSame(Walk(tables, table, start, limit, valid, stop), Reference(table, start, limit, valid, stop));
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace cfbtest
