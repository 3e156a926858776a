#include <cstdio>

int harvel_main(int, char**)
{
    std::fputs("harvel: not built yet\n", stderr);
    return 1;
}
