#include "runtime/file_store.h"
#include "engine/statistics.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/fetch.h"
#include "runtime/crc32.h"
#include "runtime/thread_state.h"
#include "tests/support/files.h"
#include "tests/support/identity_collision.h"
#include "tests/support/address.h"
#include "tests/support/scripted_plugin.h"
#include "tests/support/temp_dir.h"

namespace {

class Statistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        stats_init(STATS_LEVEL_ALL);
    }
    void TearDown() override
    {
        stats_free();
        config_of_thread() = config_main();
        config_free();
    }
    // The address lines of the report (everything before the totals).
    static std::string lines()
    {
        std::string text = stats_report_text(false);
        return text.substr(0, text.find("Celkem zaslanych dat:"));
    }
    // Default ports come from the plug-in table: the scripted web row serves them.
    testsupport::ScriptedPluginScope plugin;
    Config* cfg = nullptr;
};

TEST_F(Statistics, AddressLines)
{
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/a", nullptr, nullptr), "http://h/", STATS_STATE_PLAIN,
                 nullptr);
    stats_report(200, testsupport::address_of("HTTP", "h", 8080, "/b", "q=1", nullptr), nullptr, STATS_STATE_PLAIN,
                 nullptr);
    stats_report(404, testsupport::address_of("HTTPS", "h", 443, "/c", "q=1", "secret=1"), nullptr, STATS_STATE_NOTE,
                 "ERROR - stranka nebyla stazena");
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/d", nullptr, "secret=2"), nullptr,
                 STATS_STATE_SIZE_LIMIT, nullptr);
    EXPECT_EQ(lines(),
              "http://h/a 200 http://h/ \r\n"
              "http://h:8080/b?q=1 200  \r\n"
              "http://h/d (+) 200   - too big file\r\n"
              "https://h/c?q=1 (+) 404  ERROR - stranka nebyla stazena\r\n");
    EXPECT_EQ(lines().find("secret"), std::string::npos);
}

TEST_F(Statistics, AnAddressIsListedOnceUnderItsLastStatus)
{
    stats_report(301, testsupport::address_of("HTTP", "h", 80, "/a", nullptr, nullptr), "http://h/first",
                 STATS_STATE_PLAIN, nullptr);
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/z", nullptr, nullptr), nullptr, STATS_STATE_PLAIN,
                 nullptr);
    stats_report(200, testsupport::address_of("http", "h", 80, "/a", nullptr, nullptr), "http://h/second",
                 STATS_STATE_PLAIN, nullptr);
    EXPECT_EQ(lines(), "http://h/z 200  \r\nhttp://h/a 200 http://h/first \r\n");
    EXPECT_NE(stats_report_text(false).find("Celkem prijatych souboru:                2\n"), std::string::npos);
}

TEST_F(Statistics, AddressesWithCollidingCrcsKeepTheirOwnLines)
{
    const auto [first, second] = testsupport::colliding_paths("http", "h", 80);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(crc32_string(("http://h" + first).c_str()), crc32_string(("http://h" + second).c_str()));

    stats_report(301, testsupport::address_of("HTTP", "h", 80, first.c_str(), nullptr, nullptr), "http://h/from-a",
                 STATS_STATE_PLAIN, nullptr);
    stats_report(200, testsupport::address_of("HTTP", "h", 80, second.c_str(), nullptr, nullptr), "http://h/from-b",
                 STATS_STATE_SIZE_LIMIT, nullptr);
    // A later report of the first address still finds its own entry.
    stats_report(404, testsupport::address_of("HTTP", "h", 80, first.c_str(), nullptr, nullptr), "http://h/late",
                 STATS_STATE_NOTE, "ERROR - stranka nebyla stazena");
    EXPECT_EQ(lines(), "http://h" + second + " 200 http://h/from-b  - too big file\r\n" +
                           "http://h" + first + " 404 http://h/from-a ERROR - stranka nebyla stazena\r\n");
    EXPECT_NE(stats_report_text(false).find("Celkem prijatych souboru:                2\n"), std::string::npos);
}

TEST_F(Statistics, AKeyWithoutItsTextMatchesTheFirstEntryOfItsCrc)
{
    stats_record(200, nullptr, "one", 7, STATS_STATE_PLAIN, nullptr, "text one");
    stats_record(200, nullptr, "two", 7, STATS_STATE_PLAIN, nullptr, "text two");
    stats_record(404, nullptr, "bare", 7, STATS_STATE_PLAIN, nullptr);
    stats_record(301, nullptr, "again", 7, STATS_STATE_PLAIN, nullptr, "text two");
    EXPECT_EQ(lines(), "two 301  \r\none 404  \r\n");
}

TEST_F(Statistics, LevelsSelectWhatIsRecorded)
{
    EXPECT_EQ(stats_level_of("Low"), STATS_LEVEL_NONE);
    EXPECT_EQ(stats_level_of("middle please"), STATS_LEVEL_200);
    EXPECT_EQ(stats_level_of("all"), STATS_LEVEL_ALL);
    EXPECT_EQ(stats_level_of(nullptr), STATS_LEVEL_ALL);

    stats_init(STATS_LEVEL_NONE);
    stats_add_received(100);
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/a", nullptr, nullptr), nullptr, STATS_STATE_PLAIN,
                 nullptr);
    EXPECT_EQ(lines(), "");
    EXPECT_NE(stats_report_text(false).find("Celkem prijatych souboru:                0\n"), std::string::npos);
    EXPECT_NE(stats_report_text(false).find("Celkem prijatych dat:               100  B\n"), std::string::npos);

    stats_init(STATS_LEVEL_200);
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/a", nullptr, nullptr), nullptr, STATS_STATE_PLAIN,
                 nullptr);
    stats_report(404, testsupport::address_of("HTTP", "h", 80, "/b", nullptr, nullptr), nullptr, STATS_STATE_PLAIN,
                 nullptr);
    EXPECT_EQ(lines(), "http://h/a 200  \r\n");
}

