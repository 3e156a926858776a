// The runtime modules know nothing of the configuration: what they need of
// it is handed to them here. Values (the fallback code pages) are copied
// whenever the main record's change; values that change while the program
// runs (the number of workers, which the keyboard thread adjusts) and
// per-thread rules are read through sources installed once.
#pragma once

// Installs the sources and copies the main record's values (the runtime's
// own defaults when there is no main record). Called by the configuration
// itself when the main record is created, changed by the parser, or freed.
void config_publish_runtime_settings();
