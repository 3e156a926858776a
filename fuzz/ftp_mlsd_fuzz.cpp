// Machine listings (MLSD) sent by an FTP server: the directories and the
// possible links among them.
#include "fuzz/fuzz_common.h"
#include "plugins/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    const FtpListedKinds kinds = ftp_mlsd_kinds(text);
    for (const FtpNameSet* set : {&kinds.directories, &kinds.links}) {
        for (const std::string& name : *set) {
            // A name is the rest of one line: never empty, never a line break.
            if (name.empty() || name.find_first_of("\r\n") != std::string::npos) __builtin_trap();
            if (text.find(name) == std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
