// Where a page's text ends and its markup begins, as browsers' tokenizers
// read a page: a '<' opens markup only when a letter, '/', '!' or '?'
// follows it; comments, declarations and processing instructions run to
// their own ends; and the elements whose content is text (script, style,
// textarea, title and the like) hold no markup up to their end tag. The
// scanner copies everything these rules call text as it stands.
#pragma once

#include <cstddef>
#include <string_view>

// What the bytes at `at` open.
enum class Markup {
    Text,     // no markup: not a '<', or a '<' that is text ("a < b", "a <= b", "<<", a '<' ending the page)
    Tag,      // "<" and an ASCII letter
    EndTag,   // "</" and an ASCII letter
    Comment,  // "<!--"
    Other,    // any other "<!", "<?" or "</": a declaration, an instruction, a bogus comment
};
Markup markup_at(std::string_view page, std::size_t at);

// The first '<' at or after `from` that opens markup; npos when none.
std::size_t next_markup(std::string_view page, std::size_t from);

// The end of the comment whose "<!--" stands at `lt`: just after its "-->"
// or "--!>" ("<!-->" and "<!--->" are whole comments); npos when the page
// ends inside it.
std::size_t comment_end(std::string_view page, std::size_t lt);

// The end of the markup at `lt` that is neither a tag nor a comment ("<!"
// declarations, "<?" instructions, "</" not followed by a letter): just
// after the first '>' after its opening two bytes; the page's size when
// none.
std::size_t declaration_end(std::string_view page, std::size_t lt);

// What the content of an element is, by its (start tag) name.
enum class ElementContent {
    Markup,  // tags and text
    Text,    // text up to its end tag (style, textarea, title, xmp, iframe, noembed)
    Script,  // a script's text, up to its end tag as scripts find it
    Rest,    // plaintext: text to the end of the page
};
ElementContent element_content(std::string_view name);

// The name of the tag whose text (after its '<', without its '>') is `tag`.
std::string_view tag_name(std::string_view tag);

// Where the text of an element named `name` with content `content` that
// begins at `from` ends: at the '<' of its end tag, or at the page's end.
std::size_t element_text_end(std::string_view page, std::size_t from, std::string_view name, ElementContent content);
