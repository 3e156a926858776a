#include "http/proxy.h"

#include "runtime/console.h"

// The handshakes are not built yet: a connection through a proxy fails
// openly instead of pretending that a tunnel exists.
int open_proxy_tunnel(const char*, uint16_t)
{
    print_error("Spojeni pres proxy server zatim neni podporovano\n");
    return -1;
}

void relay_reset()
{
}

void relay_free_host()
{
}

int send_proxy_authorization()
{
    return -1;
}
