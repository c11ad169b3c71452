/*
 * Turns one posted form into one response, stopping at the first check that fails. The method,
 * content type and length are judged before the body is read; then the body is split into fields
 * and the fields are checked. An entry that passes gets its network, hold reason and state, and
 * goes to the store once. The store's result then picks a redirect to the list, a request to wait,
 * or an error page. When the store fails, the visitor sees general wording and the cause travels
 * in the response's log line.
 */
#include "next_step.h"

#include <string_view>
#include <vector>

#include "ascii_case.h"
#include "client_network.h"
#include "entry_checks.h"
#include "entry_form.h"
#include "escaping.h"
#include "hold_rules.h"
#include "text_view.h"

namespace {

constexpr std::string_view default_next_step = "/cgi-bin/confirm";

// `content` is HTML and goes in as it stands, so callers escape any posted text in it first;
// `title` is plain text, which headed_page escapes.
web_response page_response(int status, const site_template& page, std::string_view title,
                           std::string_view content) {
    return html_response(status, headed_page(page, title, content));
}

// `why` is plain text and is escaped here. Callers may therefore quote posted data in it, and must
// not escape it themselves or the visitor would see the entities.
web_response plain_refusal(int status, const site_template& page, std::string_view title,
                           std::string_view why) {
    std::string content = "<p>";
    append_escaped(content, why);
    content += "</p>\n";
    return page_response(status, page, title, content);
}

bool is_form_content_type(std::string_view type) {
    // Parameters after a semicolon are cut off, so "application/x-www-form-urlencoded;
    // charset=UTF-8" passes. With no semicolon, find gives npos and substr keeps the whole text.
    const std::string_view media = trimmed(type.substr(0, type.find(';')), spaces_and_tabs);
    constexpr std::string_view form_type = "application/x-www-form-urlencoded";
    // Equal sizes turn the prefix match into a whole match; without that test a longer type that
    // merely begins the same way would pass.
    return media.size() == form_type.size() && starts_with_ignoring_case(media, form_type);
}

// A plain decimal CONTENT_LENGTH; anything above largest_body reads as
// largest_body + 1, so that no length overflows.
bool parse_content_length(std::string_view text, std::size_t& length) {
    // The loop below would accept an empty text as length 0, so it is turned away first.
    if (text.empty()) {
        return false;
    }
    length = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Capping at each digit keeps the product small: with the cap at 65537, the next step is
        // at most 65537 * 10 + 9 = 655379. "70000" goes 7, 70, 700, 7000 and then 65537, which the
        // caller answers with 413.
        length = std::min(length * 10 + static_cast<std::size_t>(c - '0'), largest_body + 1);
    }
    return true;
}

// The quotes are part of the result, so callers write the attribute's name and "=" with no quotes
// of their own.
std::string field_value_attribute(std::string_view value) {
    std::string attribute = "\"";
    attribute += escaped(value);
    attribute += '"';
    return attribute;
}

// The problems, then the values as posted in a form that posts them again.
web_response problems_page(const std::vector<entry_problem>& problems, const entry_form& posted,
                           std::string_view next_step, const site_template& page) {
    std::string content = "<p>The entry was not added:</p>\n<ul class=\"guestbook-problems\">\n";
    for (const entry_problem& problem : problems) {
        content += "<li>";
        append_escaped(content, problem.message);
        content += "</li>\n";
    }
    content += "</ul>\n<p>Change what is listed and send the entry again.</p>\n";
    // The form posts back to the step that refused it, so a corrected entry runs through the same
    // checks from the start.
    content += "<form method=\"post\" action=" + field_value_attribute(next_step) +
               " accept-charset=\"utf-8\" class=\"guestbook-retry\">\n";
    // `name` and `label` go into the markup unescaped, so pass only literals; `value` is posted
    // text and is escaped by field_value_attribute.
    const auto input = [&content](std::string_view name, std::string_view label, std::string_view value) {
        content += "<label for=\"" + std::string(name) + "\">";
        content += label;
        content += "</label>\n<input type=\"text\" id=\"" + std::string(name) + "\" name=\"" +
                   std::string(name) + "\" value=" + field_value_attribute(value) + ">\n";
    };
    input("name", "Your name", posted.name);
    input("email", "E-mail address", posted.email);
    input("homepage", "Homepage", posted.homepage);
    input("town", "Hometown", posted.town);
    content +=
        "<label for=\"message\">Message</label>\n<textarea id=\"message\" name=\"message\" rows=\"6\">";
    // The message stands between tags, not in an attribute, so it is escaped without the
    // surrounding quotes.
    append_escaped(content, posted.message);
    content += "</textarea>\n<button type=\"submit\" name=\"pushbutton\" value=\"Update\">Update</button>\n";
    content += "</form>\n<p><a href=\"/\">Back to the entry form</a></p>\n";
    return page_response(422, page, "Your entry needs changes", content);
}

