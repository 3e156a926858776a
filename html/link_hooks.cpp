#include "html/link_hooks.h"

namespace {

LinkHooks g_hooks;

}  // namespace

void link_hooks_install(const LinkHooks& hooks) { g_hooks = hooks; }

const LinkHooks& link_hooks() { return g_hooks; }
