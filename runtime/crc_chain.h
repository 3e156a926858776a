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

#include <cstdint>
#include <memory>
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
    static constexpr int kInitialSlots = 5000;

    void put_first(std::uint32_t crc, T* e)
    {
        if (!map_) map_ = intmap_new(kInitialSlots);
        intmap_put(map_.get(), crc, e);
    }

    std::unique_ptr<IntMap> map_;
};
