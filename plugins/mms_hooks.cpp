#include "plugins/mms_hooks.h"

#include <atomic>

namespace {

const MmsHooks kNone{};
std::atomic<const MmsHooks*> installed{&kNone};

}  // namespace

void mms_hooks_install(const MmsHooks* hooks) { installed.store(hooks ? hooks : &kNone); }

const MmsHooks& mms_hooks() { return *installed.load(); }
