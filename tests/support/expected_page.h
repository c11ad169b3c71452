#pragma once

// The responses the program must write, built plainly from its rules: whole
// strings, one step at a time. The CGI suite, the unit tests and the fuzz
// targets all compare against these.

#include <array>
#include <string>
#include <string_view>

// What leaves standard output for this text: each LF as CR LF.
std::string model_written(std::string_view text);

// The failures that get the error page.
enum class failure { method_not_post, length_missing, config_unopened, template_unopened };

// The whole error response for a failure, as written.
std::string model_error_page(failure what);

// The five values as the page shows them: escaped, the homepage complete
// with its scheme.
struct shown_values {
    std::string name, email, homepage, town, message;
};

// A value as HTML text that is also safe inside a quoted attribute.
std::string model_html(std::string_view value);

// Whether the homepage is linked as it stands: it begins with http:// or
// https://, the letters in any case.
bool model_is_web_address(std::string_view value);

// The decoded values (name, e-mail, homepage, town, message) as the page shows them.
shown_values model_shown(const std::array<std::string, 5>& values);

// The whole confirmation response for a template, as the program reads it
// (its lines ending in LF), and the values as shown.
std::string model_confirmation_page(std::string_view template_text, const shown_values& shown);
