// tessel-record as a user runs it, against the market simulator as a real process: when it ends
// it prints one summary line on stderr whose record count and size are those of the file it
// wrote, and whose reconnects, gaps and decode failures are the relay client's own counts of
// the feed, numbered afresh on every connection so that a reconnect is no gap.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "recorder_support.hpp"
#include "recording.hpp"
#include "tessel/relay/relay_record.hpp"

namespace {

namespace rec = tessel::recording;
using namespace std::chrono_literals;
using tessel::test::eventually;
using tessel::test::last_line;
using tessel::test::MarketSim;
using tessel::test::Program;
using tessel::test::summaries_in;
using tessel::test::Summary;
using tessel::test::TempDir;

struct Outcome {
    int exit_code = -1;
    std::string err;                 // everything the recorder wrote on stderr
    std::vector<Summary> summaries;  // its summary lines
    std::uint64_t file_records = 0;
    std::uint64_t file_undecodable = 0;  // records in the file the viewer cannot decode
    std::uint64_t file_luld = 0;         // LULD bands in the file
    std::uint64_t file_bytes = 0;
    bool file_whole = false;
};

struct Params {
    std::vector<std::string> sim;       // the simulator's options besides its ports
    std::vector<std::string> recorder;  // the recorder's options besides URL, symbol and file
    std::string symbol = "recd";
    std::string key = "sim-key";
    bool sigterm_once_recording = false;
};

class RecorderSummary : public ::testing::TestWithParam<std::string> {
  protected:
    Outcome record(const Params& p) {
        std::vector<std::string> sim_args = {"--quic-port", "0", "--ping-interval", "0"};
        sim_args.insert(sim_args.end(), p.sim.begin(), p.sim.end());
        MarketSim sim(MARKET_SIM_PATH, sim_args);
        // A file of its own for every run: the wait for the first frame must see this one's.
        const auto name = std::to_string(++runs_);
        const auto file = dir_.path / (name + ".tsrec");
        const auto err_file = dir_.path / (name + ".stderr");
        const auto out_file = dir_.path / (name + ".stdout");
        const std::string url = GetParam() == "quic"
                                    ? "quic://localhost:" + std::to_string(sim.quic())
                                    : "ws://127.0.0.1:" + std::to_string(sim.ws()) + "/api/ws/l2";
        std::vector<std::string> argv = {
            TESSEL_RECORD_PATH, url,   p.symbol,     "-o",    file.string(),
            "--api-key",        p.key, "--extra-ca", sim.ca()};
        argv.insert(argv.end(), p.recorder.begin(), p.recorder.end());
        Program recorder(argv, out_file, err_file);
        if (p.sigterm_once_recording) {
            // A first frame on disk shows that records are coming in.
            EXPECT_TRUE(eventually(
                [&] {
                    std::error_code ec;
                    return std::filesystem::file_size(file, ec) > 200 && !ec;
                },
                30s));
            recorder.signal(SIGTERM);
        }
        const auto status = recorder.wait(90s);
        EXPECT_TRUE(status) << "the recorder did not end";
        if (status) {
            EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
        }

        Outcome run;
        if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
        std::ifstream in(err_file);
        run.err.assign(std::istreambuf_iterator<char>(in), {});
        run.summaries = summaries_in(run.err);
        std::error_code ec;
        run.file_bytes = std::filesystem::file_size(file, ec);
        if (auto bytes = rec::read_file(file)) {
            if (auto reader = rec::Reader::open(*bytes)) {
                while (const auto* r = reader->next()) {
                    ++run.file_records;
                    const auto env = tessel::decode_relay_record(r->payload);
                    run.file_undecodable += !env;
                    run.file_luld += env && std::holds_alternative<tessel::LuldRecord>(env->record);
                }
                run.file_whole = !reader->damage();
            }
        }
        return run;
    }

