#include "plugins/asf.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/mms_server.h"

namespace {

using testsupport::asf_header;

void put_u64(std::string& s, size_t at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(AsfHeader, ReadsPacketSizeStreamsRatesAndDataObject)
{
    const std::string h = asf_header(3200, {{1, false, 32000}, {2, true, 300000}, {3, true, 0}}, true, 7);
    AsfHeader out;
    ASSERT_TRUE(asf_parse_header(h, &out));
    EXPECT_FALSE(out.damaged);
    EXPECT_TRUE(out.has_file_properties);
    EXPECT_EQ(out.min_packet_size, 3200u);
    EXPECT_EQ(out.max_packet_size, 3200u);
    EXPECT_TRUE(out.broadcast);
    EXPECT_EQ(out.data_packets, 7u);
    ASSERT_EQ(out.streams.size(), 3u);
    EXPECT_EQ(out.streams[0].type, AsfStreamType::Audio);
    EXPECT_EQ(out.streams[0].bitrate, 32000);
    EXPECT_EQ(out.streams[1].type, AsfStreamType::Video);
    EXPECT_EQ(out.streams[1].bitrate, 300000);
    EXPECT_EQ(out.streams[2].number, 3);
    EXPECT_EQ(out.streams[2].bitrate, 0);
    EXPECT_TRUE(out.has_data_object);
    EXPECT_EQ(out.data_object_size, 50u + 7u * 3200u);
}

// Object sizes from the network that point outside their object or the
// header end the walk; nothing is read beyond the bytes given.
TEST(AsfHeader, HostileObjectSizesEndTheWalk)
{
    const std::string good = asf_header(1000, {{1, false, 0}}, false, 1);
    const size_t fp = 30;            // the File Properties Object
    const size_t sp = 30 + 104;      // the Stream Properties Object
    struct Case {
        const char* name;
        size_t at;
        std::uint64_t size;
        bool file_properties;
        size_t streams;
    };
    const Case cases[] = {
        {"file properties of size 0", fp, 0, false, 0},
        {"file properties shorter than its head", fp, 23, false, 0},
        {"file properties shorter than its fields", fp, 60, false, 0},
        {"file properties beyond the header", fp, 1u << 20, false, 0},
        {"file properties of a huge size", fp, ~0ULL, false, 0},
        {"stream properties too short for its flags", sp, 73, true, 0},
        {"stream properties beyond the header", sp, 100000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string h = good;
        put_u64(h, c.at + 16, c.size);
        AsfHeader out;
        ASSERT_TRUE(asf_parse_header(h, &out));
        EXPECT_TRUE(out.damaged);
        EXPECT_EQ(out.has_file_properties, c.file_properties);
        EXPECT_EQ(out.streams.size(), c.streams);
    }
}

TEST(AsfHeader, CutHeadersAreReadOnlyAsFarAsTheyGo)
{
    const std::string good = asf_header(1000, {{1, false, 0}, {2, true, 0}}, false, 1);
    AsfHeader out;
    EXPECT_FALSE(asf_parse_header(good.substr(0, 29), &out));
    for (size_t n = 30; n <= good.size(); ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(asf_parse_header(good.substr(0, n), &out));
        EXPECT_LE(out.streams.size(), 2u);
    }
}

}  // namespace
