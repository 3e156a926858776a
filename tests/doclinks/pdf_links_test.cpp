// The PDF link collector over documents written by the tests: the
// destination text of each kind of link action, page order, and documents
// that are cut or broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "doclinks/pdf_links.h"
#include "tests/support/pdf_writer.h"

using namespace testsupport;

namespace {

int record_link(void* context, const char* url)
{
    static_cast<std::vector<std::string>*>(context)->push_back(url);
    return 1;
}

std::vector<std::string> links_of(const std::string& pdf)
{
    std::vector<std::string> links;
    EXPECT_EQ(pdf_extract_links(pdf.data(), pdf.size(), record_link, &links, nullptr, nullptr), 0);
    return links;
}

struct PdfCase {
    const char* name;
    PdfSpec spec;
    std::vector<std::string> links;
};

std::string page_ref(int index) { return std::to_string(pdf_page_object(index)) + " 0 R"; }

std::vector<PdfCase> pdf_cases()
{
    const std::string uri = "/A << /S /URI /URI (http://host/a.html) >>";
    return {
        {"Uri", {{{uri}}}, {"http://host/a.html"}},
        {"RelativeUriJoinedWithTheBase",
         {{{"/A << /S /URI /URI (sub/page.html) >>"}}, "/URI << /Base (http://base.test/dir/) >>"},
         {"http://base.test/dir/sub/page.html"}},
        {"RelativeUriWithoutBase", {{{"/A << /S /URI /URI (page.html) >>"}}}, {"page.html"}},
        {"GoToRemotePageNumber", {{{"/A << /S /GoToR /F (other.pdf) /D [4 /Fit] >>"}}}, {"other.pdf#5"}},
        {"GoToRemotePageReference",
         {{{"/A << /S /GoToR /F (other.pdf) /D [" + page_ref(0) + " /Fit] >>"}}},
         {"other.pdf#1"}},
        {"GoToRemoteNamedDestination", {{{"/A << /S /GoToR /F (other.pdf) /D (chapter) >>"}}}, {"other.pdf"}},
        {"Launch", {{{"/A << /S /Launch /F (readme.txt) >>"}}}, {"readme.txt"}},
        {"GoToPageInside", {{{"/Dest [" + page_ref(1) + " /Fit]"}, {}}}, {"#2"}},
        {"GoToNamedInside",
         {{{"/A << /S /GoTo /D /there >>"}, {}}, "/Dests << /there [" + page_ref(1) + " /Fit] >>"},
         {"#2"}},
        {"NamedActionGivesNothing", {{{"/A << /S /Named /N /NextPage >>"}}}, {""}},
        {"Utf16RemoteFileName",
         {{{"/A << /S /GoToR /F " + pdf_utf16_hex(u"caf\u00e9 \u4e2d.pdf") + " /D [0 /Fit] >>"}}},
         {"caf\xC3\xA9 \xE4\xB8\xAD.pdf#1"}},
        {"Utf16LaunchFileName",
         {{{"/A << /S /Launch /F " + pdf_utf16_hex(u"\u00fcber.txt") + " >>"}}},
         {"\xC3\xBC" "ber.txt"}},
        {"PagesInOrder",
         {{{uri, "/A << /S /URI /URI (http://host/b.html) >>"}, {}, {"/A << /S /Launch /F (c.txt) >>"}}},
         {"http://host/a.html", "http://host/b.html", "c.txt"}},
        {"NoAnnotations", {{{}, {}}}, {}},
    };
}

void PrintTo(const PdfCase& c, std::ostream* os) { *os << c.name; }

class PdfLinkTest : public ::testing::TestWithParam<PdfCase> {};

TEST_P(PdfLinkTest, ReportsEachDestination)
{
    EXPECT_EQ(links_of(pdf_document(GetParam().spec)), GetParam().links);
}

INSTANTIATE_TEST_SUITE_P(Documents, PdfLinkTest, ::testing::ValuesIn(pdf_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PdfBroken, UnreadableDocumentsReportNothing)
{
    EXPECT_TRUE(links_of("").empty());
    EXPECT_TRUE(links_of("%PDF-1.4\nnothing else").empty());
    EXPECT_TRUE(links_of(std::string(300, '\0')).empty());
    EXPECT_TRUE(links_of("GIF89a not a document at all").empty());
}

// Every cut of a document, and a table that points at the wrong places,
// may report fewer links but only links that are there.
TEST(PdfBroken, CutAndMisplacedDocumentsReportOnlyTheirLinks)
{
    PdfSpec spec;
    spec.pages = {{"/A << /S /URI /URI (http://host/a.html) >>"}, {"/A << /S /GoToR /F (b.pdf) /D [1 /Fit] >>"}};
    const std::string full = pdf_document(spec);
    const std::vector<std::string> all = {"http://host/a.html", "b.pdf#2"};
    ASSERT_EQ(links_of(full), all);
    for (size_t cut = 0; cut < full.size(); cut += 7) {
        for (const std::string& link : links_of(full.substr(0, cut)))
            EXPECT_NE(std::find(all.begin(), all.end(), link), all.end()) << cut << ": " << link;
    }
    std::string moved = full;
    const size_t table = moved.find("0000000");
    moved.replace(table + 20, 10, "0000000001");
    for (const std::string& link : links_of(moved))
        EXPECT_NE(std::find(all.begin(), all.end(), link), all.end()) << link;
}

// A document asks for as much work as its annotations make: pages that all
// share one array of many links are read once, and a document with more
// annotation entries than the walk reads ends at its bound.
TEST(PdfBounds, SharedAndEndlessAnnotationsAreReadBoundedly)
{
    struct Case {
        const char* name;
        int pages_with_own_links;
        int links_per_page;
        int pages_sharing;
        int pages;
        int entries;
        int annotations;
    } cases[] = {
        {"one array shared by 1,000 pages", 1, 1000, 999, 1000, 1000, 1000},
        {"arrays beyond the bound", 40, 300, 0, 34, 9900, 9900},
        {"pages beyond the bound", 1, 1, kPdfMaxPages + 50, kPdfMaxPages, 1, 1},
    };
    for (const Case& c : cases) {
        PdfSpec spec;
        for (int p = 0; p < c.pages_with_own_links; ++p) {
            spec.pages.emplace_back();
            for (int i = 0; i < c.links_per_page; ++i)
                spec.pages.back().push_back("/A << /S /URI /URI (http://host/" + std::to_string(p) + "/" +
                                            std::to_string(i) + ".html) >>");
        }
        spec.pages_sharing_first_annots = c.pages_sharing;
        const std::string pdf = pdf_document(spec);
        std::vector<std::string> links;
        PdfWalkCounts counts;
        EXPECT_EQ(pdf_extract_links(pdf.data(), pdf.size(), record_link, &links, nullptr, nullptr, &counts), 0);
        EXPECT_EQ(counts.pages, c.pages) << c.name;
        EXPECT_EQ(counts.entries, c.entries) << c.name;
        EXPECT_EQ(counts.annotations, c.annotations) << c.name;
        EXPECT_EQ(static_cast<int>(links.size()), c.annotations) << c.name;
        ASSERT_FALSE(links.empty()) << c.name;
        EXPECT_EQ(links.front(), "http://host/0/0.html") << c.name;
    }
}

TEST(PdfNames, BaseAfterTheLastBackslash)
{
    EXPECT_EQ(basename_after_backslash("C:\\docs\\a.pdf"), "a.pdf");
    EXPECT_EQ(basename_after_backslash("plain.pdf"), "plain.pdf");
    EXPECT_EQ(basename_after_backslash(""), "");
    EXPECT_EQ(basename_after_backslash("dir\\"), "");
}

}  // namespace
