// Local names: the one rule that turns an address into the name of its copy
// below the site's directory. The store, the lookups of existing copies, the
// links written into saved pages and the redirect pages all name a copy
// through these functions, so that a link always points at the file that was
// stored.
//
// The rule, for the path, query, POST data and the file name a reply gave:
//  - the query and the POST data are normalised (parameters sorted, ignored
//    ones left out);
//  - with AdjustHTML on, the signed CRC-32 numbers of the query and then of
//    the POST data go in front of the file name ("list.php?page=1" becomes
//    "-848724886list.php"); without it the query follows the name after a
//    '_' (kLocalQueryMark), its '/' and '\' written as escapes so that it
//    stays one level;
//  - a reply's file name replaces the last segment of the path;
//  - an empty file name (a directory address) is the DefaultPage;
//  - on a site whose directories are copied as listing pages (FTP), a
//    file's or a directory's name that the DefaultPage would take moves
//    aside (see local_name_listed_file), so the page and the entry keep
//    names of their own;
//  - a level longer than a file system allows is shortened (see
//    local_name_short_level).
//
// One more step names the levels apart where a site gives both a page and a
// directory of one name ("/blog" and "/blog/post1", or "/" stored as the
// DefaultPage and "/index.html/x"): a file system holds only one of them
// there, and which one an address is cannot be told from the address alone
// ("/blog" may or may not have addresses below it). So the name goes to
// whichever of the two is named first in a run (by a link written into a
// page or by a copy stored), or, before that, to whichever of them already
// stands on disk from an earlier run; the other takes the name "~1." and
// its own (the page "~1.blog" beside the directory "blog", or the directory
// "~1.blog" beside the page "blog"). A name once given is never taken back:
// the links written before the other one is met keep opening their copy,
// and no stored copy is removed to make room. A level whose own name has
// the form of such a name ("~<N>.<rest>", N decimal without leading zeros)
// is written "~<N+1>.<rest>", so that no address's own name is ever the one
// that moved aside (see local_name_settled). A resumed run names the copies
// of its saved jobs in their order before anything else, as the stopped run
// gave them to its links. Names kept for later (the visited records) are
// those before this step, which every user of them takes again. FTP sites,
// where the server's listing keeps files and directories apart, and flat
// copies, which have no directories, take no part in this step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Address;

// The settings the rule reads; the caller fills them from its configuration.
struct LocalNameSettings {
    bool adjust_html = true;         // AdjustHTML on: CRC numbers instead of the query
    bool flat = false;               // CreateDirectoryStructure off: every copy in the site's directory
    std::string_view default_page;   // DefaultPage: the file name of a directory address
    const std::vector<std::string>* ignore_get_params = nullptr;   // IgnoreGetParam
    const std::vector<std::string>* ignore_post_params = nullptr;  // IgnorePostParam
    // The address lies on a site whose directories are copied as listing
    // pages beside their entries (FTP): a directory level named like the
    // listing page moves aside as such a file does; set by
    // local_name_settings_for.
    bool listed_site = false;
    // The address names a file of such a site; set by
    // local_name_settings_for.
    bool listed_file = false;
    // MakeWebBrowsable on: a copy may take its type's extension
    // (local_name_typed); without it no name is given for a type, and an
    // own name needs no guard against one.
    bool typed_names = false;
};

// `settings` for naming the copy of an address of `scheme` whose path (as
// fetched or linked: a directory's ends in '/') is `path`: listed_site is
// set for an FTP site, listed_file for a file of it.
LocalNameSettings local_name_settings_for(LocalNameSettings settings, std::string_view scheme, std::string_view path);

// The name of a server's file or directory `segment` in a directory whose
// copy is its listing page, named `default_page` as the copy of every
// directory address is: an entry of the page's name becomes "1.<page>", one
// of "<N>.<page>" (N decimal, without leading zeros) "<N+1>.<page>", any
// other keeps its name. So no entry takes the page's name (a directory
// there would stand where the page must be) and two names never become
// one. Escapes are read first: a name that decodes to the page's is the
// page's.
std::string local_name_listed_file(std::string_view segment, std::string_view default_page);

// The longest level (one file or directory name) a local name holds, in bytes.
inline constexpr size_t kLocalLevelMax = 255;

