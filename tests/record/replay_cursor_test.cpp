// The replay's schedule: records fall due at their recorded spacing divided by the speed, LULD
// bands only for their subscribers, and a loop carries the timing on. Times are given, never
// measured, so nothing here depends on the machine's speed.

#include "replay_feed.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed.hpp"
#include "recording.hpp"

namespace {

namespace rec = tessel::recording;
using market_sim::Replay;
using market_sim::ReplayCursor;
using namespace std::chrono_literals;

struct TempFile {
    std::filesystem::path path;
    TempFile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "replay-test-XXXXXX").string();
        path = std::filesystem::path(::mkdtemp(pattern.data())) / "r.tsrec";
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove_all(path.parent_path(), ignored);
    }
};

// The simulator's opening records with the LULD band (snapshot, contract info, volume, band),
// then market records, one a second.
struct Recorded {
    TempFile file;
    std::vector<std::string> payloads;
    std::vector<bool> luld;

    explicit Recorded(int market_records) {
        market_sim::Feed feed("X", true, {});
        payloads = feed.initial();
        for (int i = 0; i < market_records; ++i) payloads.push_back(feed.next());
        auto writer =
            rec::Writer::create(file.path, {"X", rec::Transport::ws, true, 1'000'000'000, "test"});
        EXPECT_TRUE(writer);
        std::uint64_t t = 5'000'000'000;
        for (const auto& p : payloads) {
            EXPECT_TRUE(writer->append({t, rec::Delivery::ws_binary, p}));
            t += 1'000'000'000;
        }
        EXPECT_TRUE(writer->close());
    }
    std::shared_ptr<const Replay> load(market_sim::ReplayOptions o) {
        auto r = Replay::load(file.path, o);
        EXPECT_TRUE(r) << r.error();
        for (const auto& e : (*r)->entries()) luld.push_back(e.luld);
        return *r;
    }
};

TEST(ReplayCursor, RecordsFallDueAtTheirSpacingDividedByTheSpeed) {
    Recorded recorded(6);
    const auto replay = recorded.load({.speed = 4.0, .loop = false});
    ASSERT_EQ(replay->entries().size(), recorded.payloads.size());
    ReplayCursor cursor(replay, true);
    const auto t0 = ReplayCursor::Clock::time_point{} + 100s;
    cursor.start(t0);
    std::vector<std::string> served;
    // One second apart at speed 4: one record every 250 ms, the first at once.
    for (std::size_t k = 0; k < recorded.payloads.size(); ++k) {
        const auto due = t0 + k * 250ms;
        EXPECT_EQ(cursor.next_due(), due) << k;
        EXPECT_EQ(cursor.take_due(due - 1ms), nullptr) << k;
        const auto* e = cursor.take_due(due);
        ASSERT_NE(e, nullptr) << k;
        served.push_back(e->payload);
    }
    EXPECT_EQ(served, recorded.payloads);
    EXPECT_EQ(cursor.next_due(), std::nullopt);
    EXPECT_EQ(cursor.take_due(t0 + 1h), nullptr);
}

TEST(ReplayCursor, SpeedZeroServesEverythingAtOnceAndBandsOnlyToTheirSubscribers) {
    Recorded recorded(3000);  // a new band every 2000 records besides the opening one
    const auto replay = recorded.load({.speed = 0.0, .loop = false});
    const auto bands =
        static_cast<std::size_t>(std::count(recorded.luld.begin(), recorded.luld.end(), true));
    ASSERT_EQ(bands, 2u);
    for (bool subscribed : {false, true}) {
        ReplayCursor cursor(replay, subscribed);
        const auto t0 = ReplayCursor::Clock::time_point{} + 5s;
        cursor.start(t0);
        std::size_t n = 0;
        while (cursor.take_due(t0)) ++n;
        EXPECT_EQ(n, recorded.payloads.size() - (subscribed ? 0 : bands)) << subscribed;
    }
    // A subscription to the band later on gets the bands from then on.
    ReplayCursor late(replay, false);
    late.start({});
    std::size_t n = 0;
    while (n < 10 && late.take_due({})) ++n;
    late.subscribe_luld();
    while (late.take_due({})) ++n;
    EXPECT_EQ(n, recorded.payloads.size() - 1);  // only the opening band was missed
}

TEST(ReplayCursor, LoopStartsOverWhereTheLastRoundEnded) {
    Recorded recorded(2);
    const auto replay = recorded.load({.speed = 1.0, .loop = true});
    const auto n = recorded.payloads.size();
    ReplayCursor cursor(replay, true);
    const auto t0 = ReplayCursor::Clock::time_point{} + 10s;
    cursor.start(t0);
    for (std::size_t k = 0; k < 2 * n; ++k) {
        const auto due = t0 + std::chrono::seconds((k < n) ? k : k - 1);
        EXPECT_EQ(cursor.next_due(), due) << k;
        const auto* e = cursor.take_due(due);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(e->payload, recorded.payloads[k % n]) << k;
    }
}

TEST(ReplayCursor, ADamagedRecordingReplaysWhatComesBeforeTheDamage) {
    Recorded recorded(5);
    // Two frames: cut the second one short.
    const auto header = rec::encode_header({"X", rec::Transport::ws, false, 0, "test"});
    std::vector<rec::Record> records;
    for (std::uint64_t i = 0; i < recorded.payloads.size(); ++i) {
        records.push_back({i, rec::Delivery::ws_binary, recorded.payloads[i]});
    }
    const auto first = rec::encode_frame(std::span(records).first(3));
    const auto second = rec::encode_frame(std::span(records).subspan(3));
    {
        std::ofstream out(recorded.file.path, std::ios::binary | std::ios::trunc);
        out << header << first << second.substr(0, second.size() / 2);
    }
    auto replay = Replay::load(recorded.file.path, {});
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ((*replay)->entries().size(), 3u);
    ASSERT_TRUE((*replay)->damage());
    EXPECT_EQ((*replay)->damage()->offset, header.size() + first.size());

    std::ofstream(recorded.file.path, std::ios::binary | std::ios::trunc) << "not a recording";
    auto refused = Replay::load(recorded.file.path, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("offset 0: not a recording"), std::string::npos);
}

}  // namespace
