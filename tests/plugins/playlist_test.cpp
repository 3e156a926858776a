#include "plugins/playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/address.h"

// Found by argument-dependent lookup, so it stands beside PlaylistLink.
void PrintTo(const PlaylistLink& l, std::ostream* os)
{
    *os << (l.stream ? "stream " : "entry ") << l.target << " [" << l.text << "]";
}

namespace {

PlaylistLink stream(std::string target, std::string text) { return {std::move(target), std::move(text), true}; }
PlaylistLink entry(std::string address) { return {address, address, false}; }

struct LinksCase {
    const char* name;
    std::string body;
    std::vector<PlaylistLink> links;
};

void PrintTo(const LinksCase& c, std::ostream* os) { *os << c.name; }

class PlaylistLinks : public ::testing::TestWithParam<LinksCase> {};

TEST_P(PlaylistLinks, AreFoundInTheOrderWritten)
{
    EXPECT_EQ(playlist_links(GetParam().body), GetParam().links);
}

const std::string kLong(100000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Asx, PlaylistLinks,
    ::testing::Values(
        LinksCase{"RefIsAStreamEntryRefAnotherPlaylist",
                  "<ASX version=\"3.0\">\r\n <Entry>\r\n  <Ref href=\"http://media.example/a.wmv\"/>\r\n </Entry>\r\n"
                  " <EntryRef href=\"http://lists.example/b.asx\" />\r\n</ASX>\r\n",
                  {stream("mms://media.example/a.wmv", "http://media.example/a.wmv"),
                   entry("http://lists.example/b.asx")}},
        LinksCase{"NamesAndAttributesInAnyCase", "<asx><REF HREF=\"http://a/s\"></REF><entryREF Href=\"c.asx\"></asx>",
                  {stream("mms://a/s", "http://a/s"), entry("c.asx")}},
        LinksCase{"OnlyTheFirstAttributeCounts",
                  "<asx><ref title=\"t\" href=\"http://a/1\"><ref href=\"http://a/2\" title=\"t\"></asx>",
                  {stream("mms://a/2", "http://a/2")}},
        LinksCase{"UnquotedValueEndsAtBlankOrTagEnd", "<asx><ref href=s1.wmv><ref href=s2.wmv title=\"x\"></asx>",
                  {stream("s1.wmv", "s1.wmv"), stream("s2.wmv", "s2.wmv")}},
        LinksCase{"ClosingAndOtherTagsGiveNothing",
                  "<asx></ref href=\"http://a/1\"><entry href=\"http://a/2\"><param href=\"http://a/3\"></asx>", {}},
        LinksCase{"AbandonedTagsGiveNothing",
                  "<asx><ref href= \"http://a/1\"><ref href=/x><ref href=a\"b><ref 1href=\"x\"><ref href=\"open",
                  {}},
        LinksCase{"AnAbandonedTagDoesNotHideTheNext", "<asx><<ref href=\"http://a/s\"></asx>",
                  {stream("mms://a/s", "http://a/s")}},
        LinksCase{"EmptyValueGivesNothing", "<asx><ref href=\"\"><ref href></asx>", {}},
        LinksCase{"AnUnendedTagGivesNothing", "<asx><ref href=\"http://a/s\"", {}},
        LinksCase{"LongNamesAndValuesAreReadWhole",
                  "<asx><" + std::string(5000, 'q') + " " + std::string(5000, 'n') + "=\"v\"><ref href=\"http://" +
                      kLong + "\"></asx>",
                  {stream("mms://" + kLong, "http://" + kLong)}},
        LinksCase{"AByteOrderMarkInFront", "\xEF\xBB\xBF<asx><ref href=\"http://a/s\"/></asx>",
                  {stream("mms://a/s", "http://a/s")}}));

INSTANTIATE_TEST_SUITE_P(
    Reference, PlaylistLinks,
    ::testing::Values(
        LinksCase{"OnlyTheFirstEntryIsUsed", "[Reference]\r\nRef1=http://a/1\r\nRef2=http://a/2\r\n",
                  {stream("mms://a/1", "http://a/1")}},
        LinksCase{"OnlyInTheReferenceSection", "[Other]\nRef1=http://x/\n[reference]\nREF=http://y/\n",
                  {stream("mms://y/", "http://y/")}},
        LinksCase{"AnEntryNeedsDigitsThenEquals", "[Reference]\nRefx=http://a/\nReference=http://b/\n", {}},
        LinksCase{"OtherAddressesStayAsWritten", "[Reference]\nRef1=mms://a/s\n", {stream("mms://a/s", "mms://a/s")}}));

INSTANTIATE_TEST_SUITE_P(
    Lines, PlaylistLinks,
    ::testing::Values(
        LinksCase{"EachStreamAddressLine",
                  "http://a/1\r\nmms://b/2\n  MMSU://c/3\nASF http://d/4\n\tasf\t\tmmst://e/5\n"
                  "# comment\nftp://f/6\nhttps://g/7\nASFhttp://h/8\n",
                  {stream("mms://a/1", "http://a/1"), stream("mms://b/2", "mms://b/2"),
                   stream("MMSU://c/3", "MMSU://c/3"), stream("mms://d/4", "http://d/4"),
                   stream("mmst://e/5", "mmst://e/5")}},
        LinksCase{"SchemeInCapitals", "HTTP://A/x\n", {stream("mms://A/x", "HTTP://A/x")}},
        LinksCase{"EmptyAsfLineGivesNothing", "ASF   \nASF\n", {}},
        LinksCase{"PlainTextGivesNothing", "just some words\n", {}}));

struct RewriteCase {
    std::string value;
    std::string expected;
};

class StreamAddress : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(StreamAddress, OnlyALeadingHttpBecomesMms)
{
    EXPECT_EQ(playlist_stream_address(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, StreamAddress,
                         ::testing::Values(RewriteCase{"http://a/s", "mms://a/s"},
                                           RewriteCase{"HTTP://a/s", "mms://a/s"},
                                           RewriteCase{"  http://a/s", "  mms://a/s"},
                                           RewriteCase{"https://a/s", "https://a/s"},
                                           RewriteCase{"mms://a/?from=http://b/", "mms://a/?from=http://b/"},
                                           RewriteCase{"s.wmv?u=http://b/", "s.wmv?u=http://b/"},
                                           RewriteCase{"x http://a/", "x http://a/"},
                                           RewriteCase{"http:/", "http:/"}, RewriteCase{"", ""}));

struct LooksCase {
    const char* name;
    std::string body;
    bool playlist;
};

void PrintTo(const LooksCase& c, std::ostream* os) { *os << c.name; }

class LooksLikePlaylist : public ::testing::TestWithParam<LooksCase> {};

TEST_P(LooksLikePlaylist, ByItsText)
{
    EXPECT_EQ(playlist_body_looks_like(GetParam().body), GetParam().playlist);
}

// The first bytes of an ASF media file: its header object's GUID and size.
const std::string kAsfHeader("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C\x8A\x13\x00\x00", 20);

INSTANTIATE_TEST_SUITE_P(
    Bodies, LooksLikePlaylist,
    ::testing::Values(LooksCase{"Asx", "  <ASX version=\"3.0\"><Entry/></ASX>", true},
                      LooksCase{"BareRef", "<Ref href=\"http://a/s\"/>", true},
                      LooksCase{"EntryRefOnly", "<entryref href=\"b.asx\">", true},
                      LooksCase{"HtmlPage", "<html><body>no playlist</body></html>", false},
                      LooksCase{"ReferenceFile", "[Reference]\r\nRef1=http://a/s\r\n", true},
                      LooksCase{"OtherIniFile", "[Settings]\nVolume=3\n", false},
                      LooksCase{"ListOfStreams", "\r\nhttp://a/1\r\nhttp://a/2\r\n", true},
                      LooksCase{"AsfLine", "ASF mms://a/s\n", true},
                      LooksCase{"TextMentioningAnAddress", "see http://a/s\n", false},
                      LooksCase{"AsfMedia", kAsfHeader + std::string(200, '\x01'), false},
                      LooksCase{"MediaStartingLikeAList", "http://a/s\n" + std::string("\0\x01\x02", 3), false},
                      LooksCase{"MediaStartingLikeXml", "<ref" + std::string("\0\xff", 2), false},
                      LooksCase{"Blanks", " \r\n\t", false}, LooksCase{"Empty", "", false}));

// ---------------------------------------------------------------------------
// The page

class PlaylistPageTest : public ::testing::Test {
protected:
    PlaylistPage page{testsupport::address_of("HTTP", "host.example", 8080, "/dir/list.asx", "x=1"),
                      "http://host.example:8080/dir/list.asx?x=1", false};
    std::vector<PlaylistLink> seen;

    // The link step: records each link; the first one is admitted and gets
    // a local link.
    PlaylistLinkStep step = [this](const PlaylistLink& l) -> std::optional<std::string> {
        seen.push_back(l);
        if (seen.size() == 1)
            return "local/" + std::to_string(seen.size()) + ".wmv";
        return std::nullopt;
    };
};

TEST_F(PlaylistPageTest, EveryLinkGoesThroughTheStepAndOntoThePage)
{
    const std::optional<std::string> out = playlist_to_html(
        "<asx><entry><ref href=\"http://a/s.wmv\"/></entry><entryref href=\"b.asx\"/></asx>", page, step);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "<html>\n  <body>\n"
              "\t<a href=\"local/1.wmv\">http://a/s.wmv</a><br>\n"
              "\t<a href=\"b.asx\">b.asx</a><br>\n"
              "  </body>\n</html>\n");
    EXPECT_EQ(seen, (std::vector<PlaylistLink>{stream("mms://a/s.wmv", "http://a/s.wmv"), entry("b.asx")}));
}

TEST_F(PlaylistPageTest, TargetsAndTextsAreEscaped)
{
    step = [](const PlaylistLink&) -> std::optional<std::string> { return std::nullopt; };
    const std::optional<std::string> out = playlist_to_html("http://a/?q=<b>&c=\"d\"\n", page, step);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("\t<a href=\"mms://a/?q=&lt;b&gt;&amp;c=&quot;d&quot;\">"
                        "http://a/?q=&lt;b&gt;&amp;c=&quot;d&quot;</a><br>\n"),
              std::string::npos)
        << *out;
    EXPECT_EQ(out->find("<b>"), std::string::npos) << *out;
}

TEST_F(PlaylistPageTest, WithoutLinksThePagesOwnAddressIsTheStream)
{
    for (const std::string body : {"nothing usable here\n", "<asx><entry></entry></asx>", "[Reference]\n"}) {
        seen.clear();
        const std::optional<std::string> out = playlist_to_html(body, page, step);
        ASSERT_TRUE(out) << body;
        EXPECT_EQ(seen, (std::vector<PlaylistLink>{stream("mms://host.example:8080/dir/list.asx?x=1", page.page_url)}))
            << body;
        EXPECT_NE(out->find("\t<a href=\"local/1.wmv\">http://host.example:8080/dir/list.asx?x=1</a><br>\n"),
                  std::string::npos)
            << *out;
    }
}

TEST_F(PlaylistPageTest, TheSourceCommentFollowsTheClosingTag)
{
    page.source_comment = true;
    const std::optional<std::string> out = playlist_to_html("http://a/s\n", page, step);
    ASSERT_TRUE(out);
    const std::string comment = "</html>\n<!--Ulozeno pomoci software Harvel v0.11 Brenvik. Ulozeno z adresy: "
                                "http://host.example:8080/dir/list.asx?x=1-->";
    ASSERT_GE(out->size(), comment.size());
    EXPECT_EQ(out->substr(out->size() - comment.size()), comment);
}

TEST_F(PlaylistPageTest, AnEmptyBodyGivesNoPage)
{
    EXPECT_FALSE(playlist_to_html("", page, step));
    EXPECT_TRUE(seen.empty());
}

}  // namespace
