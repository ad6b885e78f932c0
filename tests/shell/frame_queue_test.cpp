// The queue between the backend's events and the page: one batch out at a time, the newest
// state per stretch between barriers, the tape's length of trades, and a bound on its size.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame_queue.hpp"

namespace tessel::shell {
namespace {

using nlohmann::ordered_json;

struct Sent {
    ordered_json events;  // [[name, payload], ...]
    double oldest = 0;
};

// What the page is called with.
Sent parse(const FrameBatch& batch) {
    return {ordered_json::parse(batch.events), batch.oldest_ms};
}

std::vector<std::string> names(const ordered_json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at(0).get<std::string>());
    return out;
}

ordered_json depth(int count, double volume) {
    return {{"update_count", count}, {"total_volume", volume}, {"vwap", volume > 0 ? 10.5 : 0.0}};
}

ordered_json trade(double price) {
    return {{"time", "10:00:00"}, {"price", price}, {"size", 100}, {"exchange", "X"}};
}

TEST(FrameQueue, OneBatchIsOutAtATimeAndAnIdleQueueAsksForATake) {
    FrameQueue q;
    EXPECT_FALSE(q.take().has_value());
    EXPECT_TRUE(q.push("depth-update", depth(1, 0), 5));
    EXPECT_FALSE(q.push("trade-update", trade(1), 6));  // a take is already due
    auto batch = q.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->count, 2u);
    EXPECT_EQ(parse(*batch).oldest, 5);
    // While the page runs it, new events wait and ask for nothing.
    EXPECT_FALSE(q.push("depth-update", depth(2, 0), 7));
    EXPECT_TRUE(q.done());
    batch = q.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(names(parse(*batch).events), std::vector<std::string>{"depth-update"});
    EXPECT_FALSE(q.done());  // idle again
    EXPECT_TRUE(q.push("depth-update", depth(3, 0), 8));
}

TEST(FrameQueue, NewerStateReplacesTheUnsentOneOnlyWithinAStretch) {
    FrameQueue q;
    q.push("depth-update", depth(1, 500), 1);
    q.push("company-info", {{"long_name", "A"}}, 2);
    q.push("depth-update", depth(2, 0), 3);
    q.push("connection-status", {{"connected", true}}, 4);
    q.push("depth-update", depth(3, 0), 5);
    q.push("depth-update", depth(4, 700), 6);
    const auto sent = parse(*q.take());
    EXPECT_EQ(names(sent.events), (std::vector<std::string>{"company-info", "depth-update",
                                                            "connection-status", "depth-update"}));
    // The first stretch's last update, with the figures of the one it replaced that it lacked.
    EXPECT_EQ(sent.events[1][1]["update_count"], 2);
    EXPECT_EQ(sent.events[1][1]["total_volume"], 500);
    EXPECT_EQ(sent.events[1][1]["vwap"], 10.5);
    EXPECT_EQ(sent.events[3][1]["update_count"], 4);
    EXPECT_EQ(sent.events[3][1]["total_volume"], 700);
    // The lag counts from the oldest event a batch stands for, the replaced ones included.
    EXPECT_EQ(sent.oldest, 1);
}

TEST(FrameQueue, ABurstKeepsTheTapesLengthOfTradesAndCountsTheRest) {
    FrameQueue q;
    const int burst = static_cast<int>(FrameQueue::tape_rows) + 50;
    for (int i = 0; i < burst; ++i) q.push("trade-update", trade(100 + i), i);
    q.push("link-status", {{"state", "live"}}, 1000);
    for (int i = 0; i < 3; ++i) q.push("trade-update", trade(200 + i), 1001 + i);
    const auto batch = q.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->skipped_trades, 50u);
    const auto sent = parse(*batch);
    ASSERT_EQ(sent.events.size(), 1 + FrameQueue::tape_rows + 1 + 3);
    EXPECT_EQ(sent.events[0][0], "tape-skip");
    EXPECT_EQ(sent.events[0][1]["count"], 50);
    // The newest skipped price, which the first kept row is coloured against.
    EXPECT_EQ(sent.events[0][1]["last_price"], 149);
    EXPECT_EQ(sent.events[1][1]["price"], 150);
    EXPECT_EQ(sent.events[FrameQueue::tape_rows][1]["price"], 100 + burst - 1);
    EXPECT_EQ(sent.events[FrameQueue::tape_rows + 1][0], "link-status");
    EXPECT_EQ(sent.events.back()[1]["price"], 202);
    EXPECT_EQ(sent.oldest, 0);
}

TEST(FrameQueue, APageThatNeverAnswersDoesNotGrowTheQueueWithoutEnd) {
    FrameQueue q;
    for (int i = 0; i < 100'000; ++i) {
        q.push("trade-update", trade(i), i);
        q.push("depth-update", depth(i, 0), i);
        if (i % 10 == 0) q.push("link-status", {{"state", "connecting"}, {"attempt", i}}, i);
    }
    EXPECT_LE(q.pending(), FrameQueue::max_entries + FrameQueue::tape_rows + 8);
    const auto sent = parse(*q.take());
    // What is left is the newest: the last events pushed are there.
    EXPECT_EQ(sent.events.back()[1]["update_count"], 99'999);
}

}  // namespace
}  // namespace tessel::shell
