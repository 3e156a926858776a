#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/fetch_types.h"

namespace {

struct CodeCase {
    std::int64_t code;
    FetchCodeKind kind;
    bool final;    // fetch_code_is_final
    bool settled;  // fetch_code_is_settled
};

// Every code the program produces, and values around them that must not be
// mistaken for one (byte counts read as codes, unknown negatives).
const CodeCase kCodes[] = {
    {FETCH_OK, FetchCodeKind::Success, false, true},
    {2, FetchCodeKind::Success, false, true},
    {INT64_C(5000000000), FetchCodeKind::Success, false, true},  // a byte count beyond 32 bits
    {FETCH_NOTHING, FetchCodeKind::Retry, false, false},
    {FETCH_FAILED, FetchCodeKind::Retry, false, false},
    {FETCH_BAD_ANSWER, FetchCodeKind::Retry, false, false},
    {FETCH_SIZE_LIMIT, FetchCodeKind::SizeLimit, false, true},
    {FETCH_NO_PLUGIN, FetchCodeKind::Final, true, true},
    {FETCH_REDIRECT_SEEN, FetchCodeKind::Final, true, true},
    {FETCH_REDIRECT_REFUSED, FetchCodeKind::Final, true, true},
    {FETCH_RANGE_INCOMPLETE, FetchCodeKind::Retry, false, false},
    {FETCH_NOT_MODIFIED, FetchCodeKind::Final, true, true},
    {FETCH_RANGE_NOT_SATISFIABLE, FetchCodeKind::Final, true, true},
    {-4, FetchCodeKind::Retry, false, false},
    {-304 - (INT64_C(1) << 32), FetchCodeKind::Retry, false, false},  // not -304 once cut to 32 bits
};

TEST(FetchCodeKind, ClassificationTable)
{
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fetch_code_kind(c.code), c.kind);
        EXPECT_EQ(fetch_code_is_final(c.code), c.final);
        EXPECT_EQ(fetch_code_is_settled(c.code), c.settled);
    }
}

struct VersionCase {
    const char* name;
    FileVersion version;     // of the bytes continued
    std::string validator;   // the answer's
    std::string modified;    // its Last-Modified
    std::int64_t total;      // its total
    bool same;
};

const VersionCase kVersions[] = {
    {"entity tag matches", {"\"v1\"", 100}, "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT", 100, true},
    {"entity tag differs", {"\"v1\"", 100}, "\"v2\"", "", 100, false},
    {"total differs", {"\"v1\"", 100}, "\"v1\"", "", 120, false},
    {"a copy's time matches the Last-Modified", {"Mon, 01 Jan 2024 00:00:00 GMT", 0}, "\"v1\"",
     "Mon, 01 Jan 2024 00:00:00 GMT", 100, true},
    {"a copy's time is not the Last-Modified", {"Tue, 02 Jan 2024 00:00:00 GMT", 0}, "\"v1\"",
     "Mon, 01 Jan 2024 00:00:00 GMT", 100, false},
    {"nothing known of the bytes", {"", 0}, "\"v1\"", "", 100, true},
    {"the answer names nothing", {"\"v1\"", 100}, "", "", 0, true},
};

TEST(FileVersion, AnAnswerIsOfTheVersionUnlessSomethingKnownDiffers)
{
    for (const VersionCase& c : kVersions) {
        SCOPED_TRACE(c.name);
        FetchResult r;
        r.validator = c.validator;
        r.last_modified = c.modified;
        r.total_length = c.total;
        EXPECT_EQ(fetch_same_version(r, c.version), c.same);
    }
}

// The classification is usable where constants are needed.
static_assert(fetch_code_kind(FETCH_NOT_MODIFIED) == FetchCodeKind::Final);
static_assert(!fetch_code_is_settled(FETCH_FAILED));

}  // namespace
