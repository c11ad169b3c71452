/*
 * Builds the expected responses as whole strings to compare with the program's output. Pages are
 * put together with plain LF line ends, and model_written converts them once, as the last step.
 * model_shown escapes the values, and model_confirmation_page inserts them as they are, so it must
 * be given values that have been through model_shown.
 */
#include "expected_page.h"

// A CR already present is not looked at: "a\r\n" becomes "a\r\r\n". Converting a text twice would
// therefore spoil it.
std::string model_written(std::string_view text) {
    std::string out;
    // Leaves room for one added CR in 16 characters. This is only a hint, and the string grows if
    // there are more.
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::string model_error_page(failure what) {
    struct error_text {
        std::string_view status_lines;
        std::string_view message;
    };
    const error_text text = [what]() -> error_text {
        switch (what) {
            case failure::method_not_post:
                return {"Status: 405 Method Not Allowed\nAllow: POST\n",
                        "REQUEST_METHOD environment variable not properly set to POST\n"};
            case failure::length_missing:
                return {"Status: 411 Length Required\n", "CONTENT_LENGTH environment variable not set\n"};
            case failure::config_unopened:
                return {"Status: 500 Internal Server Error\n", "Error opening configuration file\n"};
            case failure::template_unopened:
                // Leaves the switch for the return below it, which also gives the function a
                // result after the last case.
                break;
        }
        return {"Status: 500 Internal Server Error\n", "Error opening confirm.html file"};
    }();
    std::string page = "Content-type: text/html\n";
    page += text.status_lines;
    // The status lines end in LF, so this leading LF makes the empty line that ends the headers.
    page +=
        "\n<html>\n<head>\n<title>Error</title>\n</head>\n<body>\n<h1>Error</h1>\n<hr>\n<p>\n"
        "An error occurred in the quillnote program.\n"
        "The specific error message is shown below:\n<p>\n<pre>";
    page += text.message;
    page += "</pre>\n<p><p>\n<hr>\n</body>\n</html>\n";
    return model_written(page);
}

// Goes through the input once and never looks at its own output, so "&lt;" in a value becomes
// "&amp;lt;" and is shown as typed. Bytes outside the listed characters, UTF-8 included, are
// copied.
std::string model_html(std::string_view value) {
    std::string html;
    for (const char c : value) {
        switch (c) {
            case '&':
                html += "&amp;";
                break;
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            case '"':
                html += "&quot;";
                break;
            case '\'':
                html += "&#39;";
                break;
            // As references, line ends in a value are out of reach of model_written: "a\nb" stays
            // "a&#10;b", while a raw LF would gain a CR.
            case '\r':
                html += "&#13;";
                break;
            case '\n':
                html += "&#10;";
                break;
            default:
                html += c;
        }
    }
    return html;
}

bool model_is_web_address(std::string_view value) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (value.size() < scheme.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = value[i];
            // Folds ASCII capitals only, independent of the locale.
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            same = same && c == scheme[i];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

shown_values model_shown(const std::array<std::string, 5>& values) {
    return {model_html(values[0]), model_html(values[1]),
            (model_is_web_address(values[2]) ? "" : "http://") + model_html(values[2]), model_html(values[3]),
            model_html(values[4])};
}

std::string model_confirmation_page(std::string_view template_text, const shown_values& v) {
    std::string page = "Content-type: text/html\n\n";
    // No line end is added after the template, so the form starts on a line of its own only if the
    // template ends in LF.
    page += template_text;
    page += "<FORM method=POST action=\"/cgi-bin/confirm\">\n";
    page += "<br>Name: " + v.name + "<br>\n";
    // Each value is written once to be seen and again in a hidden field, so that the Update button
    // posts it back. Inside the quotes it depends on the escaping of the double quote.
    page += "<INPUT TYPE=hidden NAME=name VALUE=\"" + v.name + "\">\n";
    page += "<br>E-mail Address: <A href=\"mailto:" + v.email + "\">" + v.email + "</A><br>\n";
    page += "<INPUT TYPE=hidden NAME=email VALUE=\"" + v.email + "\">\n";
    page += "<br>Homepage URL: <A href=\"" + v.homepage + "\">" + v.homepage + "</A><br>\n";
    page += "<INPUT TYPE=hidden NAME=homepage VALUE=\"" + v.homepage + "\">\n";
    page += "<br>Hometown: " + v.town + "<br>\n";
    page += "<INPUT TYPE=hidden NAME=town VALUE=\"" + v.town + "\">\n";
    page += "<br>" + v.message + "\n";
    page += "<INPUT TYPE=hidden NAME=message VALUE=\"" + v.message + "\">\n";
    page += "<hr>\n<input type=\"submit\" name=\"pushbutton\" value=\"Update\">\n</FORM>\n</body>\n</html>\n";
    // Converts the template's line ends together with the page's own.
    return model_written(page);
}
