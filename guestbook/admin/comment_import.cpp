#include "comment_import.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "client_network.h"
#include "entry_json.h"
#include "utf8.h"

namespace {

constexpr std::string_view wordpress_namespace = "http://wordpress.org/export/";  // then "1.2/" or older
constexpr std::string_view disqus_namespace = "http://disqus.com";
constexpr std::string_view disqus_internals_namespace = "http://disqus.com/disqus-internals";

// ---- HTML to text ----

// A character reference as UTF-8; one that names no character (NUL, a
// surrogate, past U+10FFFF) becomes U+FFFD, as a browser shows it.
void append_referenced(std::string& out, std::uint32_t code) {
    const bool names_a_character = code != 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
    append_utf8(out, names_a_character ? static_cast<char32_t>(code) : char32_t{0xfffd});
}

struct named_reference {
    std::string_view name;
    std::uint32_t code;
};

// The named references that comments use; others are left as written.
constexpr std::array<named_reference, 32> named_references = {{
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xa0},    {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"sbquo", 0x201a},  {"ldquo", 0x201c}, {"rdquo", 0x201d}, {"bdquo", 0x201e},
    {"laquo", 0xab},   {"raquo", 0xbb},    {"copy", 0xa9},    {"reg", 0xae},     {"trade", 0x2122},
    {"euro", 0x20ac},  {"pound", 0xa3},    {"deg", 0xb0},     {"middot", 0xb7},  {"bull", 0x2022},
    {"times", 0xd7},   {"auml", 0xe4},     {"ouml", 0xf6},    {"uuml", 0xfc},    {"Auml", 0xc4},
    {"Ouml", 0xd6},    {"szlig", 0xdf},
}};

// Decodes the reference at text[at] == '&' into `out` and moves past it;
// false, with nothing moved, when there is none there.
bool decode_reference(std::string_view text, std::size_t& at, std::string& out) {
    const std::size_t end = text.find(';', at + 1);
    if (end == std::string_view::npos || end - at > 12) {
        return false;
    }
    const std::string_view body = text.substr(at + 1, end - at - 1);
    if (body.size() > 1 && body[0] == '#') {
        const bool hex = body[1] == 'x' || body[1] == 'X';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        const auto [last, problem] =
            std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        if (digits.empty() || last != digits.data() + digits.size()) {
            return false;
        }
        append_referenced(out, problem == std::errc() ? code : 0xfffd);
    } else {
        const auto* found = std::find_if(named_references.begin(), named_references.end(),
                                         [body](const named_reference& r) { return r.name == body; });
        if (found == named_references.end()) {
            return false;
        }
        append_referenced(out, found->code);
    }
    at = end + 1;
    return true;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end of the tag that begins at text[at] == '<': the index past its
// '>', quoted attribute values skipped; the text's end when it has none.
std::size_t tag_end(std::string_view text, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (quote != 0) {
            if (text[i] == quote) {
                quote = 0;
            }
        } else if (text[i] == '"' || text[i] == '\'') {
            quote = text[i];
        } else if (text[i] == '>') {
            return i + 1;
        }
    }
    return text.size();
}

// Where the element `name` that a tag opened ends: past its closing tag.
std::size_t past_closing_tag(std::string_view text, std::size_t from, std::string_view name) {
    for (std::size_t i = text.find("</", from); i != std::string_view::npos; i = text.find("</", i + 2)) {
        const std::string_view rest = text.substr(i + 2);
        if (rest.size() >= name.size() && std::equal(name.begin(), name.end(), rest.begin(),
                                                     [](char a, char b) { return a == lower(b); })) {
            return tag_end(text, i);
        }
    }
    return text.size();
}

