#pragma once

// Visitors' text as HTML and XML carry it.

#include <string>
#include <string_view>

// Appends `text` so that it reads as itself in HTML or XML text and inside a
// quoted attribute: & < > " ' become references, and so do CR and LF, which
// an attribute would otherwise fold. A byte that is not valid UTF-8, and every
// control character but TAB (C0, DEL, C1), becomes U+FFFD, as do U+FFFE and
// U+FFFF, which XML cannot hold; what comes out is always valid UTF-8.
void append_escaped(std::string& out, std::string_view text);

std::string escaped(std::string_view text);
