#include "config/config_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/url_filter.h"
#include "engine/queue.h"
#include "runtime/fetch_types.h"
#include "platform/process.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "tests/support/address.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

// A temporary program directory holding the configuration files of one test,
// with the console output caught in a file.
class ConfigFiles : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"harvel-config"};
    std::string dir;  // ends in "/"
    std::string out_path;
    int out_fd = -1;

    void SetUp() override
    {
        dir = tmp.slashed();
        out_path = dir + "console.out";
        out_fd = ::open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(out_fd, 0);
        console_set_output(out_fd, false);
    }

    void TearDown() override
    {
        config_free();
        console_set_output(1, false);
        ::close(out_fd);
    }

    void write(const std::string& name, const std::string& text)
    {
        std::ofstream f(dir + name, std::ios::binary);
        f << text;
    }

    Config* load(const std::string& text, int create_root = 1)
    {
        write("test.conf", text);
        Config* cfg = nullptr;
        EXPECT_EQ(config_load(&cfg, dir.c_str(), "test.conf", create_root, 1), 1);
        return cfg;
    }

    std::string output() { return testsupport::read_file(out_path); }
};

TEST_F(ConfigFiles, MissingFileIsMinusOne)
{
    Config* cfg = nullptr;
    EXPECT_EQ(config_load(&cfg, dir.c_str(), "absent.conf", 1, 1), -1);
    EXPECT_NE(output().find("Chyba pri otevirani souboru"), std::string::npos);
}

struct ClampCase {
    const char* lines;
    std::function<int(const Config&)> field;
    int expected;
};

