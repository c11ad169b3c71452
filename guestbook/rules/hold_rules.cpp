/*
 * Decides whether an entry waits and says why. hold_reason tries the moderation setting, then the
 * link count, then the blocked words, and returns at the first that applies; is_held only asks
 * whether that text is empty, so the two cannot disagree.
 */
#include "hold_rules.h"

#include <algorithm>

#include "ascii_case.h"

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

}  // namespace

std::size_t link_count(std::string_view message) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const std::string_view rest = message.substr(i);
        const bool www_after_scheme = i >= 2 && message.substr(i - 2, 2) == "//";
        if (starts_with_ignoring_case(rest, "http://") || starts_with_ignoring_case(rest, "https://") ||
            (starts_with_ignoring_case(rest, "www.") && !www_after_scheme)) {
            ++count;
        }
    }
    return count;
}

bool is_held(const entry_form& entry, bool hold_all, int max_links,
             const std::vector<std::string>& blocked_words) {
    return !hold_reason(entry, hold_all, max_links, blocked_words).empty();
}

std::string hold_reason(const entry_form& entry, bool hold_all, int max_links,
                        const std::vector<std::string>& blocked_words) {
    if (hold_all) {
        return "moderation holds every entry";
    }
    const std::size_t allowed = static_cast<std::size_t>(std::max(max_links, 0));
    if (const std::size_t links = link_count(entry.message); links > allowed) {
        return "too many links (" + std::to_string(links) + " > " + std::to_string(allowed) + ")";
    }
    // The newlines keep a blocked word from matching across two fields: "ann" followed by "bob"
    // must not contain "nb".
    const std::string all_text = lowered(entry.name + '\n' + entry.email + '\n' + entry.homepage + '\n' +
                                         entry.town + '\n' + entry.message);
    const auto blocked =
        std::find_if(blocked_words.begin(), blocked_words.end(), [&all_text](const std::string& word) {
            // find gives 0 for an empty word, so without the first test an empty word would hold
            // every entry.
            return !word.empty() && all_text.find(lowered(word)) != std::string::npos;
        });
    return blocked == blocked_words.end() ? std::string() : "blocked word \"" + *blocked + "\"";
}