// Lines without the white space at their ends; at most one blank line
// between two others, none at the start or the end.
std::string squeezed(std::string_view text) {
    std::string out;
    bool blank_pending = false;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            blank_pending = !out.empty();
        } else {
            if (!out.empty()) {
                out += blank_pending ? "\n\n" : "\n";
            }
            out += line;
            blank_pending = false;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string decode_character_references(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '&' || !decode_reference(text, at, out)) {
            out += text[at++];
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    std::string text;
    for (std::size_t at = 0; at < html.size();) {
        const char c = html[at];
        if (c == '&') {
            if (!decode_reference(html, at, text)) {
                text += html[at++];
            }
            continue;
        }
        if (c != '<') {
            text += c;
            ++at;
            continue;
        }
        const std::string_view rest = html.substr(at);
        if (rest.starts_with("<!--")) {
            const std::size_t end = html.find("-->", at + 4);
            at = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        const bool closing = rest.size() > 1 && rest[1] == '/';
        const std::size_t name_at = at + (closing ? 2 : 1);
        if (name_at < html.size() && (html[name_at] == '!' || html[name_at] == '?') && !closing) {
            at = tag_end(html, at);  // a declaration or a processing instruction
            continue;
        }
        if (name_at >= html.size() || !is_letter(html[name_at])) {
            text += c;  // "<" that begins no tag: "a < b", "<3"
            ++at;
            continue;
        }
        std::string name;
        for (std::size_t i = name_at;
             i < html.size() && (is_letter(html[i]) || (html[i] >= '0' && html[i] <= '9')); ++i) {
            name += lower(html[i]);
        }
        at = tag_end(html, at);
        if (name == "br") {
            text += '\n';
        } else if (name == "p") {
            text += "\n\n";
        } else if (!closing && (name == "script" || name == "style")) {
            at = past_closing_tag(html, at, name);
        }
    }
    return squeezed(text);
}

bool parse_comment_source(std::string_view name, comment_source& source) {
    if (name == "wordpress") {
        source = comment_source::wordpress;
    } else if (name == "disqus") {
        source = comment_source::disqus;
    } else {
        return false;
    }
    return true;
}

namespace {

// ---- XML ----

// Nothing outside the file is read: a document type's subset, an external
// entity or an XInclude would otherwise name a file of this machine, or
// an address on the network, for the parser to read into the comments.
xmlParserInputPtr no_external_input(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

// The reader's errors come to its own handler; libxml2's other messages
// would reach standard error in its words, not the tool's.
void no_message(void*, xmlErrorPtr) {}

std::string_view view(const xmlChar* text) {
    return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

bool in_namespace(const xmlNode* node, std::string_view uri) {
    return node->ns != nullptr && view(node->ns->href) == uri;
}

bool in_wordpress_namespace(std::string_view uri) {
    return uri.starts_with(wordpress_namespace);
}

// The text of an element: its text and CDATA, without entity references,
// which stay unexpanded, and without child elements, which none of the
// fields read has.
std::string text_of(const xmlNode* element) {
    std::string text;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            text += view(child->content);
        }
    }
    return text;
}

// The first child element of `parent` named `name` in a namespace that
// `belongs` accepts; null when there is none.
template <typename Belongs>
const xmlNode* child_named(const xmlNode* parent, std::string_view name, Belongs belongs) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && view(child->name) == name && belongs(child)) {
            return child;
        }
    }
    return nullptr;
}

std::string attribute_in(const xmlNode* element, std::string_view name, std::string_view uri) {
    for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        if (view(a->name) == name && a->ns != nullptr && view(a->ns->href) == uri) {
            std::string value;
            for (const xmlNode* child = a->children; child != nullptr; child = child->next) {
                if (child->type == XML_TEXT_NODE) {
                    value += view(child->content);
                }
            }
            return value;
        }
    }
    return {};
}

