// Hands link admission (html/) its ways into the engine: the queue as the
// sink of admitted links, the visited set's outcomes, the seen check and the
// fetch dispatcher for probes; and the link pipeline that links found in
// Flash and PDF documents run.
#pragma once

// Installs the engine's hooks for link admission; sets_init calls it.
void admission_hooks_install();
