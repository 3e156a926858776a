// The glue between the extractors and the link pipeline: what each document
// kind hands on, with the document's context, and what is dropped first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doclinks/link_glue.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/swf_builder.h"

using namespace testsupport;

namespace {

struct Admitted {
    std::string candidate;
    std::string host;
    std::string path;
    int depth = 0;
};

std::vector<Admitted> g_admitted;

void record_admit(const LinkScanContext& c, std::string_view candidate)
{
    g_admitted.push_back({std::string(candidate), c.host, c.path, c.depth});
}

class LinkGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_admitted.clear();
        doclinks_install_admit(record_admit);
        context.scheme = "HTTP";
        context.host = "example.test";
        context.port = 80;
        context.path = "/docs/file";
        context.page_url = "http://example.test/docs/file";
        context.depth = 3;
    }
    void TearDown() override { doclinks_install_admit(nullptr); }

    std::vector<std::string> candidates() const
    {
        std::vector<std::string> out;
        for (const Admitted& a : g_admitted) {
            EXPECT_EQ(a.host, "example.test");
            EXPECT_EQ(a.path, "/docs/file");
            EXPECT_EQ(a.depth, 3);
            out.push_back(a.candidate);
        }
        return out;
    }

    LinkScanContext context;
};

TEST_F(LinkGlue, PdfJumpsScriptsAndMailAreDropped)
{
    PdfSpec spec;
    for (const char* uri : {"mailto:someone@example.test", " javascript:go()", "#3", "\r\nMAILTO:x", "http://h/x.html",
                            "rel/page.html"})
        spec.pages.push_back({std::string("/A << /S /URI /URI (") + uri + ") >>"});
    spec.pages.push_back({"/Dest [3 0 R /Fit]"});  // "#1"
    const std::string pdf = pdf_document(spec);
    EXPECT_EQ(process_pdf_file(pdf.data(), pdf.size(), context), 1);
    EXPECT_EQ(candidates(), (std::vector<std::string>{"http://h/x.html", "rel/page.html"}));
}

TEST_F(LinkGlue, SwfLinksAreHandedOnAsFound)
{
    const std::string swf = swf_file({swf_do_action({swf_get_url("movie.swf"), swf_push({"#top", "a/b.html"})})});
    EXPECT_EQ(process_swf_file(swf.data(), swf.size(), context), 1);
    EXPECT_EQ(candidates(), (std::vector<std::string>{"movie.swf", "a/b.html"}));
}

TEST_F(LinkGlue, UnreadableDocumentsStillSucceed)
{
    EXPECT_EQ(process_swf_file("FWS", 3, context), 1);
    EXPECT_EQ(process_pdf_file("%PDF", 4, context), 1);
    EXPECT_EQ(process_swf_file(nullptr, 0, context), 1);
    EXPECT_TRUE(g_admitted.empty());
}

TEST_F(LinkGlue, NothingIsAdmittedWithoutAPipeline)
{
    doclinks_install_admit(nullptr);
    const std::string swf = swf_file({swf_do_action({swf_get_url("movie.swf")})});
    EXPECT_EQ(process_swf_file(swf.data(), swf.size(), context), 1);
    EXPECT_TRUE(g_admitted.empty());
}

}  // namespace
