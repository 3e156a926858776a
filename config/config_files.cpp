#include "config/config_files.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/config_parser.h"
#include "config/key_table.h"
#include "platform/files.h"
#include "runtime/ascii.h"
#include "runtime/console.h"
#include "runtime/file_store.h"

namespace {

bool is_comment(const std::string& line)
{
    const size_t i = ascii_skip_blanks(line);
    return i < line.size() && line[i] == '#';
}

bool is_blank_line(const std::string& line) { return ascii_skip_blanks(line) == line.size(); }

// Drops a leading UTF-8 byte order mark; true when the line is a comment.
bool skip_byte_order_mark(std::string& line)
{
    if (line.size() < 3 || static_cast<unsigned char>(line[0]) != 0xEF ||
        static_cast<unsigned char>(line[1]) != 0xBB || static_cast<unsigned char>(line[2]) != 0xBF)
        return false;
    if (line.size() > 3 && line[3] == '#') return true;
    line.erase(0, 3);
    return is_comment(line);
}

// Applies one line (with or without its line end); `file` names the file in
// the unknown-line heading. 1 when the line was recognised or blank, 0 when unknown.
int config_parse_line(const char* dir, const char* file, std::string line, Config** cfg, ConfigParseContext& ctx,
                      int& unknown_in_file)
{
    if (is_comment(line) || skip_byte_order_mark(line)) return 1;
    if (key_table_apply(dir, cfg, ctx, line)) return 1;
    if (is_blank_line(line)) return 1;
    if (unknown_in_file == 0) print_msg("V konfiguracnim souboru %s jsou nezname parametry:\n", file);
    ++unknown_in_file;
    if (line.find('\n') != std::string::npos) print_msg("%s", line.c_str());
    else print_msg("%s\n", line.c_str());
    return 0;
}

// Whether `resolved` may be read as the next nested file: it is not one of
// the files being read, and the nesting is not too deep (messages name `path`).
bool may_include(const ConfigParseContext& ctx, const std::string& resolved, const char* path)
{
    for (const std::string& open_file : ctx.file_chain) {
        if (open_file == resolved) {
            print_error("Soubor %s vklada sam sebe, parametr IncludeConfigPart bude ignorovan.\n", path);
            return false;
        }
    }
    if (static_cast<int>(ctx.file_chain.size()) >= kConfigMaxIncludeDepth) {
        print_error("Soubor %s je vnoren prilis hluboko, parametr IncludeConfigPart bude ignorovan.\n", path);
        return false;
    }
    return true;
}

} // namespace

std::string config_join_path(const std::string& dir, const std::string& name)
{
    if (!name.empty() && name[0] == '/') return name;
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string config_absolute_dir(const char* dir)
{
    std::string d = dir ? dir : "";
    if (d.empty() || d[0] != '/') {
        std::string cwd = current_directory();
        if (!cwd.empty()) d = config_join_path(cwd, d);
    }
    if (d.empty() || d.back() != '/') d += '/';
    return d;
}

int config_parse_file(const char* dir, const char* path, Config** cfg, ConfigParseContext& ctx)
{
    if (!path || !cfg || !*cfg) return -1;
    std::string full = config_join_path(dir ? dir : "", path);
    char resolved_buf[PATH_MAX];
    std::string resolved = realpath(full.c_str(), resolved_buf) ? std::string(resolved_buf) : full;
    if (!may_include(ctx, resolved, path)) return -1;
    FileHandle f = open_for_read(full.c_str());
    if (!f) return -1;
    // A line may end the process through config_exit, whose handler need not
    // return (tests and the fuzz target throw): the file is closed either way.
    struct CloseAtExit {
        FileHandle file;
        ~CloseAtExit() { file_close(file); }
    } closing{f};
    ctx.file_chain.push_back(resolved);
    int unknown_in_file = 0;
    std::string line;
    char buf[4096];
    int64_t n;
    // Lines are read whole, however long; a last line without a line end counts too.
    while ((n = file_read(f, buf, sizeof buf)) > 0) {
        for (int64_t i = 0; i < n; ++i) {
            line += buf[i];
            if (buf[i] == '\n') {
                config_parse_line(dir, path, line, cfg, ctx, unknown_in_file);
                line.clear();
            }
        }
    }
    if (!line.empty()) config_parse_line(dir, path, line, cfg, ctx, unknown_in_file);
    ctx.file_chain.pop_back();
    ctx.unknown_total += unknown_in_file;
    return 1;
}