TEST_F(Statistics, StatusesWithoutAListAreNotRecorded)
{
    for (int status : {-1, 1000, 123456, -2147483647 - 1})
        stats_report(status, testsupport::address_of("HTTP", "h", 80, "/x", nullptr, nullptr), nullptr,
                     STATS_STATE_PLAIN, nullptr);
    stats_record(999, nullptr, "last", 42, STATS_STATE_PLAIN, nullptr);
    stats_record(0, nullptr, "first", 43, STATS_STATE_PLAIN, nullptr);
    EXPECT_EQ(lines(), "first 0  \r\nlast 999  \r\n");
}

TEST_F(Statistics, SizesAndDurations)
{
    const struct {
        std::uint64_t bytes;
        std::uint64_t value;
        const char* unit;
    } sizes[] = {
        {22020096, 21, "MB"},
        {22020095, 21503, "kB"},
        {21503, 21503, "B"},
        {21504, 21, "kB"},
        {0, 0, "B"},
        {5'000'000'000ull, 4768, "MB"},
    };
    for (const auto& s : sizes) {
        StatsSize shown = stats_size_shown(s.bytes);
        EXPECT_EQ(shown.value, s.value) << s.bytes;
        EXPECT_STREQ(shown.unit, s.unit) << s.bytes;
    }
    EXPECT_EQ(stats_duration_text(0), "0s");
    EXPECT_EQ(stats_duration_text(359), "359s");
    EXPECT_EQ(stats_duration_text(360), "6m 0s");
    EXPECT_EQ(stats_duration_text(21599), "359m 59s");
    EXPECT_EQ(stats_duration_text(21600), "6h 0m 0s");
    EXPECT_EQ(stats_duration_text(25412), "7h 3m 32s");
}

TEST_F(Statistics, CountersAre64BitAndAtomic)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) stats_add_sent(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stats_bytes_sent(), 80000u);
    stats_add_received(3'000'000'000ull);
    stats_add_received(3'000'000'000ull);
    EXPECT_EQ(stats_bytes_received(), 6'000'000'000ull);
    EXPECT_NE(stats_report_text(false).find("Celkem prijatych dat:              5722 MB\n"), std::string::npos);
    stats_init(STATS_LEVEL_ALL);
    EXPECT_EQ(stats_bytes_sent(), 0u);
    EXPECT_EQ(stats_bytes_received(), 0u);
}

// Two addresses stored as one file ("/d/" and "/d/index.html"), or a file
// written again, leave one file on disk: they count once.
TEST_F(Statistics, AFileStoredTwiceCountsOnce)
{
    const std::uint64_t before = stats_files_saved();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            stats_count_saved_file("/m/HTTP/h/d/index.html");
            stats_count_saved_file("/m/HTTP/h/d/other.html");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stats_files_saved(), before + 2);
    stats_init(STATS_LEVEL_ALL);
    stats_count_saved_file("/m/HTTP/h/d/index.html");
    EXPECT_EQ(stats_files_saved(), before + 3);
}

TEST_F(Statistics, ReportFileHoldsTheSameReport)
{
    const testsupport::TempDir tmp("harvel-stats");
    const std::string root = tmp.slashed();
    cfg->file_root = cfg->store->keep(root);
    file_store_set_root(cfg->file_root);
    cfg->stats_file = cfg->store->keep("report.txt");

    stats_start_time();
    stats_add_sent(21504);
    stats_add_saved_bytes(7);
    stats_count_saved_file(root + "a");
    const std::uint64_t files_before = stats_files_saved();
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/a", nullptr, nullptr), "http://h/", STATS_STATE_PLAIN,
                 nullptr);
    stats_report(200, testsupport::address_of("HTTP", "h", 80, "/big", nullptr, nullptr), nullptr,
                 STATS_STATE_SIZE_LIMIT, nullptr);
    testing::internal::CaptureStdout();
    print_statistics();
    const std::string console = testing::internal::GetCapturedStdout();

    const std::string text = testsupport::read_file(root + "report.txt");
    EXPECT_EQ(text.substr(0, text.find("Celkem")),
              "http://h/a 200 http://h/ \r\n"
              "http://h/big 200  - nebylo ulozeno (prilis velky soubor)\r\n");
    EXPECT_NE(text.find("Celkem zaslanych dat:                21 kB\n"), std::string::npos);
    EXPECT_NE(text.find("Celkem ulozenych dat:                 7  B\n"), std::string::npos);
    EXPECT_NE(text.find("Celkem prijatych souboru:                2\n"), std::string::npos);
    EXPECT_NE(text.find("Celkem ulozenych souboru: " + std::string(16 - std::to_string(files_before).size(), ' ') +
                        std::to_string(files_before) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("Zacatek stahovani: "), std::string::npos);
    EXPECT_NE(text.find("Delka stahovani: "), std::string::npos);
    // The console got the same totals.
    EXPECT_NE(console.find(text.substr(text.find("Celkem"))), std::string::npos) << console;
    EXPECT_NE(console.find("http://h/big 200   - too big file\r\n"), std::string::npos);

    // The report consumed the addresses and reset the byte counters.
    EXPECT_EQ(lines(), "");
    EXPECT_EQ(stats_bytes_sent(), 0u);
    EXPECT_EQ(stats_bytes_saved(), 0u);
}

}  // namespace
