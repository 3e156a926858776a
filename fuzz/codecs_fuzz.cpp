// Entity and percent codecs on hostile text, each way.
#include "fuzz/fuzz_common.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    std::string s = text;
    switch (data[0] % 8) {
    case 0: {
        // The page's charset picked by the selector's high bits: UTF-8, a
        // single-byte one, a multibyte one, a stateful one.
        static const char* const kCharsets[] = {"", "windows-1250", "shift_jis", "iso-2022-jp",
                                                "gb2312", "euc-kr", "koi8-r", "x-unknown"};
        bool in_utf8 = false;
        entities_decode(s, kCharsets[(data[0] >> 3) % 8],
                        data[0] & 64 ? ReferenceRule::attribute : ReferenceRule::closed, &in_utf8);
        // A text left in its charset only shrinks; one that came out in
        // UTF-8 is UTF-8 throughout.
        if (in_utf8 ? !is_utf8(s) : s.size() > text.size()) __builtin_trap();
        break;
    }
    case 1: entities_encode(s); break;
    case 2: percent_decode(s, data[0] & 8 ? "/?" : nullptr, data[0] & 16); break;
    case 3: percent_encode(s); break;
    case 4: encode_for_url(s); break;
    case 5: decode_url_text(s, data[0] & 8); break;
    case 6: form_encode(s, data[0] & 8); break;
    default: {
        (void)entity_code(text);
        entities_encode(s);
        entities_decode(s);
        break;
    }
    }
    return 0;
}
