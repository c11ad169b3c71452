#pragma once

// Which entries wait for the operator instead of being shown at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "entry_form.h"

// The links in a message: each "http://", "https://" and "www." in any
// letter case, a "www." right after "//" belonging to the link before it.
std::size_t link_count(std::string_view message);

// Whether a checked entry is held: moderation holds everything, the message
// has more than `max_links` links, or a blocked word (ASCII letters in any
// case) stands anywhere in the name, e-mail, homepage, town or message.
bool is_held(const entry_form& entry, bool hold_all, int max_links,
             const std::vector<std::string>& blocked_words);

// The rule that holds the entry, for the operator, empty when none does:
// "moderation holds every entry", "too many links (3 > 2)" or "blocked word
// \"casino\"" (the first blocked word found, as the setting spells it).
std::string hold_reason(const entry_form& entry, bool hold_all, int max_links,
                        const std::vector<std::string>& blocked_words);
