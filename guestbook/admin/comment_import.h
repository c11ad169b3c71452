#pragma once

// The comments of one page of another site, read from that site's export:
// a WordPress export (WXR) or a Disqus export, both XML. The file is read
// as it streams by, one comment at a time, and nothing outside it is ever
// opened: neither a document type nor an entity it names, nor the network.

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

enum class comment_source { wordpress, disqus };

// "wordpress" or "disqus"; false for any other name.
bool parse_comment_source(std::string_view name, comment_source& source);

// A comment as an entry: id 0, its source id ("wordpress:ID", "disqus:ID"),
// its time in UTC, and its message as text. `line` is that of the
// comment's start element in the file.
struct imported_comment {
    int line = 0;
    guestbook_entry entry;
};

// A comment of the chosen page that cannot become an entry, and why.
struct comment_problem {
    int line = 0;
    std::string reason;
};

// Reads the comments to import from `path`: with WordPress the approved
// (published) and held ones, with Disqus those neither deleted nor marked
// as spam. `page` picks the page: a WordPress item by its slug
// (wp:post_name) or link, a Disqus thread by its link; empty, the file must
// hold comments of one page only. The comments come in the order of their
// times, the earliest first. False, with the reason in `error`, when the
// file cannot be read, is not well-formed XML, is not an export of that
// kind, or the page is not clear.
bool read_comments(comment_source source, const std::string& path, const std::string& page,
                   std::vector<imported_comment>& comments, std::vector<comment_problem>& problems,
                   std::string& error);

// A message's HTML as text: <br> ends a line, a paragraph (<p>, </p>) is
// set off by a blank line, character references and the usual named ones
// are decoded, every other tag is dropped (the text of <script> and <style>
// too), white space at the end of each line goes, and runs of blank lines,
// as those at the start and the end, are squeezed.
std::string html_to_text(std::string_view html);

// Only the character references of `text` decoded: for a name or address
// that the other site stored with them.
std::string decode_character_references(std::string_view text);