    TempDir dir_;
    int runs_ = 0;
};

struct Case {
    const char* name;
    Params params;
    std::function<void(const Summary&, const Outcome&)> check;
};

TEST_P(RecorderSummary, OneLineTellsTheFileAndTheFeedsOwnCounts) {
    const std::vector<Case> cases = {
        {"skipped sequence numbers are gaps",
         {.sim = {"--rate", "2000", "--skip-seq-every", "100"},
          .recorder = {"--max-records", "6000"}},
         [](const Summary& s, const Outcome&) {
             EXPECT_EQ(s.records, 6000u);
             // A hole counts once it has stayed open for a second, so the last second's are
             // still pending when the recording stops.
             EXPECT_GE(s.gaps, 20u);
             EXPECT_LE(s.gaps, s.records / 100);
             EXPECT_EQ(s.reconnects, 0u);
             EXPECT_EQ(s.decode_failures, 0u);
         }},
        {"a reconnect is no gap",
         {.sim = {"--rate", "2000", "--close-after", "1000"},
          .recorder = {"--max-records", "1500"}},
         [](const Summary& s, const Outcome&) {
             EXPECT_EQ(s.records, 1500u);
             EXPECT_GE(s.reconnects, 1u);
             EXPECT_EQ(s.gaps, 0u);
             EXPECT_EQ(s.decode_failures, 0u);
         }},
        {"undecodable payloads are recorded and counted",
         {.sim = {"--rate", "2000", "--undecodable-every", "100"},
          .recorder = {"--max-records", "3000"}},
         [](const Summary& s, const Outcome& run) {
             EXPECT_EQ(s.records, 3000u);
             EXPECT_GE(run.file_undecodable, 29u);
             // The client decodes every payload it hands the recorder, and may take one more
             // before it sees the stop.
             EXPECT_GE(s.decode_failures, run.file_undecodable);
             EXPECT_LE(s.decode_failures, run.file_undecodable + 1);
             EXPECT_EQ(s.gaps, 0u);
         }},
        {"SIGTERM",
         {.sim = {"--rate", "2000"}, .recorder = {}, .sigterm_once_recording = true},
         [](const Summary& s, const Outcome&) {
             EXPECT_GT(s.records, 0u);
             EXPECT_EQ(s.reconnects, 0u);
             EXPECT_EQ(s.gaps, 0u);
         }},
        {"the duration",
         {.sim = {"--rate", "2000"}, .recorder = {"--duration", "2"}},
         [](const Summary& s, const Outcome&) {
             EXPECT_GT(s.records, 0u);
             EXPECT_GE(s.seconds, 1.9);
             EXPECT_EQ(s.gaps, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = record(c.params);
        ASSERT_EQ(run.summaries.size(), 1u) << run.err;
        const auto& s = run.summaries.front();
        // The line is the last thing said, and its figures are the file's.
        EXPECT_EQ(summaries_in(last_line(run.err)).size(), 1u) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.file_whole);
        EXPECT_EQ(s.records, run.file_records);
        EXPECT_EQ(s.bytes, run.file_bytes);
        EXPECT_EQ(run.err.find(c.params.key), std::string::npos) << run.err;
        c.check(s, run);
    }
}

// A relay that has nothing more to send ends the recording: the client stops, and with it the
// recorder, with the whole replay in its file and no reconnect. The LULD band is a subscription
// of its own that reaches the relay after the depth one, so a replay served as fast as it can
// go may pass a band near its start before that; such a band is a real gap in the numbering.
TEST_P(RecorderSummary, EndsWhenTheRelaysFeedEnds) {
    const auto sample = std::string(TESSEL_FIXTURES_DIR) + "/recordings/sample.tsrec";
    std::uint64_t sample_records = 0;
    std::uint64_t sample_luld = 0;
    {
        auto bytes = rec::read_file(sample);
        ASSERT_TRUE(bytes) << bytes.error();
        auto reader = rec::Reader::open(*bytes);
        ASSERT_TRUE(reader) << reader.error();
        while (const auto* r = reader->next()) {
            ++sample_records;
            const auto env = tessel::decode_relay_record(r->payload);
            sample_luld += env && std::holds_alternative<tessel::LuldRecord>(env->record);
        }
    }
    ASSERT_GT(sample_luld, 0u);
    // Over QUIC every record goes on a stream, which (unlike a datagram) cannot be lost.
    const auto run =
        record({.sim = {"--replay", sample, "--speed", "0", "--quic-delivery", "streams"},
                .recorder = {"--luld"},  // as the sample was recorded
                .symbol = "DEMO"});
    ASSERT_EQ(run.summaries.size(), 1u) << run.err;
    const auto& s = run.summaries.front();
    EXPECT_EQ(s.records, run.file_records);
    EXPECT_EQ(run.file_records - run.file_luld, sample_records - sample_luld)
        << "every market record of the replay";
    EXPECT_GE(run.file_luld + 2, sample_luld);
    EXPECT_LE(s.gaps, sample_luld - run.file_luld);
    EXPECT_EQ(s.reconnects, 0u);
    EXPECT_EQ(s.decode_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, RecorderSummary, testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