TEST_F(ConfigFiles, NumericClampsAndOrderDependentKeys)
{
    const ClampCase cases[] = {
        {"MaxHops 5000\n", [](const Config& c) { return c.max_hops; }, 2048},
        {"MaxHops -1\n", [](const Config& c) { return c.max_hops; }, 256},
        {"MaxHops 0\n", [](const Config& c) { return c.max_hops; }, 0},
        {"NumberOfThreads 900\n", [](const Config& c) { return c.number_of_threads; }, 500},
        {"NumberOfThreads 0\n", [](const Config& c) { return c.number_of_threads; }, 2},
        {"NumberOfThreads 1\n", [](const Config& c) { return c.thread_online_changes; }, 1},
        {"NumberOfThreads 4\nThreadOnlineChanges off\n", [](const Config& c) { return c.thread_online_changes; }, 1},
        {"ThreadOnlineChanges on\nNumberOfThreads 1\n", [](const Config& c) { return c.thread_online_changes; }, 1},
        {"NumberOfThreads 3\nThreadOnlineChanges on\n", [](const Config& c) { return c.thread_online_changes; }, 0},
        {"MinDocSize 100\nMaxDocSize 10\n", [](const Config& c) { return c.max_doc_size; }, 1073741823},
        {"MinDocSize 100\n", [](const Config& c) { return c.min_doc_size; }, 100},
        {"MaxDocSize 50\nMinDocSize 100\n", [](const Config& c) { return c.min_doc_size; }, 0},
        {"MaxDocSize 0\n", [](const Config& c) { return c.max_doc_size; }, 1073741823},
        {"NbofDirs +2\n", [](const Config& c) { return c.nbof_dirs_up; }, 2},
        {"NbofDirs -3\n", [](const Config& c) { return c.nbof_dirs_down; }, 3},
        {"NbofDirs 3\n", [](const Config& c) { return c.nbof_dirs_down; }, 0},
        {"NbofDirs +off\n", [](const Config& c) { return c.nbof_dirs_up; }, -1},
        {"NbofOutDirs +4\n", [](const Config& c) { return c.nbof_out_dirs_min; }, 4},
        {"NbofOutDirs -5\n", [](const Config& c) { return c.nbof_out_dirs_max; }, 5},
        {"FilePart 100 50\n", [](const Config& c) { return c.file_part_start + c.file_part_end; }, 0},
        {"FilePart 100\n", [](const Config& c) { return c.file_part_start; }, 0},
        {"FilePart -5 0\n", [](const Config& c) { return c.file_part_start; }, -1},
        {"FilePart -5 0\n", [](const Config& c) { return c.file_part_end; }, 30000},
        {"FilePart 10 20\n", [](const Config& c) { return c.file_part_end; }, 20},
        {"ConnectionTimeout -4\n", [](const Config& c) { return c.connection_timeout; }, 0},
        {"ConnectionTimeout 30\n", [](const Config& c) { return c.connection_timeout; }, 30},
        {"OneFileDownloadThreads 0\n", [](const Config& c) { return c.one_file_threads; }, 1},
        // The number of pieces never ends below 1, whatever the order.
        {"OneFileMaxNrOfPieces 8\nOneFileDownloadThreads 4\n", [](const Config& c) { return c.one_file_max_pieces; }, 1},
        {"OneFileDownloadThreads 4\nOneFileMaxNrOfPieces 0\n", [](const Config& c) { return c.one_file_max_pieces; }, 1},
        {"OneFileDownloadThreads 4\nOneFileMaxNrOfPieces 8\n", [](const Config& c) { return c.one_file_max_pieces; }, 8},
        {"OneFilePieceMinSize 50000\n", [](const Config& c) { return c.one_file_piece_min_size; }, 20480},
        {"OneFileDownloadThreads 2\nOneFilePieceMinSize 50000\n", [](const Config& c) { return c.one_file_piece_min_size; }, 50000},
        {"OneFileDownloadThreads 2\nOneFilePieceMinSize 100\n", [](const Config& c) { return c.one_file_piece_min_size; }, 20480},
        {"OneFileDownloadThreads 2\nOneFileMinSize 20000\n", [](const Config& c) { return c.one_file_min_size; }, 100000},
        {"OneFileDownloadThreads 2\nOneFileMinSize 30000\n", [](const Config& c) { return c.one_file_min_size; }, 30000},
        {"MaxBandWidth 5\n", [](const Config& c) { return c.max_bandwidth; }, 10240},
        {"MaxBandWidth 20000\n", [](const Config& c) { return c.max_bandwidth; }, 20000},
        {"MaxBandWidth 20000\nMaxBandWidth 0\n", [](const Config& c) { return c.max_bandwidth; }, 20000},
        {"MaxCookiesLength 100\n", [](const Config& c) { return c.max_cookies_length; }, 4096},
        {"MaxCookiesLength 9000\n", [](const Config& c) { return c.max_cookies_length; }, 9000},
        {"ServerOverloadedTimeOut 3\n", [](const Config& c) { return c.server_overloaded_timeout_ms; }, 3000},
        {"ServerOverloadedTimeOut 601\n", [](const Config& c) { return c.server_overloaded_timeout_ms; }, 2000},
        {"FormVariantsNumber -1\n", [](const Config& c) { return c.form_variants_number; }, 0},
        {"AutoSave 0\n", [](const Config& c) { return c.autosave_minutes; }, 0},
        // Minutes that would overflow the interval in milliseconds are bounded.
        {"AutoSave 99999999\n", [](const Config& c) { return c.autosave_minutes; }, 35791},
        // Numbers beyond int saturate instead of wrapping.
        {"MaxHops 99999999999999999999\n", [](const Config& c) { return c.max_hops; }, 2048},
        {"NumberOfThreads -99999999999999999999\n", [](const Config& c) { return c.number_of_threads; }, 2},
        {"MMSVideoSave best\n", [](const Config& c) { return c.mms_video_save; }, 2},
        {"MMSVideoSave no\n", [](const Config& c) { return c.mms_video_save; }, 1},
        {"MMSVideoSave No\n", [](const Config& c) { return c.mms_video_save; }, 0},
        {"AdjustHTML off\n", [](const Config& c) { return c.adjust_html * 10 + c.make_web_browsable; }, 1},
        {"MakeWebBrowsable on\n", [](const Config& c) { return c.make_web_browsable; }, 0},
        {"AdjustHTML off\nMakeWebBrowsable on\n", [](const Config& c) { return c.make_web_browsable; }, 1},
        {"Method Head\nMakeWebBrowsable on\n", [](const Config& c) { return c.make_web_browsable; }, 1},
        {"MakeWebBrowsable on\nMethod Head\n", [](const Config& c) { return c.make_web_browsable; }, 1},
        {"Method Head\n", [](const Config& c) { return c.method_head; }, 1},
        {"Method HEAD\n", [](const Config& c) { return c.method_head; }, 0},
        {"RegExp On\n", [](const Config& c) { return c.url_patterns; }, 0},
        {"AcceptCompressedData ON\n", [](const Config& c) { return c.accept_compressed; }, 0},
        {"AcceptCompressedData off\n", [](const Config& c) { return c.accept_compressed; }, 1},
        {"FollowOutside on\n", [](const Config& c) { return c.follow_outside; }, 0},
        {"FollowOutside on \n", [](const Config& c) { return c.follow_outside; }, 1},
        {"FollowOutside On\n", [](const Config& c) { return c.follow_outside; }, 1},
        {"followoutside on\n", [](const Config& c) { return c.follow_outside; }, 0},
        {"  FollowOutsideInDomain on\r\n", [](const Config& c) { return c.follow_outside_in_domain; }, 0},
        {"FollowOutside\ton\n", [](const Config& c) { return c.follow_outside; }, 1},
        {"FollowOutside \n", [](const Config& c) { return c.follow_outside; }, 1},
        {"DoNotSaveFilesRun on\n", [](const Config& c) { return c.save_state_on_interrupt; }, 0},
        {"VerboseOutput on\n", [](const Config& c) { return c.quiet; }, 0},
        {"VerboseOutput on\nVerboseOutput off\n", [](const Config& c) { return c.quiet; }, 0},
        {"ConnectionTimeout12\n", [](const Config& c) { return c.connection_timeout; }, 12},
        {"ParseForms off\n", [](const Config& c) { return c.parse_forms; }, 1},
        // Every number is bounded, so that what is computed from it fits.
        {"NbofDirs -2147483647\n", [](const Config& c) { return c.nbof_dirs_down; }, 1 << 20},
        {"NbofDirs +2147483647\n", [](const Config& c) { return c.nbof_dirs_up; }, 1 << 20},
        {"NbofOutDirs -99999999999\n", [](const Config& c) { return c.nbof_out_dirs_max; }, 1 << 20},
        {"NbofOutDirs +2147483647\n", [](const Config& c) { return c.nbof_out_dirs_min; }, 1 << 20},
        {"MaxDocSize 2147483647\n", [](const Config& c) { return c.max_doc_size; }, 1073741823},
        {"ConnectionTimeout 2147483647\n", [](const Config& c) { return c.connection_timeout; }, 86400},
        {"OneFileDownloadThreads 2147483647\n", [](const Config& c) { return c.one_file_threads; }, 500},
        {"OneFileDownloadThreads 2\nOneFileMaxNrOfPieces 2147483647\n",
         [](const Config& c) { return c.one_file_max_pieces; }, 65536},
        {"OneFileDownloadThreads 2\nOneFilePieceMinSize 2147483647\n",
         [](const Config& c) { return c.one_file_piece_min_size; }, 1073741823},
        {"OneFileDownloadThreads 2\nOneFileMinSize 2147483647\n",
         [](const Config& c) { return c.one_file_min_size; }, 1073741823},
        {"FormVariantsNumber 2147483647\n", [](const Config& c) { return c.form_variants_number; }, 2147483646},
        {"MaxCookiesLength 2147483647\n", [](const Config& c) { return c.max_cookies_length; }, 1073741823},
        {"MaxBandWidth 2147483647\n", [](const Config& c) { return c.max_bandwidth; }, 1073741823},
    };
    for (const ClampCase& k : cases) {
        SCOPED_TRACE(k.lines);
        Config* cfg = load(k.lines);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(k.field(*cfg), k.expected);
        config_free();
    }
}

