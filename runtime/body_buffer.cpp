#include "runtime/body_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "runtime/file_store.h"
#include "runtime/strings.h"

namespace {

// Sizes beyond this cannot be held by a vector of bytes on any machine we run on.
constexpr std::size_t kMaxSize = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

std::size_t checked_add(std::size_t a, std::size_t b)
{
    if (a > kMaxSize || b > kMaxSize - a)
        out_of_memory();
    return a + b;
}

// (chunk + 1) * 2^g, or a fatal error when it does not fit.
std::size_t growth_step(std::size_t chunk_plus_one, int g)
{
    if (g < 0)
        g = 0;
    if (g >= 62 || chunk_plus_one > (kMaxSize >> g))
        out_of_memory();
    return chunk_plus_one << g;
}

// Sets the block to exactly `capacity` bytes (not the vector's own
// doubling); the bytes held move along.
void set_capacity(BodyBuffer* b, std::size_t capacity)
{
    b->data.reserve(capacity);
    b->data.resize(capacity);
}

BodyBuffer* new_buffer()
{
    return std::make_unique<BodyBuffer>().release();
}

}  // namespace

int buffer_init_empty(BodyBuffer** handle)
{
    if (!handle || *handle)
        return 0;
    BodyBuffer* b = new_buffer();
    b->data.assign(1, '\0');
    b->length = 0;
    b->complete = 1;
    b->growths = 1;
    *handle = b;
    return 1;
}

int buffer_append(BodyBuffer** handle, const void* bytes, int64_t n, int64_t chunk)
{
    if (n < 1 || !handle)
        return 0;
    if (chunk < n)
        runtime_fatal("Tak toto je silne podezrele\n", 10);
    if (!bytes)
        return 0;
    const auto count = static_cast<std::size_t>(n);
    const std::size_t chunk_plus_one = checked_add(static_cast<std::size_t>(chunk), 1);

    BodyBuffer* b = *handle;
    if (!b) {
        b = new_buffer();
        set_capacity(b, chunk_plus_one);
        b->growths = 1;
        b->complete = 0;
        b->length = 0;
        *handle = b;
    }

    const std::size_t needed = checked_add(checked_add(b->length, count), 1);  // the bytes and the NUL
    if (needed > b->data.size()) {
        std::size_t capacity = checked_add(b->data.size(), growth_step(chunk_plus_one, b->growths));
        b->growths += 1;
        if (capacity < needed)
            capacity = needed;  // never reached with the growth policy, kept as a guard
        set_capacity(b, capacity);
    }
    std::memcpy(b->data.data() + b->length, bytes, count);
    b->length += count;
    b->data[b->length] = '\0';
    return 1;
}

void buffer_reserve(BodyBuffer** handle, std::size_t total)
{
    if (!handle)
        return;
    if (!*handle) {
        BodyBuffer* b = new_buffer();
        b->data.assign(1, '\0');
        b->complete = 0;
        b->growths = 1;
        *handle = b;
    }
    BodyBuffer* b = *handle;
    const std::size_t needed = checked_add(total, 1);
    if (needed <= b->data.size())
        return;
    set_capacity(b, needed);
}

void buffer_make_room(BodyBuffer** handle, std::size_t want, std::size_t cap)
{
    constexpr std::size_t kLeastGrowth = std::size_t{16} << 20;
    if (!handle)
        return;
    const std::size_t held = *handle ? (*handle)->length : 0;
    if (*handle && buffer_room(*handle) >= want)
        return;
    const std::size_t needed = checked_add(held, want);
    const std::size_t step = std::max(held, kLeastGrowth);
    std::size_t total = held > kMaxSize - step ? kMaxSize : held + step;
    // Past half the cap the block takes the whole cap at once: its last
    // copy then moves at most half the cap, and the old and new blocks
    // together never hold more than the cap.
    if (total > cap / 2)
        total = cap;
    buffer_reserve(handle, std::max(total, needed));
}

std::size_t buffer_room(const BodyBuffer* buffer)
{
    return buffer ? buffer->data.size() - buffer->length - 1 : 0;
}

void buffer_commit(BodyBuffer* buffer, std::size_t n)
{
    if (!buffer || n > buffer_room(buffer))
        runtime_fatal("Tak toto je silne podezrele\n", 10);
    buffer->length += n;
    buffer->data[buffer->length] = '\0';
}

void buffer_replace(BodyBuffer** handle, const void* bytes, std::size_t n)
{
    if (!handle)
        return;
    if (!*handle)
        *handle = new_buffer();
    BodyBuffer* b = *handle;
    BodyBytes data(checked_add(n, 1));
    if (n > 0 && bytes)
        std::memcpy(data.data(), bytes, n);
    else
        n = 0;
    data[n] = '\0';
    b->data.swap(data);
    b->length = n;
    b->growths = 1;
}

std::string_view buffer_held(const BodyBuffer* buffer)
{
    return buffer ? std::string_view(buffer->data.data(), buffer->length) : std::string_view();
}

void buffer_cut(BodyBuffer* buffer, std::size_t n)
{
    if (!buffer || n >= buffer->length)
        return;
    buffer->length = n;
    buffer->data[n] = '\0';
}

