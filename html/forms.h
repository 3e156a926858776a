// Forms and the generated scripts: in pass 2 of the HTML scanner every form
// becomes an address the crawl can fetch (its fields collected the way a
// browser submits the untouched form), and the saved form's action points at
// the local copy. With FormGenerateVariants on, one address is made for each
// combination of the form's selection lists, and a script written in front
// of the form sends the saved form to the copy made for the combination the
// user picked.
//
// Text from the page never breaks the generated script or the tag: form and
// select names are mapped to identifier characters where they are part of a
// JavaScript name, escaped inside JavaScript strings, and written with
// "&quot;" for a double quote inside attribute values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/html_rewrite.h"
#include "html/link_rewrite.h"

// "<script>var l_all_arrs_data_" F " = new Array();\n" (F as identifier part).
std::string formjs_array_begin(std::string_view form_name);

// "l_all_arrs_data_" F "['" the first `count` values joined by blanks "'] =
// '" link "';\n"; nullopt when `count` is below 1 (or above the number of
// values) or `link` is null.
std::optional<std::string> formjs_array_entry(const char* link, std::string_view form_name, int count,
                                              const std::vector<std::string>& values);

// "</script>".
std::string formjs_array_end();

// The function that, on submit, looks up the combination of the first
// `count` selects `names` in the array of `array_name` and points the form
// `form_name` at it. nullopt when `form_name` is null or `count` is below 1
// (or above the number of names).
std::optional<std::string> formjs_submit_function(const char* form_name, const char* array_name, int count,
                                                  const std::vector<std::string>& names);

// `text` with every character outside [A-Za-z0-9_] replaced by '_', for use
// inside a JavaScript identifier.
std::string js_identifier_part(std::string_view text);

// `text` escaped for a single- or double-quoted JavaScript string literal:
// backslash, both quotes, CR, LF, U+2028/U+2029 and the "</" of a closing
// tag ("<\/").
std::string js_string_escape(std::string_view text);

// `text` for a double-quoted attribute value: '"' becomes "&quot;".
std::string html_attribute_escape(std::string_view text);

// Remembers the searches for "</form" and "<form" of one pass, so that a
// page full of forms is handled in linear time.
struct FormSearchMemo {
    std::size_t close_from = 0;
    std::size_t close_at = std::string_view::npos;
    bool close_searched = false;
    std::size_t open_from = 0;
    std::size_t open_at = std::string_view::npos;
    bool open_searched = false;
};

// Handles one form tag in pass 2.
//  - page: the pass's pristine page text;
//  - lt: position of the form tag's '<';
//  - tag_end, closed: the tag's end as html_tag_end gives it;
//  - ctx: the page context of the pass (links are admitted through it);
//  - out: the pass's output, to which the scripts and the form's opening
//    tag are appended.
// The form's text runs from its '<' to the first "</form" or the next
// "<form" tag, whichever comes first (to the end of the page without
// either). The caller continues the scan right after the form tag.
void form_handle(std::string_view page, std::size_t lt, std::size_t tag_end, bool closed, LinkPageContext& ctx,
                 std::string& out, FormSearchMemo& memo);

// The next number of the process-wide counter that names unnamed forms
// ("formhv_" and the number); the first is 0.
int form_unnamed_next();