// The line of an element's start tag. libxml2 keeps lines up to 65534 in
// the element; past them (with XML_PARSE_BIG_LINES) only a text node knows
// its line, that of the text's end: the text right after the start tag
// begins on the tag's line.
// An element that begins with an element begins on that one's line.
int line_of(const xmlNode* element) {
    constexpr unsigned short past_kept_lines = 65535;
    const xmlNode* first = element;
    while (first->line == past_kept_lines && first->children != nullptr &&
           first->children->type == XML_ELEMENT_NODE) {
        first = first->children;
    }
    if (first->line != past_kept_lines || first->children == nullptr) {
        return static_cast<int>(xmlGetLineNo(first));
    }
    const std::string_view text = view(first->children->content);
    const long line =
        xmlGetLineNo(first->children) - static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    return static_cast<int>(line > 0 ? line : xmlGetLineNo(element));
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The network of the address the other site kept: empty when it kept none
// or something that is not an address.
std::string network_of_kept_address(std::string_view address) {
    const std::string network = address.empty() ? std::string() : network_of(address);
    return network == unknown_network ? std::string() : network;
}

// The comments of one page (a WordPress item, a Disqus thread).
struct page_comments {
    std::string slug;  // WordPress's wp:post_name
    std::string link;
    std::vector<imported_comment> comments;
    std::vector<comment_problem> problems;
};

// Collects what the parser finds wrong with the file; its first error is
// the file's problem. Warnings say nothing about the comments.
struct parse_errors {
    std::string first;
    static void collect(void* self, xmlErrorPtr error) {
        auto& errors = *static_cast<parse_errors*>(self);
        if (error == nullptr || error->level < XML_ERR_ERROR || !errors.first.empty()) {
            return;
        }
        std::string message = error->message != nullptr ? error->message : "unknown error";
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        std::replace(message.begin(), message.end(), '\n', ' ');
        errors.first = std::to_string(error->line) + ": not well-formed XML: " + message;
    }
};

class xml_stream {
public:
    explicit xml_stream(const std::string& path) {
        xmlSetExternalEntityLoader(no_external_input);
        xmlSetStructuredErrorFunc(nullptr, no_message);
        // No XML_PARSE_NOENT, DTDLOAD, DTDATTR, DTDVALID or XINCLUDE: entities
        // stay references and nothing the file names is loaded.
        reader_ = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_BIG_LINES);
        if (reader_ != nullptr) {
            xmlTextReaderSetStructuredErrorHandler(reader_, parse_errors::collect, &errors_);
        }
    }
    xml_stream(const xml_stream&) = delete;
    xml_stream& operator=(const xml_stream&) = delete;
    ~xml_stream() {
        if (reader_ != nullptr) {
            xmlFreeTextReader(reader_);
        }
    }
    bool opened() const { return reader_ != nullptr; }
    xmlTextReaderPtr reader() const { return reader_; }
    const std::string& error() const { return errors_.first; }

private:
    xmlTextReaderPtr reader_ = nullptr;
    parse_errors errors_;
};

struct walk {
    xml_stream& xml;
    const std::string& path;
    std::string& error;

    // Moves to the next node; past the current one's children when `skip`.
    // False at the end of the file, or on an error, then in `error`.
    bool advance(bool skip, bool& at_end) {
        const int read = skip ? xmlTextReaderNext(xml.reader()) : xmlTextReaderRead(xml.reader());
        at_end = read == 0;
        if (read < 0 || !xml.error().empty()) {
            error =
                path + ":" + (xml.error().empty() ? std::string("0: cannot be read as XML") : xml.error());
            return false;
        }
        return read == 1;
    }
    // The current element with its children, in memory until the stream
    // moves past it.
    const xmlNode* expanded() {
        const xmlNode* node = xmlTextReaderExpand(xml.reader());
        if (node == nullptr || !xml.error().empty()) {
            error =
                path + ":" + (xml.error().empty() ? std::string("0: cannot be read as XML") : xml.error());
        }
        return node;
    }
};

bool parse_wordpress_time(std::string_view text, std::int64_t& seconds) {
    // "2019-03-01 09:00:00", as WordPress writes it, in UTC for _gmt.
    if (text.size() != 19 || text[10] != ' ' || text.starts_with("0000")) {
        return false;
    }
    std::string rfc3339(text);
    rfc3339[10] = 'T';
    return parse_utc_time(rfc3339 + "Z", seconds);
}

// One wp:comment: a comment to import, one to skip, or a problem.
void read_wordpress_comment(const xmlNode* element, page_comments& page) {
    const auto field = [element](std::string_view name) {
        const xmlNode* child = child_named(element, name, [](const xmlNode* n) {
            return n->ns && in_wordpress_namespace(view(n->ns->href));
        });
        return child == nullptr ? std::string() : text_of(child);
    };
    const std::string approved = trimmed(field("comment_approved"));
    const std::string type = trimmed(field("comment_type"));
    // Spam and trash ("spam", "trash", "post-trashed") and the pingbacks
    // and trackbacks that other sites sent are not entries of a visitor.
    if ((approved != "1" && approved != "0") || (!type.empty() && type != "comment")) {
        return;
    }
    const int line = line_of(element);
    const std::string id = trimmed(field("comment_id"));
    std::int64_t number = 0;
    if (const auto [end, problem] = std::from_chars(id.data(), id.data() + id.size(), number);
        id.empty() || problem != std::errc() || end != id.data() + id.size() || number <= 0) {
        page.problems.push_back({line, "wp:comment_id is not a positive whole number"});
        return;
    }
    imported_comment comment;
    comment.line = line;
    guestbook_entry& e = comment.entry;
    if (!parse_wordpress_time(trimmed(field("comment_date_gmt")), e.created)) {
        page.problems.push_back({line, "wp:comment_date_gmt is not a time such as 2019-03-01 09:00:00"});
        return;
    }
    e.source_id = "wordpress:" + id;
    e.name = decode_character_references(field("comment_author"));
    e.email = field("comment_author_email");
    e.homepage = field("comment_author_url");
    e.message = html_to_text(field("comment_content"));
    e.network = network_of_kept_address(trimmed(field("comment_author_IP")));
    e.state = approved == "1" ? entry_state::published : entry_state::held;
    e.hold_reason = approved == "1" ? "" : "imported as held";
    page.comments.push_back(std::move(comment));
}

