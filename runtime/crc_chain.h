// Chains of elements whose identity CRCs are equal, reached through an
// IntMap from the CRC to the chain's first element. The job queue and the
// visited set both keep their elements this way: most CRCs name one address,
// but forced copies of one address and different addresses whose CRCs
// collide must stay apart, so every element also carries its identity text.
//
// The chains are intrusive: an element embeds a CrcLink and owns nothing
// through it; the elements belong to the structure that keeps the chains.
// Nothing here locks: the owner's lock guards the chains with the elements.
// The const members write nothing, so look-ups may run side by side while no
// chain changes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "runtime/address.h"
#include "runtime/int_map.h"

template <class T>
struct CrcLink {
    T* next = nullptr;  // toward the chain's end
    T* prev = nullptr;  // toward the chain's first element
};

// T names its link, its identity CRC and its identity text (empty: not
// known) through the member pointers.
template <class T, CrcLink<T> T::*Link, std::uint32_t T::*Crc, std::string T::*Text>
class CrcChains {
public:
    // The map is made with room for about `initial_slots` CRCs when the
    // first element arrives.
    explicit CrcChains(int initial_slots = 5000) : initial_slots_(initial_slots) {}

    // The first element of the chain of `crc`; null when there is none
    // (always for 0, which is never an identity).
    T* first(std::uint32_t crc) const
    {
        if (!map_ || crc == 0) return nullptr;
        return static_cast<T*>(intmap_get(map_.get(), crc));
    }

    // The element that answers for `id`: the first one with the very same
    // text, else the first one naming the same address (identity_same: an
    // element or a lookup without its text). Chain order decides between
    // several, so the owner chooses it with push_front or push_back.
    T* find(const UrlIdentity& id) const
    {
        // Every element of the chain has the CRC of `id`, so it names the
        // same address (identity_same) when its text equals the lookup's or
        // one of the two texts is not known. The texts are compared in place.
        T* fallback = nullptr;
        for (T* e = first(id.crc); e; e = (e->*Link).next) {
            const std::string& held = e->*Text;
            if (!id.text.empty() && held == id.text) return e;
            if (!fallback && (id.text.empty() || held.empty())) fallback = e;
        }
        return fallback;
    }

    // `e` becomes the first element of its CRC's chain.
    void push_front(T* e)
    {
        T* old_first = first(e->*Crc);
        (e->*Link).prev = nullptr;
        (e->*Link).next = old_first;
        if (old_first) (old_first->*Link).prev = e;
        put_first(e->*Crc, e);
    }

    // `e` joins the end of its CRC's chain; the first element keeps
    // answering lookups without a text. Collisions are rare, so the walk to
    // the end costs less than a tail pointer in every slot.
    void push_back(T* e)
    {
        (e->*Link).next = nullptr;
        T* tail = first(e->*Crc);
        if (!tail) {
            (e->*Link).prev = nullptr;
            put_first(e->*Crc, e);
            return;
        }
        while ((tail->*Link).next) tail = (tail->*Link).next;
        (tail->*Link).next = e;
        (e->*Link).prev = tail;
    }

    // Takes `e` out of its chain; the CRC leaves the map with its last element.
    void remove(T* e)
    {
        CrcLink<T>& link = e->*Link;
        if (link.next) (link.next->*Link).prev = link.prev;
        if (link.prev) {
            (link.prev->*Link).next = link.next;
        } else if (first(e->*Crc) == e) {
            if (link.next)
                intmap_put(map_.get(), e->*Crc, link.next);
            else
                intmap_remove(map_.get(), e->*Crc);
        }
        link.next = link.prev = nullptr;
    }

    // CRCs held (elements whose CRCs are equal count once).
    int count() const { return intmap_count(map_.get()); }

    // Forgets every chain and frees the map; the elements are the owner's.
    void reset() { map_.reset(); }

private:
    void put_first(std::uint32_t crc, T* e)
    {
        if (!map_) map_ = intmap_new(initial_slots_);
        intmap_put(map_.get(), crc, e);
    }

    std::unique_ptr<IntMap> map_;
    int initial_slots_;
};

// Chains split by CRC into shards, each behind a reader-writer lock of its
// own. Every link a worker finds is looked up in the queue and the visited
// set; with one lock per set, the few changes waited behind an endless flow
// of look-ups, and the workers slept on one another. A look-up or a change
// now holds only its CRC's shard; a map that grows rebuilds only its shard.
//
// The owner's own lock still orders changes that must happen together (a
// check and its insert); the shards only keep look-ups and changes of
// different CRCs out of each other's way.
template <class Chains>
class CrcShards {
public:
    static constexpr int kShardBits = 6;
    static constexpr int kShards = 1 << kShardBits;

    // Runs fn(const Chains&) on the shard of `crc` while it is locked for reading.
    template <class Fn>
    decltype(auto) read(std::uint32_t crc, Fn&& fn) const
    {
        const Shard& s = shard_of(crc);
        std::shared_lock<std::shared_mutex> look(s.guard);
        return fn(static_cast<const Chains&>(s.chains));
    }

    // Runs fn(Chains&) on the shard of `crc` while it is locked for writing.
    template <class Fn>
    decltype(auto) change(std::uint32_t crc, Fn&& fn)
    {
        Shard& s = shard_of(crc);
        std::unique_lock<std::shared_mutex> hold(s.guard);
        const int before = s.chains.count();
        struct Recount {
            Shard& s;
            std::atomic<long long>& total;
            int before;
            ~Recount() { total.fetch_add(s.chains.count() - before); }
        } recount{s, count_, before};
        return fn(s.chains);
    }

    // The element that answers for `id`.
    auto* find(const UrlIdentity& id) const { return read(id.crc, [&](const Chains& c) { return c.find(id); }); }

    // CRCs held in all shards.
    int count() const { return static_cast<int>(count_.load()); }

    // Forgets every chain in every shard; the elements are the owner's.
    void reset()
    {
        for (Shard& s : shards_) {
            std::unique_lock<std::shared_mutex> hold(s.guard);
            s.chains.reset();
        }
        count_.store(0);
    }

private:
    // Its own cache lines, so that a lock taken in one shard does not
    // slow the look-ups of its neighbours.
    struct alignas(64) Shard {
        mutable std::shared_mutex guard;
        Chains chains{5000 / kShards};
    };

    // The high bits: the maps inside mix the CRC with a seed of their own.
    const Shard& shard_of(std::uint32_t crc) const { return shards_[crc >> (32 - kShardBits)]; }
    Shard& shard_of(std::uint32_t crc) { return shards_[crc >> (32 - kShardBits)]; }

    std::array<Shard, kShards> shards_;
    std::atomic<long long> count_{0};
};
