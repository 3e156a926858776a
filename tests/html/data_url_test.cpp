#include "html/data_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct DataCase {
    const char* text;
    std::optional<std::string> media_type;
    std::optional<std::string> charset;
    int base64;
    std::optional<std::string> data;
};

class DataUrlTable : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataUrlTable, ParsesHeaderAndData)
{
    const DataCase& c = GetParam();
    DataUrl d = data_url_parse(c.text);
    EXPECT_EQ(d.media_type, c.media_type) << c.text;
    EXPECT_EQ(d.charset, c.charset) << c.text;
    EXPECT_EQ(d.base64, c.base64) << c.text;
    EXPECT_EQ(d.data, c.data) << c.text;
}

const auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, DataUrlTable,
    ::testing::Values(
        DataCase{"data:text/plain;charset=iso-8859-2;base64,SGk=", "text/plain", "iso-8859-2", 1, "SGk="},
        DataCase{"data:text/html,<b>x</b>", "text/html", none, 0, "<b>x</b>"},
        DataCase{"DATA:,abc", none, none, 0, "abc"},
        DataCase{" \t\r\ndata:,abc", none, none, 0, "abc"},
        DataCase{"data:image/png;base64,", "image/png", none, 1, ""},
        DataCase{"data:x", none, none, 0, none},
        DataCase{"image.png", none, none, 0, none},
        DataCase{"data:;BASE64,AAAA", none, none, 0, "AAAA"},
        DataCase{"data:;base64,AAAA", none, none, 1, "AAAA"},
        DataCase{"data:text/plain;charset=\"utf-8\";x=1,a,b", "text/plain", "utf-8", 0, "a,b"},
        DataCase{"data:text/plain;charset=,a", "text/plain", none, 0, "a"},
        DataCase{"data:a;b;charset=koi8-r,z", "a", "koi8-r", 0, "z"}));

TEST(DataUrl, NullTextAndFreeGiveTheEmptyRecord)
{
    DataUrl d = data_url_parse(nullptr);
    EXPECT_FALSE(d.media_type || d.charset || d.data);
    EXPECT_EQ(d.base64, 0);

    DataUrl full = data_url_parse("data:text/plain;charset=utf-8;base64,QQ==");
    ASSERT_TRUE(full.data);
    data_url_free(full);
    EXPECT_FALSE(full.media_type || full.charset || full.data);
    EXPECT_EQ(full.base64, 0);
}

TEST(DataUrl, LeavesTheTextUnchanged)
{
    char text[] = "data:text/plain;charset=utf-8,x";
    data_url_parse(text);
    EXPECT_STREQ(text, "data:text/plain;charset=utf-8,x");
}

}  // namespace
