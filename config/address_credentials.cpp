#include "config/address_credentials.h"

#include "config/config.h"

void config_keep_address_credentials(const Config* cfg, const std::optional<AddressCredentials>& found)
{
    if (!cfg || !found) return;
    // The lists are shared by every thread and only ever appended to; the
    // list's own lock covers the duplicate test and the append.
    if (found->ftp) {
        FtpAccountList* list = cfg->ftp_accounts_head ? cfg->ftp_accounts_head : cfg->ftp_accounts;
        if (list)
            list->append_unique(FtpAccount{found->user, found->password, found->key});
    } else {
        CredentialList* list = cfg->auth_credentials_head ? cfg->auth_credentials_head : cfg->auth_credentials;
        if (list)
            list->append_unique(Credential{found->user, found->password, found->key, true});
    }
}