// The normalised query and POST data of a name; "" when absent or empty.
struct LocalNameParams {
    std::string query;
    std::string post;
};

LocalNameParams local_name_params(const std::optional<std::string>& query, const std::optional<std::string>& post,
                                  const LocalNameSettings& settings);

// The signed decimal form of the CRC-32 of `text`, as it stands in a name.
std::string local_name_crc(const std::string& text);

// What stands between a name and its query without AdjustHTML: the '?' of
// the address as '_', as copies have always been named. So "a.php?b" and a
// file named "a.php_b" share a copy; every other pair of addresses has a
// name of its own.
inline constexpr char kLocalQueryMark = '_';

// The query part of a name without AdjustHTML: '/' and the characters a
// file name cannot hold written as their escapes, so that the query stays
// one level and keeps its bytes.
std::string local_name_query(const std::string& normalised_query);

// The local-name text of an address, relative to the site's directory and
// beginning with the path's first character: the whole rule above.
// `file_name` (a reply's bare file name) replaces the path's last segment.
std::string local_name_text(std::string_view path, const LocalNameParams& params,
                            const std::optional<std::string>& file_name, const LocalNameSettings& settings);

// The same, normalising `query` and `post` first.
std::string local_name_of(std::string_view path, const std::optional<std::string>& query,
                          const std::optional<std::string>& post, const std::optional<std::string>& file_name,
                          const LocalNameSettings& settings);

// A level that takes no more than kLocalLevelMax bytes on the file system
// (measured by local_level_disk_size: escapes decoded, bytes that are not
// UTF-8 as their three-byte escapes): a longer one becomes its first bytes
// (cut before a percent escape or a UTF-8 sequence), '-', the level's CRC-32
// in eight hexadecimal digits and its extension (when short), so that the
// same level always gets the same short name.
std::string local_name_short_level(std::string_view level);

// Every level of `text` shortened by local_name_short_level.
std::string local_name_short_levels(std::string_view text);

// The file name `segment` with the first extension of `content_type` added;
// nullopt when the type has no extension or the segment's own extension is
// one of the type's ("page.php" as text/html gives "page.php.html",
// "page.htm" gives nullopt).
std::optional<std::string> local_name_with_type_extension(std::string_view segment, std::string_view content_type);

// The last segment of the path of `address` with the first extension of
// `content_type` (local_name_with_type_extension), when that name is free
// in this run: no other address took it for its type or holds it as its
// own or as a reply's file name. The name is then taken for `address` for
// the rest of the run. nullopt: the copy keeps the address's own name.
// Every writer of such a name (the store, the links, the redirect pages)
// asks here, so that they agree.
std::optional<std::string> local_name_typed(const Address& address, std::string_view content_type,
                                            const LocalNameSettings& settings);

// A file name that came from a server or a record as one safe level: '/',
// '\', the control characters (C0 and DEL) become '_', and a name of dots
// only becomes underscores.
std::string local_name_clean_file(std::string name);

// A file name a server proposed (Content-Disposition, Content-Location) or
// a queued job carries, as one safe level: its last path segment, cleaned by
// local_name_clean_file, without the spaces around it; nullopt when nothing
// usable remains (empty, "." or "..").
std::optional<std::string> local_name_reply_file(std::string_view proposed);

// The link to a stored copy, from the text that names it: a relative link
// ("../dir/name.html#part") or the part of an absolute one below FileRoot,
// whose levels are local-name text. Each level is named as the store names
// it (local_level_name: escapes decoded, named by its bytes, unsafe
// characters as escapes), and written with every byte a browser or the page
// around the link would read otherwise escaped ('%', '#', '?', quotes,
// '&', '<', '>', brackets, blanks, control and 8-bit bytes), so that the
// link, once a browser decodes it, names exactly the stored file, whatever
// the charset of the page it is written into. "." and ".." levels stay;
// the fragment after the first '#' is kept as it is. Every writer of a link
// to a copy (pages, redirect pages, FTP listings) uses this one rule.
std::string local_name_link(std::string_view text);

