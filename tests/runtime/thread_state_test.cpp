#include <gtest/gtest.h>
#include <thread>
#include "runtime/thread_state.h"

TEST(ThreadState, EachThreadHasItsOwnBlock)
{
    thread_state().affinity_tag = 7;
    int other = -1;
    std::thread t([&] { other = thread_state().affinity_tag; });
    t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(thread_state().affinity_tag, 7);
}
