#include "html/forms.h"

#include <atomic>
#include <cstring>

#include "config/config.h"
#include "config/config_parser.h"
#include "runtime/ascii.h"
#include "runtime/codecs.h"
#include "runtime/locks.h"
#include "runtime/strings.h"

namespace {


constexpr size_t npos = std::string_view::npos;
constexpr const char* kAmp = "&amp;";

std::atomic<int> g_unnamed_forms{0};

std::optional<std::string> attribute(const std::string& tag, const char* name)
{
    return tag_get_attribute_value(tag.c_str(), name, 0);
}

// A value of the page's text as a request sends it: its character
// references read in the page's charset, then escaped.
std::string encoded(std::string value, std::string_view charset)
{
    encode_for_url(value, charset);
    return value;
}

void add_pair(std::string& query, const std::string& name, const std::string& value)
{
    if (!query.empty()) query += kAmp;
    query += name;
    query += '=';
    query += value;
}

std::string joined(const std::string& a, const std::string& b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + kAmp + b;
}

struct FormOption {
    std::string value;
    int selected = 0;
};

struct FormSelect {
    std::string name;
    int closed = 0;
    std::vector<FormOption> options;
};

// The address of a GET form with fields: the address cut at its first '?',
// then "?" and the queries.
std::string get_address(const std::string& address, const std::string& a, const std::string& b)
{
    std::string out = address.substr(0, address.find('?'));
    out += '?';
    out += joined(a, b);
    return out;
}

// The value that a text or radio field contributes: the configured one, else
// its own, encoded.
std::string field_value(const std::string& name, const std::optional<std::string>& own, int kind,
                        std::string_view charset)
{
    LockGuard guard(lock_form_values, unlock_form_values);
    const char* configured = form_data_lookup(name.c_str(), kind);
    if (configured) return encoded(configured, charset);
    return own ? encoded(*own, charset) : std::string();
}

// Collects the fields and selection lists of the form text.
void collect_fields(std::string_view text, int kind, std::string_view charset, std::string& query_a,
                    std::vector<FormSelect>& selects)
{
    TagEndMemo memo;
    // The lists not closed yet, the most recent last: a closing tag closes
    // the most recent open list and an option joins it, so they form a
    // stack (and a page of many closed lists costs no search per option).
    std::vector<size_t> open;
    size_t lt = text.find('<');
    while (lt != npos) {
        bool closed = false;
        size_t end = html_tag_end(text, lt + 1, &closed, &memo);
        std::string tag(text.substr(lt + 1, end - lt - 1));
        size_t next = closed ? text.find('<', end + 1) : (end < text.size() ? end : npos);
        std::string after;
        if (closed) after = std::string(text.substr(end + 1, (next == npos ? text.size() : next) - end - 1));

        if (has_prefix_ci(tag, "input")) {
            std::string type = attribute(tag, "type").value_or("text");
            std::optional<std::string> name = attribute(tag, "name");
            std::optional<std::string> value = attribute(tag, "value");
            bool checked = ascii_find_ci(tag, "checked", 0) != npos;
            if (name) {
                if (ascii_equal_ci(type, "hidden") || ascii_equal_ci(type, "submit"))
                    add_pair(query_a, *name, value ? encoded(*value, charset) : std::string());
                else if (ascii_equal_ci(type, "checkbox") && checked)
                    add_pair(query_a, *name, value ? encoded(*value, charset) : std::string("on"));
                else if ((ascii_equal_ci(type, "radio") && checked) || ascii_equal_ci(type, "text") ||
                         ascii_equal_ci(type, "password"))
                    add_pair(query_a, *name, field_value(*name, value, kind, charset));
            }
        } else if (has_prefix_ci(tag, "select")) {
            std::optional<std::string> name = attribute(tag, "name");
            if (name && !name->empty()) {
                open.push_back(selects.size());
                selects.push_back(FormSelect{*name, 0, {}});
            }
        } else if (has_prefix_ci(tag, "/select")) {
            if (!open.empty()) {
                selects[open.back()].closed = 1;
                open.pop_back();
            }
        } else if (has_prefix_ci(tag, "option")) {
            if (!open.empty()) {
                FormSelect& select = selects[open.back()];
                FormOption option;
                std::optional<std::string> value = attribute(tag, "value");
                if (value) {
                    option.value = *value;
                } else {
                    // The option's text, as a browser takes it for its value.
                    option.value = after;
                    string_trim(option.value);
                }
                option.selected = attribute(tag, "selected") ? 1 : 0;
                select.options.push_back(std::move(option));
            }
        }
        lt = next;
    }
}

std::string select_query(const std::vector<FormSelect>& selects, std::string_view charset)
{
    std::string query_b;
    for (const FormSelect& s : selects) {
        bool any = false;
        for (const FormOption& o : s.options) {
            if (o.selected || o.value.empty()) {
                add_pair(query_b, s.name, encoded(o.value, charset));
                any = true;
            }
        }
        if (!any && !s.options.empty()) {
            std::string first = encoded(s.options.front().value, charset);
            if (!first.empty()) add_pair(query_b, s.name, first);
        }
    }
    return query_b;
}

size_t memo_find(std::string_view page, std::string_view needle, size_t from, size_t& memo_from, size_t& memo_at,
                 bool& searched)
{
    if (searched && memo_from <= from && (memo_at == npos || memo_at >= from)) return memo_at;
    searched = true;
    memo_from = from;
    memo_at = find_markup_ci(page, needle, from);
    return memo_at;
}

// Where the text of an "action" attribute ends in `tag` when "action" stands
// at `at`: after a quoted value's closing quote, after the "=" of a bare
// value; npos when no "=" follows.
size_t action_text_end(const std::string& tag, size_t at)
{
    size_t k = at + 6;
    while (k < tag.size() && ascii_is_blank(tag[k])) ++k;
    if (k >= tag.size() || tag[k] != '=') return npos;
    size_t after_equals = k + 1;
    k = after_equals;
    while (k < tag.size() && ascii_is_blank(tag[k])) ++k;
    if (k < tag.size() && (tag[k] == '"' || tag[k] == '\'')) {
        size_t close = tag.find(tag[k], k + 1);
        return close == std::string::npos ? tag.size() : close + 1;
    }
    return after_equals;
}

}  // namespace

