#include "runtime/address.h"

bool identity_same(const UrlIdentity& a, const UrlIdentity& b)
{
    return a.crc == b.crc && (a.text.empty() || b.text.empty() || a.text == b.text);
}

void identity_list_add_unique(const UrlIdentity& id, std::vector<UrlIdentity>& list)
{
    if (id.crc == 0) return;
    for (const UrlIdentity& known : list)
        if (identity_same(known, id)) return;
    list.push_back(id);
}

int url_parts_new(std::unique_ptr<UrlParts>& out)
{
    out = std::make_unique<UrlParts>();
    return 1;
}