void buffer_free(BodyBuffer** handle)
{
    if (!handle || !*handle)
        return;
    std::unique_ptr<BodyBuffer> owned(*handle);
    *handle = nullptr;
}

int64_t buffer_total(const BodyBuffer* buffer)
{
    if (!buffer)
        return 0;
    const auto held = static_cast<int64_t>(buffer->length);
    return buffer->spool ? buffer->spool->size() + held : held;
}

bool buffer_spill(BodyBuffer* buffer)
{
    if (!buffer)
        return false;
    if (!buffer->spool) {
        std::unique_ptr<BodySpool> made = BodySpool::create();
        if (!made)
            return false;
        buffer->spool = std::move(made);
    }
    if (!buffer->spool->write(buffer->data.data(), static_cast<int64_t>(buffer->length))) {
        buffer->write_failed = true;
        return false;
    }
    buffer->length = 0;
    // A block sized for a whole body held in memory is not kept for the
    // few bytes that come after the spill.
    constexpr std::size_t kKeptBlock = std::size_t{4} << 20;
    if (buffer->data.size() > kKeptBlock)
        BodyBytes(1).swap(buffer->data);
    buffer->data[0] = '\0';
    return true;
}

bool buffer_park(BodyBuffer* buffer)
{
    if (!buffer_spill(buffer))
        return false;
    BodyBytes(1).swap(buffer->data);
    buffer->data[0] = '\0';
    buffer->spool->seal();
    return true;
}

bool buffer_join(BodyBuffer** target, BodyBuffer** source)
{
    if (!target || !source || !*source)
        return true;
    if (!*target) {
        *target = std::exchange(*source, nullptr);
        return true;
    }
    BodyBuffer* from = *source;
    bool ok = true;
    if (!from->spool && !(*target)->spool) {
        if (from->length > 0)
            buffer_append(target, from->data.data(), static_cast<int64_t>(from->length),
                          static_cast<int64_t>(from->length));
    } else {
        // A spool the source alone holds is spent in the join: its room goes
        // as its bytes are added, so that joining takes no room twice.
        ok = buffer_spill(*target) &&
             (!from->spool ||
              (from->spool.use_count() == 1 ? (*target)->spool->consume_from(*from->spool)
                                            : (*target)->spool->append_from(*from->spool))) &&
             (*target)->spool->write(from->data.data(), static_cast<int64_t>(from->length));
        if (!ok && (*target)->spool)
            (*target)->write_failed = true;
    }
    buffer_free(source);
    return ok;
}

void buffer_keep_first(BodyBuffer** body, std::size_t keep)
{
    if (!body || !*body || buffer_total(*body) <= static_cast<int64_t>(keep)) return;
    if (keep == 0) {
        buffer_free(body);
        return;
    }
    const std::shared_ptr<BodySpool>& spool = (*body)->spool;
    const std::int64_t spilled = spool ? spool->size() : 0;
    std::size_t held = 0;  // the held bytes that stay; their block keeps its size
    if (static_cast<std::int64_t>(keep) < spilled) {
        // The spool holds more than the first bytes: they go to a new one.
        std::shared_ptr<BodySpool> head = BodySpool::create();
        if (!head || !head->append_from(*spool, 0, static_cast<std::int64_t>(keep))) {
            buffer_free(body);
            return;
        }
        (*body)->spool = std::move(head);
    } else {
        held = keep - static_cast<std::size_t>(spilled);
    }
    buffer_cut(*body, held);
}

bool buffer_keep_range(BodyBuffer** body, std::int64_t first, std::int64_t n)
{
    if (!body || !*body)
        return true;
    BodyBuffer* b = *body;
    const std::int64_t total = buffer_total(b);
    first = std::clamp<std::int64_t>(first, 0, total);
    n = std::clamp<std::int64_t>(n, 0, total - first);
    // Keeping every byte changes nothing, and a spool copied for it would
    // take the room of its bytes twice.
    if (first == 0 && n == total)
        return true;
    if (!b->spool) {
        std::memmove(b->data.data(), b->data.data() + first, static_cast<std::size_t>(n));
        buffer_cut(b, static_cast<std::size_t>(n));
        return true;
    }
    std::shared_ptr<BodySpool> kept = buffer_spill(b) ? BodySpool::create() : nullptr;
    if (!kept || !kept->append_from(*b->spool, first, n)) {
        buffer_free(body);
        return false;
    }
    b->spool = std::move(kept);
    return true;
}

std::string buffer_bytes_at(const BodyBuffer* buffer, std::int64_t offset, std::size_t n)
{
    if (!buffer || offset < 0)
        return {};
    const std::int64_t spilled = buffer->spool ? buffer->spool->size() : 0;
    std::string out;
    if (offset < spilled) {
        out = buffer->spool->read(offset, static_cast<std::int64_t>(n));
        // A spool that could not be read leaves a gap: nothing after it counts.
        if (static_cast<std::int64_t>(out.size()) < std::min<std::int64_t>(static_cast<std::int64_t>(n), spilled - offset))
            return {};
    }
    const std::string_view held = buffer_held(buffer);
    const std::int64_t from = std::max<std::int64_t>(offset - spilled, 0);
    if (out.size() < n && from < static_cast<std::int64_t>(held.size()))
        out.append(held.substr(static_cast<std::size_t>(from), n - out.size()));
    return out;
}