std::string js_identifier_part(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) c = '_';
    }
    return out;
}

std::string js_string_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<':
            out += '<';
            if (i + 1 < text.size() && text[i + 1] == '/') {
                out += "\\/";
                ++i;
            }
            break;
        default:
            // U+2028 and U+2029 end a line in older JavaScript.
            if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
                static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string html_attribute_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string formjs_array_begin(std::string_view form_name)
{
    return string_concat("<script>var l_all_arrs_data_", js_identifier_part(form_name), " = new Array();\n");
}

std::optional<std::string> formjs_array_entry(const char* link, std::string_view form_name, int count,
                                              const std::vector<std::string>& values)
{
    if (count < 1 || !link || static_cast<size_t>(count) > values.size()) return std::nullopt;
    std::string key;
    for (int i = 0; i < count; ++i) {
        if (i > 0) key += ' ';
        key += values[static_cast<size_t>(i)];
    }
    return string_concat("l_all_arrs_data_", js_identifier_part(form_name), "['", js_string_escape(key), "'] = '",
                         js_string_escape(link), "';\n");
}

std::string formjs_array_end()
{
    return "</script>";
}

std::optional<std::string> formjs_submit_function(const char* form_name, const char* array_name, int count,
                                                  const std::vector<std::string>& names)
{
    if (!form_name || count < 1 || static_cast<size_t>(count) > names.size()) return std::nullopt;
    const std::string ident = js_identifier_part(form_name);
    const std::string form = js_string_escape(form_name);
    std::string out = string_concat("<script>  function updateHarvelSubmitAction", ident, "() {", "\n");
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) out += "\n";
        out += string_concat("l_sel", n, " = document.forms['", form, "']['",
                             js_string_escape(names[static_cast<size_t>(i)]), "']; \n l_val", n, " = l_sel", n,
                             ".options[l_sel", n, ".selectedIndex].value;\n", "    if (!l_val", n, ") {\n",
                             "      l_val", n, " = l_sel", n, ".options[l_sel", n, ".selectedIndex].innerText;\n",
                             "    }\n");
    }
    out += "\n";
    out += string_concat("l_href = l_all_arrs_data_", js_identifier_part(array_name ? array_name : form_name), "[",
                         "l_val", "0");
    for (int i = 1; i < count; ++i) out += string_concat(" + ' ' + l_val", std::to_string(i));
    out += "];\n";
    out += "\n";
    out += string_concat("if (l_href) document.forms['", form, "'].action = l_href;\n", "\n");
    out += "}\n</script>";
    out += "\n";
    return out;
}