bool read_wordpress(walk& w, std::map<std::size_t, page_comments>& pages) {
    bool at_end = false;
    bool skip = false;
    bool wordpress = false;
    int item_depth = -1;
    std::size_t item = 0;
    while (w.advance(skip, at_end)) {
        skip = false;
        xmlTextReaderPtr r = w.xml.reader();
        const int type = xmlTextReaderNodeType(r);
        const int depth = xmlTextReaderDepth(r);
        if (type == XML_READER_TYPE_END_ELEMENT && depth == item_depth) {
            item_depth = -1;
            ++item;
            continue;
        }
        if (type != XML_READER_TYPE_ELEMENT) {
            continue;
        }
        const std::string_view name = view(xmlTextReaderConstLocalName(r));
        const std::string_view uri = view(xmlTextReaderConstNamespaceUri(r));
        if (depth == 0 && (name != "rss" || !uri.empty())) {
            w.error = w.path + ": not a WordPress export: its root element is <" +
                      std::string(view(xmlTextReaderConstName(r))) + ">, not <rss>";
            return false;
        }
        wordpress = wordpress || in_wordpress_namespace(uri);
        if (item_depth < 0) {
            if (depth == 2 && name == "item" && uri.empty() && xmlTextReaderIsEmptyElement(r) == 0) {
                item_depth = depth;
            } else {
                skip = depth >= 2;  // the channel's own elements
            }
            continue;
        }
        if (depth != item_depth + 1) {
            continue;
        }
        skip = true;
        const bool ours = in_wordpress_namespace(uri);
        if ((name == "link" && uri.empty()) || (name == "post_name" && ours) || (name == "comment" && ours)) {
            const xmlNode* element = w.expanded();
            if (element == nullptr) {
                return false;
            }
            page_comments& page = pages[item];
            if (name == "comment") {
                read_wordpress_comment(element, page);
            } else {
                (name == "link" ? page.link : page.slug) = trimmed(text_of(element));
            }
        }
    }
    if (!at_end) {
        return false;
    }
    if (!wordpress) {
        w.error = w.path + ": not a WordPress export: no element of the namespace " +
                  std::string(wordpress_namespace) + "1.2/";
        return false;
    }
    return true;
}

bool is_true(const xmlNode* parent, std::string_view name) {
    const xmlNode* flag = child_named(parent, name, [](const xmlNode*) { return true; });
    return flag != nullptr && trimmed(text_of(flag)) == "true";
}