// The field name in `reading` comes from the request. It is joined in raw here because
// plain_refusal escapes the whole sentence.
web_response form_refusal(const form_reading& reading, const site_template& page) {
    std::string why;
    switch (reading.problem) {
        case form_problem::malformed_escape:
            why = "The form's data holds a \"%\" that is not followed by two hexadecimal digits.";
            break;
        case form_problem::unknown_field:
            why = "The form has a field \"" + reading.field + "\" that the guestbook's form does not have.";
            break;
        case form_problem::repeated_field:
            why = "The form has the field \"" + reading.field + "\" more than once.";
            break;
        // answer_next_step calls this only for a problem other than none; the case keeps the
        // switch complete.
        case form_problem::none:
            break;
    }
    return plain_refusal(400, page, "This is not the guestbook's form", why);
}

web_response unavailable(const guestbook_settings& settings, const site_template& page,
                         std::string log_line) {
    return retry_later(plain_refusal(503, page, "The guestbook is busy",
                                     "Your entry could not be added just now. Please try again later."),
                       settings.retry_after_seconds, std::move(log_line));
}

// Chooses by the state the store reports, not the state that was asked for, so a resubmitted entry
// leads to where the stored one stands. A published entry 17 gives the list's URL plus
// "#entry-17".
std::string list_location(const guestbook_settings& settings, const submission& stored) {
    if (stored.state == entry_state::published) {
        return settings.list_url + "#entry-" + std::to_string(stored.id);
    }
    // A list URL that already has a query gets "&review", any other "?review"; "/list?lang=en"
    // becomes "/list?lang=en&review".
    return settings.list_url + (settings.list_url.find('?') == std::string::npos ? "?" : "&") + "review";
}

// 303 makes the browser fetch the list with GET, so reloading the page it lands on does not post
// the entry again. The small body gives a link to clients that do not follow Location.
web_response see_other(const std::string& location) {
    web_response response =
        html_response(303,
                      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Added</title>"
                      "</head><body><p><a href=" +
                          field_value_attribute(location) + ">Your entry</a></p></body></html>\n");
    response.headers.emplace_back("Location", location);
    return response;
}

