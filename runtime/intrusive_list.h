// A doubly linked list threaded through its elements' own links: adding and
// taking out an element allocates nothing and costs the same at any length.
// The list owns nothing and locks nothing: its owner frees the elements and
// guards the list with its own lock.
#pragma once

template <class T, T* T::*Prev, T* T::*Next>
class IntrusiveList {
public:
    T* head() const { return head_; }
    T* tail() const { return tail_; }

    void push_back(T* e)
    {
        e->*Next = nullptr;
        e->*Prev = tail_;
        if (tail_)
            tail_->*Next = e;
        else
            head_ = e;
        tail_ = e;
    }

    void push_front(T* e)
    {
        e->*Prev = nullptr;
        e->*Next = head_;
        if (head_)
            head_->*Prev = e;
        else
            tail_ = e;
        head_ = e;
    }

    void unlink(T* e)
    {
        if (e->*Prev)
            (e->*Prev)->*Next = e->*Next;
        else
            head_ = e->*Next;
        if (e->*Next)
            (e->*Next)->*Prev = e->*Prev;
        else
            tail_ = e->*Prev;
        e->*Prev = e->*Next = nullptr;
    }

    // Forgets every element (they are the owner's to free).
    void clear() { head_ = tail_ = nullptr; }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};
