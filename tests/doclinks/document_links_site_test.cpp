// The whole program against nginx: a page links a Flash file and a PDF file,
// and the addresses inside them are fetched and stored, while the documents
// themselves are stored as they came. With the processing switched off the
// inner addresses are left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/swf_builder.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const std::string kProgram = HARVEL_BINARY;

// nginx names the two document types by their extensions.
const char kTypes[] =
    "    location ~ \\.swf$ { types { } default_type application/x-shockwave-flash; }\n"
    "    location ~ \\.pdf$ { types { } default_type application/pdf; }\n";


class DocumentLinks : public ::testing::TestWithParam<bool> {};

TEST_P(DocumentLinks, InnerAddressesAreFetchedWhenProcessingIsOn)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const bool on = GetParam();
    NginxServer server(kTypes);
    ASSERT_TRUE(server.start()) << server.error();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const std::string swf = swf_file({swf_do_action({swf_get_url(origin + "/from_swf/abs.html"),
                                                     swf_push({"rel_swf.html", "mailto:x"})}) +
                                          swf_sprite(2, swf_do_action({swf_constant_pool({"../sprite.txt"})})),
                                      6, true});
    PdfSpec spec;
    spec.pages = {{"/A << /S /URI /URI (rel_pdf.html) >>", "/A << /S /URI /URI (mailto:me@example.test) >>"},
                  {"/A << /S /GoToR /F (other.pdf) /D [4 /Fit] >>", "/A << /S /Launch /F (notes.txt) >>",
                   "/Dest [3 0 R /Fit]"}};
    const std::string pdf = pdf_document(spec);
    ASSERT_TRUE(server.write_file("index.html", "<html><body><a href=\"media/movie.swf\">m</a>"
                                                "<a href=\"docs/paper.pdf\">p</a></body></html>\n"));
    ASSERT_TRUE(server.write_file("media/movie.swf", swf));
    ASSERT_TRUE(server.write_file("docs/paper.pdf", pdf));
    for (const char* inner : {"from_swf/abs.html", "media/rel_swf.html", "sprite.txt", "docs/rel_pdf.html",
                              "docs/other.pdf", "docs/notes.txt"})
        ASSERT_TRUE(server.write_file(inner, std::string("inner ") + inner + "\n"));

    TempDir tmp("harvel_doclinks");
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    const fs::path conf = tmp.path() / "harvel.conf";
    write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads 2\nThreadOnlineChanges off\nAutoSave 0\n"
                     "ConnectionTimeout 10\nProcessFlashFiles " + (on ? "on" : "off") +
                     "\nProcessPDFFiles " + (on ? "on" : "off") + "\nGetWeb " + origin + "/index.html\n");
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, tmp.path().string(), 60000);
    const std::string log = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    EXPECT_EQ(read_file(root / "media" / "movie.swf"), swf);
    EXPECT_EQ(read_file(root / "docs" / "paper.pdf"), pdf);
    for (const char* inner : {"from_swf/abs.html", "media/rel_swf.html", "sprite.txt", "docs/rel_pdf.html",
                              "docs/other.pdf", "docs/notes.txt"}) {
        EXPECT_EQ(log.find(std::string("GET /") + inner + " ") != std::string::npos, on) << inner << "\n" << log;
        EXPECT_EQ(fs::exists(root / inner), on) << inner;
    }
    EXPECT_EQ(log.find("mailto"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Processing, DocumentLinks, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "On" : "Off"); });

}  // namespace
