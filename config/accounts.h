// Credential groups (AuthentRealm/User/Pass), FTP account groups
// (FTPServer/UserName/Password) and proxy entries of the configuration.
#pragma once

#include <string>

#include "config/config.h"
#include "config/config_parser.h"

// The part of a group that one line gives.
enum GroupPart : int { kGroupKey = 1, kGroupUser = 2, kGroupPass = 4 };

// One line of a credential group; the credential is appended once realm,
// user and password have each been given once.
void auth_group_line(ConfigParseContext& ctx, Config* c, GroupPart part, const std::string& value);

// One line of an FTP account group; a server without ":" gets ":21".
void ftp_group_line(ConfigParseContext& ctx, Config* c, GroupPart part, const std::string& value);

// ProxyIP / ProxyAdress: a new proxy on `host`, which becomes the one that
// the other proxy keys change.
void proxy_add(Config* c, ConfigParseContext& ctx, const std::string& host);

// ProxyUser / ProxyPass: the token is made once both are known.
void proxy_set_user(ProxyEntry& p, const std::string& user);
void proxy_set_password(ProxyEntry& p, const std::string& password);

// ProxyType: socks4, socks5, web or direct (case ignored), with their
// default ports; any other value makes one proxy of every kind on the host.
void proxy_set_type(Config* c, ProxyEntry* p, const std::string& value);
