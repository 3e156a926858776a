// Advice to the system about blocks of memory.
#pragma once

#include <cstddef>

// Makes the pages wholly inside [data, data + size) present and writable in
// one system call, ahead of a writer that fills them: the system otherwise
// takes one page fault per page as each is first written. The contents are
// not changed. Advice only: nothing happens where the system lacks it.
void memory_prefault(void* data, std::size_t size);
