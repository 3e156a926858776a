#include "runtime/thread_state.h"

ThreadState& thread_state()
{
    thread_local ThreadState state;
    return state;
}