// Whether `to` is the directory of `from` asked for without its closing
// slash ("/doc/sub" and "/doc/sub/", or that directory's default page named
// by `default_page` with any extension): the same site, neither with a
// query. The copy of such an address lies inside the directory, never in
// its place.
bool local_name_into_directory(const Address& from, const Address& to, std::string_view default_page);

// Where the copy of a local-name text lies: the directory (FileRoot, the
// site's directory and the levels; no closing '/') and the file name.
struct LocalPlace {
    std::string dir;
    std::string file;
    int created = 1;  // 0 when a directory level could not be made
};

// The place of `text` in the site scheme://host:port. With `create` the
// site's directory and (unless flat) the levels are made.
LocalPlace local_name_place(std::string_view scheme, std::string_view host, int port, const std::string& text,
                            const char* charset, const LocalNameSettings& settings, bool create);
// The same, in the site of `address`.
LocalPlace local_name_place(const Address& address, const std::string& text, const char* charset,
                            const LocalNameSettings& settings, bool create);

// The file-system name of the file `name` in `dir` (as the store builds it).
std::string local_name_real(const std::string& dir, const std::string& name, const char* charset);

// --- Existing copies -----------------------------------------------------

// The address a copy is looked up by.
struct LocalCopyAddress {
    std::string_view scheme;  // upper case
    std::string_view host;
    int port = 0;
    std::string_view path;  // a directory address ends in '/'
    std::optional<std::string> query;
    std::optional<std::string> post_data;
    std::optional<std::string> file_name;  // a reply's file name the job carries
};

// The local-name text of the copy of `a` as it is stored (local_name_of,
// with the settings for its scheme and path, then local_name_settled).
std::string local_copy_name(const LocalCopyAddress& a, const LocalNameSettings& settings);

// Size in bytes of the existing copy of `a`; 0 when there is none.
int64_t local_copy_size(const LocalCopyAddress& a, const LocalNameSettings& settings, const char* charset);

// Creation time of the existing copy (its modification time where the file
// system keeps none) as an HTTP date; "" when there is none.
std::string local_copy_time(const LocalCopyAddress& a, const LocalNameSettings& settings, const char* charset);

// --- Pages and directories of one name -------------------------------------

// The name of one level (local-name text) as its own: the level itself,
// except that one whose bytes read "~<N>.<rest>" (N decimal without leading
// zeros) becomes "~<N+1>.<rest>". Its result never reads "~1.".
std::string local_name_own_level(std::string_view level);

// The name a level takes when its own name (local_name_own_level's) stands
// for the other kind of entry: "~1." in front of it.
std::string local_name_aside_level(std::string_view own);

// `text` (a local-name text of the site scheme://host:port, as
// local_name_text gives it) as its copy is stored and linked: each level
// its own name, or the name aside where the other kind holds the own name
// (the rule at the top of this file). Each name met is taken for its kind
// for the rest of the run: the directory levels as directories, the last
// level as a file. Every writer of a copy or of a link to one, and every
// look-up of a copy, names it through this; its result is never given to it
// again.
std::string local_name_settled(std::string_view scheme, std::string_view host, int port, const std::string& text,
                               const LocalNameSettings& settings);
// The same, in the site of `address`. Where `text` is the address's own
// name and another address of this run took that name first for its type
// (local_name_typed), the last level takes the name aside ("~1."), so that
// links to either address keep opening its copy.
std::string local_name_settled(const Address& address, const std::string& text, const LocalNameSettings& settings);

// --- Names taken in this run ---------------------------------------------

// Claims the stored name `place` (a place's dir + "/" + file) for the address
// `owner`: true when the name is free or already the owner's. With `force`
// (an address's own name) the claim always succeeds and takes the name over;
// a reply's file name uses it only when no other address holds it.
bool local_name_claim(const std::string& place, std::string_view owner, bool force);

// The owner every claim of a name is made for: the site of `address` and
// its own local name (no reply's or type's name in it).
std::string local_name_owner(const Address& address, const LocalNameSettings& settings);

// The place of `text` in the site of `address` (a local-name text, as
// local_name_text gives it, its file name read in `charset`) as a claim
// names it.
std::string local_name_claim_place(const Address& address, const std::string& text, const char* charset,
                                   const LocalNameSettings& settings);

// Forgets every claimed name and every name taken by local_name_settled
// (the end of a run).
void local_names_forget();
