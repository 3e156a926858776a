#include "plugins/file_plugin.h"

#include <optional>
#include <string_view>

#include "config/config.h"
#include "config/start_entries.h"
#include "platform/files.h"
#include "runtime/body_buffer.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/strings.h"
#include "runtime/file_store.h"
#include "runtime/segment_worker.h"

namespace {

// The MIME type of the name's extension: only a "." after the last "/"
// counts, and a name without any "/" has none.
std::string content_type_of(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < slash) return {};
    const char* type = extension_to_mime_type(std::string_view(name).substr(dot));
    return type ? type : "";
}

// A file inside the tree a file:// GetWeb copies is read only when it
// really lies there: a symbolic link (of the file or of a directory on its
// way) that leads out of the tree is not followed, as a copy of a site never
// reads from another server.
bool leaves_its_tree(const std::string& host, const std::string& path, const std::string& real_name)
{
    const Config* cfg = config_current();
    if (!cfg) return false;
    // A start page is read wherever its name leads: the user named it.
    if (cfg->get_webs)
        for (const StartUrl& web : *cfg->get_webs)
            if (web.address.scheme == "FILE" && web.address.host == host && web.address.path == path) return false;
    const std::optional<std::string> tree = file_web_tree(*cfg, host, path, cfg->nbof_dirs_up);
    if (!tree) return false;
    const std::string real_tree = file_real_path(local_file_name(file_local_name(host, *tree), nullptr, 1).c_str());
    const std::string real_file = file_real_path(real_name.c_str());
    if (real_tree.empty() || real_file.empty()) return false;
    const std::string inside = real_tree == "/" ? real_tree : real_tree + "/";
    return real_file.compare(0, inside.size(), inside) != 0;
}

FetchResult answer(int status, int code)
{
    FetchResult r;
    r.status = status;
    r.code = code;
    return r;
}

}  // namespace

std::string file_local_name(const std::string& host, const std::string& path)
{
    std::string name = host.empty() ? path : host + "/" + path;
    // Drive letters: "/C|/x" and "/C:/x" name "C:/x".
    if (name.size() > 1 && name[1] == '|') name[1] = ':';
    if (name.size() > 2 && name[2] == '|') name[2] = ':';
    if (name.size() > 2 && name[2] == ':') name.erase(0, 1);
    return name;
}

FetchResult file_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request)
{
    if (parts.address.path.empty()) return answer(404, FETCH_OK);
    const std::string name = file_local_name(parts.address.host, parts.address.path);

    // Only regular files are read, and the test comes before opening: a
    // directory cannot be read as a file, a device such as /dev/zero never
    // ends, and opening a named pipe waits for a writer that may never come.
    const std::string real_name = local_file_name(name, nullptr, 1);
    FileStatus status;
    if (file_stat(real_name.c_str(), &status) && !status.is_regular) {
        print_error("Chyba pri otevirani souboru %s\n", display_cut(name).c_str());
        return answer(404, FETCH_OK);
    }
    if (leaves_its_tree(parts.address.host, parts.address.path, real_name)) {
        print_error("Symbolicky odkaz vede mimo stahovany adresar: %s\n", display_cut(name).c_str());
        return answer(404, FETCH_OK);
    }

    FileHandle file = open_for_read(name.c_str(), nullptr);
    if (!file) return answer(404, FETCH_OK);

    FetchResult result = answer(200, FETCH_OK);
    result.content_type = content_type_of(name);
    if (request.method == kMethodHead) {
        close_file(file);
        return result;
    }

    // The whole file is read, so a body left from an earlier attempt goes:
    // appending to it would repeat its bytes.
    buffer_free(body);
    char block[FILE_READ_BLOCK];
    for (;;) {
        const std::int64_t n = file_read(file, block, sizeof block);
        if (n == 0) break;
        if (n < 0) {
            // Cut short: not the whole file, so not a success.
            result.code = FETCH_BAD_ANSWER;
            break;
        }
        buffer_append(body, block, n, static_cast<std::int64_t>(sizeof block));
    }
    close_file(file);
    // An empty file still has a (empty) body.
    if (result.code == FETCH_OK) buffer_init_empty(body);
    result.received = *body ? static_cast<std::int64_t>((*body)->length) : 0;
    return result;
}

int file_segment_worker(SegmentJob* job)
{
    SegmentWorkerRules rules;
    rules.get = file_get;
    rules.retry_final_codes = true;
    return segment_worker_loop(job, rules);
}