int form_unnamed_next()
{
    return g_unnamed_forms.fetch_add(1);
}

namespace {

// What the handling of one form works on.
struct FormWork {
    const Config* cfg = nullptr;
    bool adjust = false;
    bool variants_on = false;
    std::optional<std::string> action;
    std::string form_name;
    std::optional<std::string> name;
    bool post = false;
    std::string query_a;               // the fields' pairs
    std::vector<FormSelect> selects;
    std::string query_b;               // the first option of every list
    bool has_query = false;
    std::string page_url;
    std::string charset;               // the page's: its references are read in it
    std::string opening;               // the opening tag without '<' and '>'
    std::string address;
    std::string found;                 // the address as it stands in the opening tag
};

// Where the action's value begins in `opening` (the first attribute value
// holding `text` when the action has none).
size_t action_position(const std::string& opening, const std::string& text)
{
    std::optional<size_t> at = tag_attribute_value_position(opening, "action");
    return at ? *at : tag_link_position(opening, text);
}

// The form's text: up to its "</form", or to the next form tag when that
// comes first or the form is never closed.
std::string_view form_text(std::string_view page, size_t lt, size_t tag_end, bool closed, FormSearchMemo& memo)
{
    const size_t after_tag = closed ? tag_end + 1 : tag_end;
    size_t text_end = memo_find(page, "</form", lt + 1, memo.close_from, memo.close_at, memo.close_searched);
    size_t next_form = memo_find(page, "<form", after_tag, memo.open_from, memo.open_at, memo.open_searched);
    if (next_form < text_end) text_end = next_form;
    if (text_end == npos) text_end = page.size();
    return page.substr(lt, text_end - lt);
}

// The form's address and its opening tag: a GET form with fields asks for
// its action with their query; a form without action goes to the page.
void address_and_opening(FormWork& f, const std::string& tag)
{
    f.opening = tag;
    if (f.action) {
        if (!f.post && f.has_query) {
            f.address = get_address(*f.action, f.query_a, f.query_b);
            f.found = f.address;
            if (f.adjust) {
                f.found = html_attribute_escape(f.address);
                const size_t at = action_position(f.opening, *f.action);
                f.opening = string_replace_first(f.opening, *f.action, f.found, static_cast<int64_t>(at), 0).text;
            }
        } else {
            f.address = *f.action;
            f.found = f.address;
        }
        return;
    }
    f.address = (!f.post && f.has_query) ? get_address(f.page_url, f.query_a, f.query_b) : f.page_url;
    f.found = html_attribute_escape(f.address);
    const std::string attr = "action=\"" + f.found + "\"";
    size_t at = ascii_find_ci(tag, "action", 0);
    if (at != npos) {
        size_t end = action_text_end(tag, at);
        if (end != npos) f.opening = tag.substr(0, at) + attr + tag.substr(end);
    } else {
        f.opening = tag + " " + attr;
    }
}

// A form with lists gets a name and an onsubmit handler that picks the
// local copy of the chosen variant.
void add_submit_handler(FormWork& f, const std::optional<std::string>& onsubmit)
{
    bool any_options = false;
    for (const FormSelect& s : f.selects)
        if (!s.options.empty()) any_options = true;
    if (!(f.variants_on && f.adjust && any_options)) return;
    if (!f.name) f.opening += " name=\"" + html_attribute_escape(f.form_name) + "\"";
    const std::string call = "updateHarvelSubmitAction" + js_identifier_part(f.form_name) + "();";
    tag_remove_attribute(f.opening, "onsubmit", 0);
    while (!f.opening.empty() && ascii_is_blank(f.opening.back())) f.opening.pop_back();
    if (onsubmit)
        f.opening += " onsubmit=\"" + call + " " + html_attribute_escape(*onsubmit) + "\"";
    else
        f.opening += " onsubmit=\"" + call + "\"";
}

// The link replaces the address where it stands as the action's value, not
// a short one that also spells "form" or "method", nor the same text in
// another attribute.
void admit_action(FormWork& f, LinkPageContext& ctx)
{
    if (f.address.empty()) return;
    const size_t at = action_position(f.opening, f.found);
    std::string rest = f.opening.substr(at);
    if (f.post && f.has_query) {
        std::optional<std::string> data = joined(f.query_a, f.query_b);
        link_step(f.address, f.found, ctx, &data, 0, rest);
    } else {
        link_step(f.address, f.found, ctx, nullptr, 0, rest);
    }
    f.opening.replace(at, std::string::npos, rest);
}

// Admits one variant (one choice of option per list) and adds its entry to
// the form's script array.
void admit_variant(const FormWork& f, const std::string& base_address, const std::vector<const FormSelect*>& parts,
                   const std::vector<size_t>& current, LinkPageContext& ctx, std::string& out)
{
    std::string query;
    std::vector<std::string> values;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& value = parts[i]->options[current[i]].value;
        if (value.empty()) continue;
        add_pair(query, parts[i]->name, encoded(value, f.charset));
        values.push_back(value);
    }
    if (query.empty() || base_address.empty()) return;
    std::string variant;
    std::optional<std::string> data;
    if (f.post) {
        variant = base_address;
        data = joined(f.query_a, query);
    } else {
        variant = get_address(base_address, f.query_a, query);
    }
    std::string link = variant;
    link_step(variant, variant, ctx, f.post ? &data : nullptr, 0, link);
    if (f.adjust) {
        std::optional<std::string> entry =
            formjs_array_entry(link.c_str(), f.form_name, static_cast<int>(values.size()), values);
        if (entry) out += *entry;
    }
}

