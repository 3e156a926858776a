// The growable byte buffer in which every plug-in delivers a fetched body.
//
// A buffer is reached through a handle: a `BodyBuffer*` variable, null while
// there is no buffer yet. The bytes are always followed by a NUL, so a text
// body can be read as a string. A buffer belongs to one thread at a time.
//
// The buffer keeps its own capacity and growth count, so appending to any
// buffer (one handed back for a resumed download, a merged one, one filled
// earlier by another thread) stays within its block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An allocator that leaves new bytes unset: a block is written before it is
// read, and zero-filling a large one first would cost a pass over all of its
// memory (and commit pages a lying Content-Length never fills).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using BodyBytes = std::vector<char, UninitializedAllocator<char>>;

class BodySpool;

struct BodyBuffer {
    // The data block; its size is the capacity (bytes available, the NUL's
    // byte included). Invariant: data.size() > length and data[length] == 0.
    // Bytes past the NUL are unset.
    BodyBytes data;
    std::size_t length = 0;  // bytes held, the NUL not counted
    int complete = 0;        // 1 for a buffer made by buffer_init_empty or fetched in one piece
    int growths = 1;         // growth steps given so far, starting at 1
    // A body too large to hold: its first bytes are in this file and `data`
    // holds only the bytes after them (see buffer_spill). Null for a body
    // held whole.
    std::shared_ptr<BodySpool> spool;
    // Its spool refused bytes: what it holds is a true prefix of the bytes
    // that came, and the body can never be stored whole.
    bool write_failed = false;
};

// All the bytes of the body: those spilled to its spool and those held.
int64_t buffer_total(const BodyBuffer* buffer);

// Moves the held bytes to the end of the body's spool (made under FileRoot
// the first time), leaving none held; the block is kept for the next bytes.
// False, with the bytes still held, when the spool cannot take them.
bool buffer_spill(BodyBuffer* buffer);

// Spills every held byte to the body's spool and lets its block and the
// spool's file handle go: a body that waits to be read, taking no more
// bytes, holds no memory for them. False, with the bytes still held, when
// the spool cannot take them.
bool buffer_park(BodyBuffer* buffer);

// Appends all the bytes of *source (spilled ones included) to *target and
// frees *source; a null *target simply takes *source over. When either is
// spooled the target is too, and the bytes go from file to file a block at
// a time; a spool that only the source holds gives each block's room back
// as it is added, so that a join needs no room for its bytes twice. False
// when a spool could not take them (the target is then short).
bool buffer_join(BodyBuffer** target, BodyBuffer** source);

// When *handle is null, gives it an empty buffer (length 0, complete 1) and
// returns 1; otherwise changes nothing and returns 0.
int buffer_init_empty(BodyBuffer** handle);

// Appends n bytes. `chunk` is the size of the caller's read area and sizes
// the growth; it must be at least n: a longer append prints
// "Tak toto je silne podezrele\n" and ends the process with code 10.
// Returns 1 when the bytes were appended, 0 for n below 1 (nothing is done,
// no buffer is made). A new buffer gets a block of chunk + 1 bytes; a full one
// grows by (chunk + 1) * 2^g bytes, g being its growth count before the step.
// A size that cannot be represented ends the process as out of memory.
int buffer_append(BodyBuffer** handle, const void* bytes, int64_t n, int64_t chunk);

// Makes the block hold at least `total` bytes and the NUL in one step, so
// that a body whose length is announced is read without growing by copies.
// A new buffer is made when *handle is null (length 0, complete 0). The
// growth count is kept; a block that is large enough already is left alone.
// A size that cannot be represented ends the process as out of memory.
void buffer_reserve(BodyBuffer** handle, std::size_t total);

// Makes room for at least `want` more bytes, for a reader that receives a
// body straight into the block. The block grows with what is held: by what
// is held (16 MiB at least) and, once that passes half of `cap`, to `cap`
// held bytes at once; never short of `want`. A length a peer only announced
// never sizes it beyond four times what arrived or a bounded first step.
// A new buffer is made when *handle is null (length 0, complete 0).
void buffer_make_room(BodyBuffer** handle, std::size_t want, std::size_t cap);

// The free bytes after the held ones, the NUL's byte not counted (0 when
// *handle is null). A reader may receive straight into data.data() + length,
// then calls buffer_commit.
std::size_t buffer_room(const BodyBuffer* buffer);

// Counts n more bytes as held (written by the caller into the free room) and
// writes the NUL after them. n must not exceed buffer_room.
void buffer_commit(BodyBuffer* buffer, std::size_t n);

// Keeps only the first `keep` bytes of the body, spilled ones included (all
// of it when it holds no more); a body kept empty is freed, and a spool that
// holds more than the kept bytes is replaced by one of them alone. Bytes an
// answer brought beyond what was asked, or instead of it, never join a file.
void buffer_keep_first(BodyBuffer** body, std::size_t keep);

// Keeps only the `n` bytes from `first` on (those that exist), spilled ones
// included; a spooled body keeps them in a spool of their own (one that
// keeps all of its bytes is left as it is). False when that spool cannot
// take them: the body is then freed.
bool buffer_keep_range(BodyBuffer** body, std::int64_t first, std::int64_t n);

// The bytes held in memory (after any spooled ones); empty for null.
std::string_view buffer_held(const BodyBuffer* buffer);

// Up to `n` bytes of the body from `offset` on, spilled ones read back from
// the spool (fewer where the body ends; a spool that cannot be read gives
// none of its bytes, nor any after them).
std::string buffer_bytes_at(const BodyBuffer* buffer, std::int64_t offset, std::size_t n);

// Keeps only the first n held bytes (nothing changes when n is not below
// the held length); the block keeps its size and the NUL follows them.
void buffer_cut(BodyBuffer* buffer, std::size_t n);

// Replaces the content of the buffer (making one when *handle is null) by a
// copy of the n bytes; `complete` is kept. Used where a body is rewritten as
// a whole (decoded content, a generated listing page).
void buffer_replace(BodyBuffer** handle, const void* bytes, std::size_t n);

// Frees the buffer and sets *handle to null; a null handle pointer or a null
// *handle is left alone.
void buffer_free(BodyBuffer** handle);

// The shapes of buffer_append and buffer_free, for the merge operations that
// receive them.
using BufferAppendFn = int (*)(BodyBuffer** handle, const void* bytes, int64_t n, int64_t chunk);
using BufferFreeFn = void (*)(BodyBuffer** handle);