// The largest directory limits still leave the start page and its
// neighbours inside the site.
TEST_F(ConfigFiles, LargestDirectoryLimitsKeepTheStartPage)
{
    for (const char* limit : {"NbofDirs -2147483647\n", "NbofDirs +2147483647\n"}) {
        SCOPED_TRACE(limit);
        Config* cfg = load(std::string("GetWeb http://h/a/index.html\n") + limit);
        ASSERT_NE(cfg, nullptr);
        config_of_thread() = cfg;
        start_path_depth = 1;
        for (const char* path : {"/a/index.html", "/x.html", "/a/b/c/d/e/f.html"}) {
            const char* method = kMethodGet;
            EXPECT_EQ(url_filter(&method, testsupport::address_of("HTTP", "h", 80),
                                 testsupport::address_of("HTTP", "h", 80, path), 0 /* GetWeb */),
                      1)
                << path;
        }
        config_of_thread() = nullptr;
        start_path_depth = 0;
        config_free();
    }
}

TEST_F(ConfigFiles, EveryOnOffKeyReachesItsOwnField)
{
    // Inverted flags: exactly "on" stores 0, any other value 1.
    const struct {
        const char* key;
        int Config::*field;
    } flags[] = {
        {"FollowOutside", &Config::follow_outside},
        {"FollowOutsideInDomain", &Config::follow_outside_in_domain},
        {"FollowOutsideInProtocol", &Config::follow_outside_in_protocol},
        {"SaveErrors", &Config::save_errors},
        {"FollowOutsideInPort", &Config::follow_outside_in_port},
        {"InfoSourcePage", &Config::info_source_page},
        {"SavePartialDownloadedFiles", &Config::save_partial},
        {"ParseForms", &Config::parse_forms},
        {"ServerSideCache", &Config::server_side_cache},
        {"PreserveFiles", &Config::preserve_files},
        {"SaveLinksRelative", &Config::save_links_relative},
        {"FileResume", &Config::file_resume},
        {"OnlyAfterCreationTime", &Config::only_after_creation_time},
        {"CreateDirectoryStructure", &Config::create_directory_structure},
        {"FollowAllMMS", &Config::follow_all_mms},
        {"ProcessPDFFiles", &Config::process_pdf},
        {"ProcessFlashFiles", &Config::process_flash},
        {"FTPSaveDirIndex", &Config::ftp_save_dir_index},
        {"FormGenerateVariants", &Config::form_generate_variants},
        {"DoNotSaveFilesRun", &Config::save_state_on_interrupt},
    };
    Config* set = nullptr;
    config_set_defaults(&set, 1);
    const Config defaults = *set;
    config_free();
    for (const auto& f : flags) {
        for (const char* value : {"on", "off"}) {
            const std::string line = std::string(f.key) + " " + value + "\n";
            SCOPED_TRACE(line);
            Config* cfg = load(line);
            ASSERT_NE(cfg, nullptr);
            EXPECT_EQ(cfg->*f.field, std::string(value) == "on" ? 0 : 1);
            // No other flag moved: each one still holds its default.
            for (const auto& other : flags) {
                if (other.field == f.field) continue;
                EXPECT_EQ(cfg->*other.field, defaults.*other.field) << other.key;
            }
            config_free();
        }
    }
}

TEST_F(ConfigFiles, TextsListsAndFixedFields)
{
    std::string long_name(1500, 'n');
    Config* cfg = load("DefaultPage default.html\nForceReferer http://r/ \nAddFileType .zip\nRemoveFileType .exe\n"
                       "ForbidDirectory cgi-bin\nForceDirectory /docs\nIgnoreGetParam sid\nIgnorePostParam token\n"
                       "SaveStatsToFile on\nSavedUrlFileRun " + long_name + "\nStatsFileRun s.st\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->default_page, "default.html");
    EXPECT_STREQ(cfg->force_referer, "http://r/ ");  // trailing blanks stay part of a value
    EXPECT_EQ(cfg->method, kMethodHead);
    EXPECT_EQ(*cfg->add_file_types, (StringList{".zip", "/"}));
    EXPECT_EQ(*cfg->remove_file_types, (StringList{".exe"}));
    EXPECT_EQ(*cfg->forbid_directories, (StringList{"/cgi-bin/"}));
    EXPECT_EQ(*cfg->force_directories, (StringList{"/docs/"}));
    EXPECT_EQ(*cfg->ignore_get_params, (StringList{"sid"}));
    EXPECT_EQ(*cfg->ignore_post_params, (StringList{"token"}));
    EXPECT_STREQ(cfg->stats_file, "statistics.txt");
    EXPECT_EQ(std::string(cfg->saved_url_file), long_name.substr(0, kStateFileNameSize - 1));
    EXPECT_STREQ(cfg->stats_file_run, "s.st");
    EXPECT_STREQ(cfg->for_save_url_file, "Harvel.url");
}

TEST_F(ConfigFiles, LastLineWithoutLineEndIsApplied)
{
    Config* cfg = load("MaxHops 7\nFileRoot mirror");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->max_hops, 7);
    EXPECT_EQ(std::string(cfg->file_root), dir + "mirror/");
}