web_response store_entry(const entry_form& checked, const next_step_request& request,
                         const guestbook_settings& settings, const site_template& page, store* entries,
                         const store_status& opened) {
    // Only a checked entry gets this far, so visitors whose form has mistakes still get the list
    // of problems while the database is down.
    if (entries == nullptr) {
        return unavailable(settings, page, "cannot open the database: " + opened.detail);
    }
    guestbook_entry candidate;
    candidate.name = checked.name;
    candidate.email = checked.email;
    candidate.homepage = checked.homepage;
    candidate.town = checked.town;
    candidate.message = checked.message;
    candidate.network = client_network(text_of(request.remote_addr), text_of(request.forwarded_for),
                                       settings.trusted_proxies);
    candidate.hold_reason =
        hold_reason(checked, settings.hold_all, settings.max_links, settings.blocked_words);
    // An empty reason is what publishes an entry; any text in it holds the entry.
    candidate.state = candidate.hold_reason.empty() ? entry_state::published : entry_state::held;
    submission_rules rules;
    rules.per_short_window = settings.entries_per_10_minutes;
    rules.per_day = settings.entries_per_day;
    const submission stored = submit_entry(*entries, candidate, rules);
    switch (stored.result) {
        case submission_result::stored:
        // Sending the same entry again is answered like the first time, so a double click ends in
        // the list and not in an error.
        case submission_result::resubmitted:
            return see_other(list_location(settings, stored));
        case submission_result::rate_limited: {
            // At least one second, so that Retry-After is never 0 or negative. The page rounds up
            // to whole minutes: 61 seconds give (61 + 59) / 60 = 2, while the header keeps 61.
            const std::int64_t wait = std::max<std::int64_t>(stored.retry_after, 1);
            web_response response = plain_refusal(
                429, page, "Too many entries",
                "Several entries have come from your network in a short time. Please try again in " +
                    std::to_string((wait + 59) / 60) + " minutes.");
            response.headers.emplace_back("Retry-After", std::to_string(wait));
            return response;
        }
        case submission_result::failed:
            break;
    }
    // An entry the database refuses as invalid would be refused again, so this answer is a 500
    // without Retry-After. Other failures may pass and get the 503 below.
    if (stored.status.failure == store_failure::invalid) {
        web_response response = plain_refusal(500, page, "The entry could not be added",
                                              "The guestbook could not add this entry.");
        response.log_line = "the database refused an entry: " + stored.status.detail;
        return response;
    }
    return unavailable(settings, page, "cannot store an entry: " + stored.status.detail);
}

}  // namespace

web_response answer_next_step(const next_step_request& request, const guestbook_settings& settings,
                              const site_template& page, store* entries, const store_status& opened) {
    // The comparison is exact, so HEAD and GET end here too; a 405 has to name the accepted
    // methods in Allow.
    if (text_of(request.method) != "POST") {
        web_response response = plain_refusal(405, page, "Method not allowed",
                                              "Entries are added only by the guestbook's form (POST).");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }
    if (request.content_type == nullptr || !is_form_content_type(request.content_type)) {
        return plain_refusal(415, page, "Unsupported form data",
                             "The entry must be sent as application/x-www-form-urlencoded.");
    }
    std::size_t length = 0;
    // The null test comes first because parse_content_length takes a string_view, which cannot be
    // built from a null pointer.
    if (request.content_length == nullptr || !parse_content_length(request.content_length, length)) {
        return plain_refusal(411, page, "Length required", "The entry must be sent with its length.");
    }
    // Tested before read_body, so an oversized body is never read into memory. Exactly 65536 bytes
    // still pass.
    if (length > largest_body) {
        return plain_refusal(413, page, "Entry too large", "The entry is larger than 64 KiB.");
    }
    std::string body;
    // An unset read_body counts as a body that did not arrive; calling an empty std::function
    // would throw.
    if (!request.read_body || !request.read_body(length, body)) {
        return plain_refusal(400, page, "Entry incomplete",
                             "Less of the entry arrived than its length says.");
    }
    entry_form posted;
    const form_reading reading = read_entry_form(body, posted);
    if (reading.problem != form_problem::none) {
        return form_refusal(reading, page);
    }
    entry_form checked;
    // `posted` stays as the visitor typed it for the form shown again, while `checked` is what
    // gets stored.
    const std::vector<entry_problem> problems = check_entry(posted, checked);
    if (!problems.empty()) {
        // Only a script name that begins with "/" is used as the form's action; null, empty or
        // other values fall back to default_next_step.
        const std::string_view next_step = request.script_name != nullptr && *request.script_name == '/'
                                               ? request.script_name
                                               : default_next_step;
        return problems_page(problems, posted, next_step, page);
    }
    return store_entry(checked, request, settings, page, entries, opened);
}