// Every combination of the lists' options (up to FormVariantsNumber
// advances) is admitted; with AdjustHTML the script that maps a choice to
// its local copy comes before the form.
void form_variants(const FormWork& f, LinkPageContext& ctx, std::string& out)
{
    if (!f.variants_on || f.selects.empty()) return;
    std::vector<const FormSelect*> parts;
    for (const FormSelect& s : f.selects)
        if (!s.options.empty()) parts.push_back(&s);
    const std::string base_address = f.action ? *f.action : f.page_url;
    if (f.adjust) out += formjs_array_begin(f.form_name);

    std::vector<size_t> current(parts.size(), 0);
    long long advances = 0;
    while (true) {
        admit_variant(f, base_address, parts, current, ctx, out);

        // The last list that can move on does; the lists after it start over.
        size_t i = parts.size();
        while (i > 0 && current[i - 1] + 1 >= parts[i - 1]->options.size()) --i;
        if (i == 0) break;
        if (f.cfg->form_variants_number != 0 && advances >= f.cfg->form_variants_number) break;
        ++current[i - 1];
        for (size_t j = i; j < parts.size(); ++j) current[j] = 0;
        ++advances;
    }

    if (f.adjust) {
        out += formjs_array_end();
        std::vector<std::string> names;
        for (const FormSelect* s : parts) names.push_back(s->name);
        std::optional<std::string> submit = formjs_submit_function(f.form_name.c_str(), f.form_name.c_str(),
                                                                   static_cast<int>(names.size()), names);
        if (submit) out += *submit;
    }
}

}  // namespace

void form_handle(std::string_view page, size_t lt, size_t tag_end, bool closed, LinkPageContext& ctx,
                 std::string& out, FormSearchMemo& memo)
{
    FormWork f;
    f.cfg = config_current();
    f.adjust = f.cfg && f.cfg->adjust_html == 1;
    f.variants_on = f.cfg && f.cfg->form_generate_variants == 0;
    const std::string tag(page.substr(lt + 1, tag_end - lt - 1));
    const std::string_view text = form_text(page, lt, tag_end, closed, memo);

    f.action = attribute(tag, "action");
    if (f.action && (has_prefix_ci(*f.action, "javascript:") || has_prefix_ci(*f.action, "mailto:") ||
                     has_prefix_ci(*f.action, "#"))) {
        out += '<';
        out += tag;
        if (closed) out += '>';
        return;
    }

    const std::optional<std::string> method = attribute(tag, "method");
    f.name = attribute(tag, "name");
    const std::optional<std::string> onsubmit = attribute(tag, "onsubmit");
    f.form_name = f.name ? *f.name : "formhv_" + std::to_string(form_unnamed_next());
    f.post = method && ascii_equal_ci(*method, "post");

    f.charset = link_charset_of(f.cfg, ctx.charset);
    collect_fields(text, f.post ? 2 : 0, f.charset, f.query_a, f.selects);
    f.query_b = select_query(f.selects, f.charset);
    f.has_query = !f.query_a.empty() || !f.query_b.empty();
    f.page_url = ctx.page_url ? ctx.page_url : "";

    address_and_opening(f, tag);
    add_submit_handler(f, onsubmit);
    admit_action(f, ctx);
    form_variants(f, ctx, out);

    out += '<';
    out += f.opening;
    if (closed) out += '>';
}