bool read_disqus(walk& w, std::map<std::string, page_comments>& threads) {
    bool at_end = false;
    bool skip = false;
    while (w.advance(skip, at_end)) {
        xmlTextReaderPtr r = w.xml.reader();
        skip = false;
        if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) {
            continue;
        }
        const int depth = xmlTextReaderDepth(r);
        const std::string_view name = view(xmlTextReaderConstLocalName(r));
        const std::string_view uri = view(xmlTextReaderConstNamespaceUri(r));
        if (depth == 0) {
            if (name != "disqus" || uri != disqus_namespace) {
                w.error = w.path + ": not a Disqus export: its root element is <" +
                          std::string(view(xmlTextReaderConstName(r))) + ">, not <disqus> of " +
                          std::string(disqus_namespace);
                return false;
            }
            continue;
        }
        skip = true;
        if (depth != 1 || (name != "thread" && name != "post") || uri != disqus_namespace) {
            continue;
        }
        const xmlNode* element = w.expanded();
        if (element == nullptr) {
            return false;
        }
        const auto in_disqus = [](const xmlNode* n) { return in_namespace(n, disqus_namespace); };
        const std::string id = trimmed(attribute_in(element, "id", disqus_internals_namespace));
        if (name == "thread") {
            const xmlNode* link = child_named(element, "link", in_disqus);
            threads[id].link = link == nullptr ? "" : trimmed(text_of(link));
            continue;
        }
        if (is_true(element, "isDeleted") || is_true(element, "isSpam")) {
            continue;
        }
        const xmlNode* thread = child_named(element, "thread", in_disqus);
        page_comments& page =
            threads[thread == nullptr ? "" : trimmed(attribute_in(thread, "id", disqus_internals_namespace))];
        const int line = line_of(element);
        if (id.empty()) {
            page.problems.push_back({line, "the post has no dsq:id"});
            continue;
        }
        imported_comment comment;
        comment.line = line;
        guestbook_entry& e = comment.entry;
        const xmlNode* created = child_named(element, "createdAt", in_disqus);
        if (created == nullptr || !parse_utc_time(trimmed(text_of(created)), e.created)) {
            page.problems.push_back({line, "createdAt is not a time such as 2013-01-23T09:51:41Z"});
            continue;
        }
        e.source_id = "disqus:" + id;
        if (const xmlNode* author = child_named(element, "author", in_disqus); author != nullptr) {
            const xmlNode* author_name = child_named(author, "name", in_disqus);
            const xmlNode* email = child_named(author, "email", in_disqus);
            e.name = author_name == nullptr ? "" : text_of(author_name);
            e.email = email == nullptr ? "" : text_of(email);
        }
        const xmlNode* message = child_named(element, "message", in_disqus);
        e.message = message == nullptr ? "" : html_to_text(text_of(message));
        const xmlNode* address = child_named(element, "ipAddress", in_disqus);
        e.network = address == nullptr ? "" : network_of_kept_address(trimmed(text_of(address)));
        page.comments.push_back(std::move(comment));
    }
    return at_end;
}

// A link as the operator may write it: with or without its last "/".
bool same_link(std::string_view a, std::string_view b) {
    const auto bare = [](std::string_view link) {
        return link.ends_with('/') ? link.substr(0, link.size() - 1) : link;
    };
    return !a.empty() && bare(a) == bare(b);
}

std::string name_of(const page_comments& page) {
    if (page.slug.empty()) {
        return page.link.empty() ? "a page without a link" : page.link;
    }
    return page.slug + (page.link.empty() ? "" : " (" + page.link + ")");
}

}  // namespace

bool read_comments(comment_source source, const std::string& path, const std::string& page,
                   std::vector<imported_comment>& comments, std::vector<comment_problem>& problems,
                   std::string& error) {
    // libxml2 says only that it cannot load the file; the system says why.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    static_cast<void>(std::fclose(file));
    xml_stream xml(path);
    if (!xml.opened()) {
        error = path + ": cannot be read as XML";
        return false;
    }
    walk w{xml, path, error};
    std::vector<page_comments> pages;
    if (source == comment_source::wordpress) {
        std::map<std::size_t, page_comments> items;
        if (!read_wordpress(w, items)) {
            return false;
        }
        for (auto& [index, item] : items) {
            pages.push_back(std::move(item));
        }
    } else {
        std::map<std::string, page_comments> threads;
        if (!read_disqus(w, threads)) {
            return false;
        }
        for (auto& [id, thread] : threads) {
            pages.push_back(std::move(thread));
        }
    }
    std::erase_if(pages, [](const page_comments& p) { return p.comments.empty() && p.problems.empty(); });
    std::string names;
    for (const page_comments& p : pages) {
        names += (names.empty() ? "" : ", ") + name_of(p);
    }
    if (page.empty() && pages.size() > 1) {
        error = path + " holds comments of " + std::to_string(pages.size()) + " pages: " + names +
                "; name the guestbook's with --page";
        return false;
    }
    std::erase_if(pages, [&page](const page_comments& p) {
        return !page.empty() && p.slug != page && !same_link(p.link, page);
    });
    if (!page.empty() && pages.empty()) {
        error = path + " holds no comments of the page " + page +
                (names.empty() ? std::string() : "; it holds comments of " + names);
        return false;
    }
    comments.clear();
    problems.clear();
    for (page_comments& p : pages) {
        std::move(p.comments.begin(), p.comments.end(), std::back_inserter(comments));
        std::move(p.problems.begin(), p.problems.end(), std::back_inserter(problems));
    }
    std::stable_sort(comments.begin(), comments.end(),
                     [](const imported_comment& a, const imported_comment& b) {
                         return a.entry.created < b.entry.created;
                     });
    std::sort(problems.begin(), problems.end(),
              [](const comment_problem& a, const comment_problem& b) { return a.line < b.line; });
    return true;
}