TEST_F(ConfigFiles, LongLinesAreReadWhole)
{
    std::string referer = "http://example.org/" + std::string(1200, 'a');
    Config* cfg = load("ForceReferer " + referer + "\nMaxHops 9\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(std::string(cfg->force_referer), referer);
    EXPECT_EQ(cfg->max_hops, 9);
    EXPECT_EQ(output().find("nezname"), std::string::npos);
}

TEST_F(ConfigFiles, CommentsBlankLinesAndByteOrderMarks)
{
    Config* cfg = load("\xEF\xBB\xBF" "MaxHops 12\n# MaxHops 13\n   \t\r\n\xEF\xBB\xBF#MaxHops 14\n"
                       "  # comment\n\xEF\xBB\xBF" "ConnectionTimeout 3\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->max_hops, 12);
    EXPECT_EQ(cfg->connection_timeout, 3);
    EXPECT_EQ(output(), "");
}

TEST_F(ConfigFiles, UnknownLinesAreReported)
{
    Config* cfg = load("Bogus line\nFollowOutside\ton\nMaxHops 3\nLast bogus");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(output(), "V konfiguracnim souboru test.conf jsou nezname parametry:\n"
                        "Bogus line\nFollowOutside\ton\nLast bogus\n"
                        "Toto nastaveni bude ignorovano.\n\n");
}

TEST_F(ConfigFiles, IncludedFileReportsItsOwnUnknownLines)
{
    write("part.conf", "MaxHops 44\nStrange key\n");
    Config* cfg = load("IncludeConfigPart part.conf\nConnectionTimeout 5\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->max_hops, 44);
    EXPECT_EQ(cfg->connection_timeout, 5);
    EXPECT_EQ(output(), "V konfiguracnim souboru part.conf jsou nezname parametry:\nStrange key\n"
                        "Toto nastaveni bude ignorovano.\n\n");
}

TEST_F(ConfigFiles, MissingIncludedFileIsPassedOver)
{
    Config* cfg = load("IncludeConfigPart nothing.conf\nMaxHops 4\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->max_hops, 4);
    EXPECT_NE(output().find("Chyba pri otevirani souboru"), std::string::npos);
}

TEST_F(ConfigFiles, SelfAndMutualIncludesAreReported)
{
    write("a.conf", "MaxHops 5\nIncludeConfigPart b.conf\n");
    write("b.conf", "IncludeConfigPart a.conf\nConnectionTimeout 6\n");
    Config* cfg = load("IncludeConfigPart test.conf\nIncludeConfigPart a.conf\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->max_hops, 5);
    EXPECT_EQ(cfg->connection_timeout, 6);
    std::string out = output();
    EXPECT_NE(out.find("Soubor test.conf vklada sam sebe"), std::string::npos);
    EXPECT_NE(out.find("Soubor a.conf vklada sam sebe"), std::string::npos);
}

TEST_F(ConfigFiles, DeepIncludeChainIsBounded)
{
    for (int i = 0; i < 40; ++i)
        write("n" + std::to_string(i) + ".conf", "IncludeConfigPart n" + std::to_string(i + 1) + ".conf\n");
    write("n40.conf", "MaxHops 1\n");
    Config* cfg = load("IncludeConfigPart n0.conf\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->max_hops, 256);
    EXPECT_NE(output().find("je vnoren prilis hluboko"), std::string::npos);
}

struct GroupCase {
    const char* lines;
    size_t credentials;
    bool realm_unknown_later;  // a further AuthentRealm line is reported
};

TEST_F(ConfigFiles, CredentialGroupStateMachine)
{
    const GroupCase cases[] = {
        {"AuthentRealm r\nAuthentUser u\nAuthentPass p\n", 1, false},
        {"AuthentRealm r\nAuthentPass p\nAuthentUser u\n", 1, false},
        {"AuthentPass p\nAuthentRealm r\nAuthentUser u\n", 1, false},
        {"AuthentPass p\nAuthentUser u\nAuthentRealm r\n", 1, false},
        {"AuthentUser u\nAuthentRealm r\nAuthentPass p\n", 0, true},
        {"AuthentRealm r\nAuthentRealm s\nAuthentUser u\nAuthentPass p\n", 0, true},
        {"AuthentRealm r\nAuthentUser u\nAuthentPass p\nAuthentRealm r2\nAuthentUser u2\nAuthentPass p2\n", 2, false},
        {"AuthentRealm r\nAuthentUser \nAuthentUser u\nAuthentPass p\n", 1, false},
    };
    for (const GroupCase& k : cases) {
        SCOPED_TRACE(k.lines);
        ASSERT_EQ(::ftruncate(out_fd, 0), 0);
        ::lseek(out_fd, 0, SEEK_SET);
        Config* cfg = load(std::string(k.lines) + "AuthentRealm later\n");
        ASSERT_NE(cfg, nullptr);
        size_t expected = k.credentials;
        EXPECT_EQ(cfg->auth_credentials->size(), expected);
        EXPECT_EQ(output().find("AuthentRealm later") != std::string::npos, k.realm_unknown_later);
        config_free();
    }
}

TEST_F(ConfigFiles, CredentialRecordsHoldTheirValues)
{
    Config* cfg = load("AuthentPass secret\nAuthentRealm Members\nAuthentUser joe\n"
                       "FTPServer ftp.example.org\nFTPUserName anna\nFTPPassword pw\n"
                       "FTPPassword x\nFTPServer h:2121\nFTPUserName y\n");
    ASSERT_NE(cfg, nullptr);
    auto creds = cfg->auth_credentials_head->snapshot();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].realm, "Members");
    EXPECT_EQ(creds[0].user, "joe");
    EXPECT_EQ(creds[0].password, "secret");
    auto ftp = cfg->ftp_accounts_head->snapshot();
    ASSERT_EQ(ftp.size(), 2u);
    EXPECT_EQ(ftp[0].server, "ftp.example.org:21");
    EXPECT_EQ(ftp[0].user, "anna");
    EXPECT_EQ(ftp[1].server, "h:2121");
    EXPECT_EQ(ftp[1].password, "x");
}

TEST_F(ConfigFiles, StartEntriesKeepTheCredentialsTheyCarry)
{
    // A configured account for a key wins over one written in an address;
    // the first address for a key wins over later ones.
    Config* cfg = load("FTPServer ftp.example.org\nFTPUserName anna\nFTPPassword pw\n"
                       "GetFile ftp://eve:x@ftp.example.org/a.zip\n"
                       "GetFile ftp://bob:b1@h:2121/b.zip\nGetFile ftp://bob:b2@h:2121/c.zip\n"
                       "GetPage http://joe:secret@www.example.org:8080/\nGetWeb https://kim@www.example.org/\n");
    ASSERT_NE(cfg, nullptr);
    auto ftp = cfg->ftp_accounts_head->snapshot();
    ASSERT_EQ(ftp.size(), 2u);
    EXPECT_EQ(ftp[0].server, "ftp.example.org:21");
    EXPECT_EQ(ftp[0].user, "anna");
    EXPECT_EQ(ftp[1].server, "h:2121");
    EXPECT_EQ(ftp[1].user, "bob");
    EXPECT_EQ(ftp[1].password, "b1");
    auto creds = cfg->auth_credentials_head->snapshot();
    ASSERT_EQ(creds.size(), 2u);
    EXPECT_EQ(creds[0].realm, "www.example.org:8080");
    EXPECT_EQ(creds[0].user, "joe");
    EXPECT_EQ(creds[0].password, "secret");
    EXPECT_EQ(creds[1].realm, "www.example.org:443");
    EXPECT_EQ(creds[1].user, "kim");
    EXPECT_EQ(creds[1].password, "");
    // The start entries themselves no longer hold the user part.
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    EXPECT_EQ(cfg->get_pages->front().address.host, "www.example.org");
}

TEST_F(ConfigFiles, DefaultEncodingsReachCharsetConversion)
{
    ASSERT_NE(load("DefaultPageEncoding windows-1250\nDefaultServerEncoding windows-1252\n"), nullptr);
    EXPECT_EQ(charset_defaults().page_codepage, 1250);
    EXPECT_EQ(charset_defaults().server_codepage, 1252);
    // Text of no known charset is read in the page encoding, and written in
    // the server encoding when no target is named.
    EXPECT_EQ(convert_charset("\xE8", "x-unknown", "utf-8"), "\xC4\x8D");
    EXPECT_EQ(convert_charset("\xC3\xA9", "utf-8", nullptr), "\xE9");
    // Freeing the main record brings back UTF-8 on both sides.
    config_free();
    EXPECT_EQ(charset_defaults().page_codepage, 65001);
    EXPECT_EQ(charset_defaults().server_codepage, 65001);
    EXPECT_EQ(convert_charset("\xC3\xA9", "utf-8", nullptr), "\xC3\xA9");
}

TEST_F(ConfigFiles, GroupContinuedInIncludedFileCompletes)
{
    write("pass.conf", "AuthentPass p\n");
    Config* cfg = load("AuthentRealm r\nAuthentUser u\nIncludeConfigPart pass.conf\n");
    ASSERT_NE(cfg, nullptr);
    auto creds = cfg->auth_credentials->snapshot();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].realm, "r");
    EXPECT_EQ(creds[0].password, "p");
}

TEST_F(ConfigFiles, OtherProxyTypeGivesEveryKind)
{
    Config* cfg = load("ProxyPort 3128\nProxyIP proxy.example\nProxyUser bob\nProxyPass pw\nProxyType any\n"
                       "ProxyAdress second\nProxyType socks5\nProxyAdress third\nProxyPort 9000\nProxyType direct\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->proxies->size(), 6u);
    const int types[] = {kProxySocks4, kProxySocks5, kProxyWeb, kProxyDirect, kProxySocks5, kProxyDirect};
    const int ports[] = {1080, 1080, 8080, 8080, 1080, 9000};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*cfg->proxies)[i].type, types[i]);
        EXPECT_EQ((*cfg->proxies)[i].port, ports[i]);
    }
    for (size_t i = 0; i < 4; ++i) {
        const ProxyEntry& p = (*cfg->proxies)[i];
        EXPECT_EQ(p.host, "proxy.example");
        EXPECT_EQ(p.user, "bob");
        EXPECT_EQ(p.token, "Ym9iOnB3");
    }
    EXPECT_EQ(cfg->current_proxy, &cfg->proxies->front());
    // The line before any proxy is unknown.
    EXPECT_NE(output().find("ProxyPort 3128"), std::string::npos);
}

TEST_F(ConfigFiles, OtherProxyTypeKeepsAGivenPort)
{
    Config* cfg = load("ProxyIP h\nProxyPort 3128\nProxyType ALL\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->proxies->size(), 4u);
    for (const ProxyEntry& p : *cfg->proxies) EXPECT_EQ(p.port, 3128);
    EXPECT_FALSE((*cfg->proxies)[0].token.has_value());
}

TEST_F(ConfigFiles, ProxyPortAndTokenRules)
{
    Config* cfg = load("ProxyIP h\nProxyPort 99999\nProxyPass p\xC3\xA9\nProxyUser u\nProxyAdress k\nProxyPort 81\n"
                       "ProxyType Web\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->proxies->size(), 2u);
    const ProxyEntry& h = (*cfg->proxies)[0];
    EXPECT_EQ(h.port, 0);
    EXPECT_EQ(h.user, "u");
    EXPECT_FALSE(h.token.has_value());  // not 7-bit ASCII
    EXPECT_NE(output().find("neni 7-Bitovy ASCII retezec"), std::string::npos);
    EXPECT_EQ((*cfg->proxies)[1].port, 81);
    EXPECT_EQ((*cfg->proxies)[1].type, kProxyWeb);
}

TEST_F(ConfigFiles, NoProxyMeansDirect)
{
    Config* cfg = load("MaxHops 3\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->current_proxy, nullptr);
}

TEST_F(ConfigFiles, FormValuesAndUseOnceLookup)
{
    Config* cfg = load("FormGetData q=one noreuse\nFormGetData q=two\nFormPostData user=joe\nFormGetData flag\n"
                       "FormGetData a%20b=c d\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->form_values->size(), 5u);
    EXPECT_EQ((*cfg->form_values)[0].use, 1);
    EXPECT_EQ((*cfg->form_values)[4].name, "a%20b");
    EXPECT_EQ((*cfg->form_values)[4].use, 0);
    EXPECT_STREQ(form_data_lookup("q", 0), "one");
    EXPECT_STREQ(form_data_lookup("q", 0), "two");
    EXPECT_STREQ(form_data_lookup("q", 0), "two");
    EXPECT_EQ(form_data_lookup("user", 0), nullptr);
    EXPECT_STREQ(form_data_lookup("user", 2), "joe");
    EXPECT_EQ(form_data_lookup("flag", 0), nullptr);
    EXPECT_EQ(form_data_lookup("Q", 0), nullptr);
}

TEST_F(ConfigFiles, UseOnceValueIsHandedOutOnce)
{
    Config* cfg = load("FormGetData q=one NoReuse\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(form_data_lookup("q", 0), "one");
    EXPECT_EQ(form_data_lookup("q", 0), nullptr);
}

TEST_F(ConfigFiles, FormValuesNeedParseFormsOn)
{
    Config* cfg = load("ParseForms off\nFormGetData q=1\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_TRUE(cfg->form_values->empty());
    EXPECT_NE(output().find("FormGetData q=1"), std::string::npos);
}

TEST_F(ConfigFiles, CharsetKeys)
{
    Config* cfg = load("DefaultPageEncoding windows-1250\nDefaultServerEncoding x-nothing\n"
                       "ConfFileEncoding iso-8859-2\nGetPage http://a.example/\nConfFileEncoding bogus\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->default_page_encoding, "windows-1250");
    EXPECT_EQ(cfg->default_page_codepage, 1250);
    EXPECT_STREQ(cfg->default_server_encoding, "UTF-8");
    EXPECT_EQ(cfg->default_server_codepage, 65001);
    EXPECT_STREQ(cfg->conf_file_encoding, "iso-8859-2");
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    EXPECT_EQ(cfg->get_pages->front().charset, "iso-8859-2");
    std::string out = output();
    EXPECT_NE(out.find("Zadane kodovani x-nothing v parametru DefaultServerEncoding  neni podporovano.\n"
                       "Zadejte prosim jine kodovani.\nDefaultni kodovani je nastaveno na UTF-8\n"),
              std::string::npos);
    EXPECT_NE(out.find("Zadane kodovani bogus v parametru ConfFileEncoding  neni podporovano.\n"
                       "Zadejte prosim jine kodovani.\n"
                       "Pro praci s konfiguracnim souborem bude vyuzito kodovani iso-8859-2\n"),
              std::string::npos);
}

TEST_F(ConfigFiles, StartEntries)
{
    Config* cfg = load("GetPage www.example.org/a/b.html\nMethod Head\nGetPage https://s.example:8443/x?y=1#frag\n"
                       "GetPage http://p.example/form.cgi name=a&b=2\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->get_pages->size(), 3u);
    const StartUrl& a = (*cfg->get_pages)[0];
    EXPECT_EQ(a.address.scheme, "HTTP");
    EXPECT_EQ(a.address.host, "www.example.org");
    EXPECT_EQ(a.address.path, "/a/b.html");
    EXPECT_EQ(a.address.port, 80);
    EXPECT_FALSE(a.address.query.has_value());
    EXPECT_FALSE(a.address.post_data.has_value());
    EXPECT_EQ(a.method, kMethodGet);
    EXPECT_EQ(a.charset, "UTF-8");
    EXPECT_EQ(a.display_url, "http://www.example.org/a/b.html");
    const StartUrl& b = (*cfg->get_pages)[1];
    EXPECT_EQ(b.address.scheme, "HTTPS");
    EXPECT_EQ(b.address.port, 8443);
    EXPECT_EQ(b.address.path, "/x");
    EXPECT_EQ(b.address.query, "y=1");
    EXPECT_EQ(b.method, kMethodHead);
    const StartUrl& c = (*cfg->get_pages)[2];
    EXPECT_EQ(c.address.post_data, "name=a&b=2");
    EXPECT_EQ(c.method, kMethodPost);
    EXPECT_EQ(c.address.path, "/form.cgi");
}

TEST_F(ConfigFiles, StartAddressKeepsEncodedReservedCharacters)
{
    Config* cfg = load("GetPage http://h.example/p%2Fq/r?a=1%262&b=%3D%3F%23%25x&c=%41%20z\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    const StartUrl& e = cfg->get_pages->front();
    EXPECT_EQ(e.address.path, "/p%2Fq/r");
    EXPECT_EQ(e.address.query, "a=1%262&b=%3D%3F%23%25x&c=A%20z");
}

TEST_F(ConfigFiles, WebEntriesFillTheAllowedLists)
{
    Config* cfg = load("AllowedPort 8080\nGetWeb http://w.example:81/\nGetWeb http://v.example/\n"
                       "GetWeb http://w.example:81/other/\nAllowedDomain .example.net\nAllowedPort 81\n"
                       "AllowedPort 70000\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->get_webs->size(), 3u);
    EXPECT_EQ(*cfg->allowed_ports, (PortList{8080, 81, 80}));
    EXPECT_EQ(*cfg->allowed_domains, (StringList{"w.example", "v.example", "w.example", ".example.net"}));
}

TEST_F(ConfigFiles, AllowedListsWithoutWebEntries)
{
    Config* cfg = load("AllowedDomain /exact.example\nAllowedPort 0\nAllowedPort 8000\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(*cfg->allowed_domains, (StringList{"/exact.example"}));
    EXPECT_EQ(*cfg->allowed_ports, (PortList{8000}));
}

TEST_F(ConfigFiles, GetFileSourcesFormARing)
{
    Config* cfg = load("GetFile http://m1.example/f%20g.iso  ftp://m2.example/f.iso m3.example/f.iso\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->get_files->size(), 1u);
    const StartUrl& e = cfg->get_files->front();
    EXPECT_EQ(e.address.host, "m1.example");
    EXPECT_EQ(e.address.path, "/f g.iso");
    EXPECT_FALSE(e.address.post_data.has_value());
    ASSERT_NE(e.sources, nullptr);
    EXPECT_EQ(e.sources->url, "http://m1.example/f g.iso");
    EXPECT_EQ(e.sources->next->url, "ftp://m2.example/f.iso");
    EXPECT_EQ(e.sources->next->next->url, "http://m3.example/f.iso");
    EXPECT_EQ(e.sources->next->next->next, e.sources);
}

TEST_F(ConfigFiles, FileRootForms)
{
    Config* cfg = load("FileRoot mirror/\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(std::string(cfg->file_root), dir + "mirror/");
    struct stat st{};
    EXPECT_EQ(::stat((dir + "mirror").c_str(), &st), 0);
    config_free();

    std::string abs = dir + "absolute";
    cfg = load("FileRoot " + abs + "\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(std::string(cfg->file_root), abs + "/");
    config_free();

    cfg = load("FileRoot notmade\n", 0);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(std::string(cfg->file_root), dir + "notmade/");
    EXPECT_NE(::stat((dir + "notmade").c_str(), &st), 0);
}

TEST_F(ConfigFiles, FileRootInADeepProgramDirectory)
{
    // A program directory far longer than any fixed room still gives a root inside it.
    std::string deep = dir;
    for (int i = 0; i < 12; ++i) {
        deep += std::string(60, static_cast<char>('a' + i)) + "/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    std::ofstream(deep + "deep.conf") << "FileRoot root\n";
    Config* cfg = nullptr;
    ASSERT_EQ(config_load(&cfg, deep.c_str(), "deep.conf", 1, 1), 1);
    EXPECT_EQ(std::string(cfg->file_root), deep + "root/");
}

TEST_F(ConfigFiles, RegularExpressionKeys)
{
    Config* cfg = load("UrlRegExp \\.html$\nCompareRegExp (\nUrlNotRegExp x\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_NE(cfg->url_regexp, nullptr);
    EXPECT_EQ(cfg->compare_regexp, nullptr);
    EXPECT_NE(cfg->url_not_regexp, nullptr);
    EXPECT_EQ(cfg->url_regexp_not_for_download, nullptr);
}

TEST_F(ConfigFiles, UrlTemplatesMakeOneEntryAndQueueTheRest)
{
    // Loading comes before the run's sets are made; the queued jobs must survive that.
    queue_connect_config();
    Config* cfg = load("RegExp on\nGetPage http://t.example/p[1-3].html\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    EXPECT_EQ(cfg->get_pages->front().address.path, "/p1.html");
    EXPECT_EQ(queued_count(), 2);
    std::string out = output();
    EXPECT_NE(out.find("http://t.example/p1.html\n"), std::string::npos);
    EXPECT_NE(out.find("http://t.example/p3.html\n"), std::string::npos);
    sets_init();
    EXPECT_EQ(queued_count(), 2);
    sets_free();
}

TEST_F(ConfigFiles, StatisticsKeyRecordsTheReporterLevel)
{
    // The configuration records the level; start-up hands it to the statistics.
    const struct {
        const char* lines;
        int level;
    } cases[] = {
        {"MaxHops 3\n", STATS_LEVEL_ALL},
        {"Statistics low\n", STATS_LEVEL_NONE},
        {"Statistics LOWER\n", STATS_LEVEL_NONE},
        {"Statistics Middle please\n", STATS_LEVEL_200},
        {"Statistics all\n", STATS_LEVEL_ALL},
        {"Statistics low\nStatistics high\n", STATS_LEVEL_ALL},
        {"Statistics \n", STATS_LEVEL_ALL},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lines);
        Config* cfg = load(k.lines);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->statistics_level, k.level);
        config_free();
    }
}

// What the queue hooks were handed while loading.
struct HandedToQueue {
    std::string path;
    std::optional<std::string> post_data;
    bool web;
};
std::vector<HandedToQueue> g_handed;

class QueueHooks : public ConfigFiles {
protected:
    void TearDown() override
    {
        config_set_queue_hooks({});
        g_handed.clear();
        ConfigFiles::TearDown();
    }
};

TEST_F(QueueHooks, TemplateAddressesAfterTheFirstGoToTheHook)
{
    config_set_queue_hooks({[](const StartUrl& e, bool web) {
                                g_handed.push_back({e.address.path, e.address.post_data, web});
                            },
                            [] { return std::vector<std::string>{"listed by the queue"}; }});
    Config* cfg = load("RegExp on\nGetWeb http://t.example/w[1-3].php a=1\nGetPage http://t.example/p[1-2]\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->get_webs->size(), 1u);
    EXPECT_EQ(cfg->get_webs->front().address.path, "/w1.php");
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    EXPECT_EQ(cfg->get_pages->front().address.path, "/p1");
    ASSERT_EQ(g_handed.size(), 3u);
    EXPECT_EQ(g_handed[0].path, "/w2.php");
    EXPECT_EQ(g_handed[0].post_data, "a=1");
    EXPECT_TRUE(g_handed[0].web);
    EXPECT_EQ(g_handed[1].path, "/w3.php");
    EXPECT_EQ(g_handed[2].path, "/p2");
    EXPECT_FALSE(g_handed[2].post_data.has_value());
    EXPECT_FALSE(g_handed[2].web);
    // Start entries first, then what the queue lists.
    EXPECT_EQ(output(), "http://t.example/p1\nhttp://t.example/w1.php\nlisted by the queue\n");
}

TEST_F(QueueHooks, WithoutHooksOnlyTheStartEntriesAreListed)
{
    config_set_queue_hooks({});
    Config* cfg = load("RegExp on\nGetPage http://t.example/p[1-3]\n");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    EXPECT_EQ(output(), "http://t.example/p1\n");
}

using ConfigFilesDeathTest = ConfigFiles;

TEST_F(ConfigFilesDeathTest, UnsupportedSchemeEndsWithTwo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("test.conf", "GetPage gopher://g.example/\n");
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            Config* cfg = nullptr;
            config_load(&cfg, dir.c_str(), "test.conf", 1, 1);
        },
        ::testing::ExitedWithCode(2), "Protocol \"gopher\" neni podporovany");
}

TEST_F(ConfigFilesDeathTest, FileRootThatCannotBeMadeEndsWithThree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("test.conf", "FileRoot missing/parent/root\n");
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            Config* cfg = nullptr;
            config_load(&cfg, dir.c_str(), "test.conf", 1, 1);
        },
        ::testing::ExitedWithCode(3), "Adresar pro ukladani neexistuje");
}

TEST_F(ConfigFilesDeathTest, StartupLoaderExitCodes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("Harvel.conf", "MaxHops 3\n");
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            config_startup_load(dir.c_str(), nullptr, 1, [] { print_msg("USAGE\n"); });
        },
        ::testing::ExitedWithCode(15), "FileRoot");
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            config_startup_load((dir + "nowhere/").c_str(), nullptr, 1, [] { print_msg("USAGE\n"); });
        },
        ::testing::ExitedWithCode(1), "Nepodarilo se otevrit konfiguracni soubor\r\nUSAGE");
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            config_startup_load(dir.c_str(), (dir + "absent.conf").c_str(), 1, [] { print_msg("USAGE\n"); });
        },
        ::testing::ExitedWithCode(1), "konfiguracni soubor\r\n$");
}

TEST_F(ConfigFiles, StartupLoaderReturnsTheMainRecord)
{
    write("Harvel.conf", "FileRoot root\n");
    Config* cfg = config_startup_load(dir.c_str(), nullptr, 0, nullptr);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg, config_main());
    EXPECT_EQ(cfg->quiet, 0);
    EXPECT_STREQ(cfg->default_page, "index.htm");
}

TEST_F(ConfigFilesDeathTest, WithoutAHandlerTheEndRunsTheExitHooks)
{
    // The default end goes through the platform exit: the exit hooks (which
    // put the terminal back) run, and static objects that other threads may
    // still use are not destroyed (here one would change the exit code).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("test.conf", "GetWeb zz://x/\n");
    struct ChangesTheExitCode {
        ~ChangesTheExitCode() { _exit(99); }
    };
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            config_set_exit_handler(nullptr);
            static ChangesTheExitCode destroyed_only_by_a_full_exit;
            (void)destroyed_only_by_a_full_exit;
            platform_add_exit_hook([] { std::fputs("exit hook ran\n", stderr); });
            Config* cfg = nullptr;
            config_load(&cfg, dir.c_str(), "test.conf", 1, 1);
        },
        ::testing::ExitedWithCode(2), "neni podporovany\n(.|\n)*exit hook ran");
}

TEST_F(ConfigFiles, ExitHandlerRunsFirst)
{
    static int seen = -1;
    config_set_exit_handler([](int code) {
        seen = code;
        throw code;  // stands in for an exit that does not return
    });
    write("test.conf", "GetWeb zz://x/\n");
    Config* cfg = nullptr;
    EXPECT_THROW(config_load(&cfg, dir.c_str(), "test.conf", 1, 1), int);
    EXPECT_EQ(seen, 2);
    config_set_exit_handler(nullptr);
}

TEST_F(ConfigFiles, AnEndThroughTheHandlerLeavesNoFileOpen)
{
    // A handler that does not return (here it throws) leaves every file of
    // the nesting closed: a caller that goes on does not lose descriptors.
    config_set_exit_handler([](int code) { throw code; });
    write("part.conf", "GetWeb zz://x/\n");
    write("test.conf", "IncludeConfigPart part.conf\n");
    auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = open_files();
    for (int i = 0; i < 3; ++i) {
        Config* cfg = nullptr;
        EXPECT_THROW(config_load(&cfg, dir.c_str(), "test.conf", 1, 1), int);
    }
    EXPECT_EQ(open_files(), before);
    config_set_exit_handler(nullptr);
}

} // namespace
