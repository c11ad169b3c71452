// Fuzz target: one whole request through the program's main, with the
// environment, the body and the site files drawn from the input.
//
// Input: four option bytes, then up to five parts separated by "\n--\n":
// the body, guestbook.cfg, the template, a method text, a length text.
//   byte 0  REQUEST_METHOD, by its value modulo 8: 0 absent, 1 "POST",
//           2 "post", 3 "PoSt", 4 "GET", 5 empty, 6 and 7 the method part
//   byte 1  CONTENT_LENGTH, modulo 4: 0 absent, 1 the body's size in bytes,
//           2 the length part, 3 "2147483647"
//   byte 2  bit 0: standard input is a regular file (else a pipe);
//           bit 1: 65535 "x" go in front of the template; bit 2: the same
//           in front of the body (to meet the edges of the 64 KiB buffers)
//   byte 3  the site, modulo 4: 0 guestbook.cfg and the templates
//           confirm.html and site/confirm.html all present, 1 guestbook.cfg
//           absent, 2 no templates, 3 the templates are directories
// The digits "0" to "7" work as option bytes. An environment value ends at
// its first NUL.
//
// The response must keep the properties every response has (header line,
// CR LF line ends, exit status matching the page, the page's last lines) and
// must be exactly the page that the tests' model builds for the request; a
// pipe body is drained to its length, a file body never, and without a usable
// length standard input is never touched; the program keeps no block and no
// file open after the request.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "expected_page.h"
#include "form_decode.h"
#include "fuzz_support.h"
#include "reading_rules.h"
#include "standard_input.h"

int quillnote_main();

namespace {

constexpr std::size_t pad_size = 65535;
constexpr std::string_view separator = "\n--\n";
const char* const template_paths[] = {"confirm.html", "site/confirm.html"};

int output_capture = -1;

void set_variable(const char* name, const std::string* value) {
    if (value == nullptr) {
        FUZZ_CHECK(::unsetenv(name) == 0);
    } else {
        FUZZ_CHECK(::setenv(name, value->c_str(), 1) == 0);
    }
}

std::string until_nul(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

void lay_out_site(int site, std::string_view config, const std::string& template_bytes) {
    remove_path("guestbook.cfg");
    for (const char* path : template_paths) {
        remove_path(path);
    }
    if (site != 1) {
        write_whole_file("guestbook.cfg", config);
    }
    if (site == 0 || site == 1) {
        for (const char* path : template_paths) {
            write_whole_file(path, template_bytes);
        }
    } else if (site == 3) {
        for (const char* path : template_paths) {
            FUZZ_CHECK(::mkdir(path, 0755) == 0);
        }
    }
}

// The properties that hold for every response, whatever the request.
void check_response_shape(const std::string& out, int status) {
    FUZZ_CHECK(out.starts_with("Content-type: text/html\r\n"));
    for (std::size_t i = out.find('\n'); i != std::string::npos; i = out.find('\n', i + 1)) {
        FUZZ_CHECK(i > 0 && out[i - 1] == '\r');
    }
    const std::size_t header_end = out.find("\r\n\r\n");
    FUZZ_CHECK(header_end != std::string::npos);
    const bool error_page =
        std::string_view(out).substr(0, header_end + 2).find("\r\nStatus:") != std::string::npos;
    FUZZ_CHECK(status == (error_page ? -1 : 0));
    FUZZ_CHECK(out.ends_with(error_page ? "</html>\r\n" : "</FORM>\r\n</body>\r\n</html>\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    open_standard_descriptors();
    install_heap_watch();
    enter_scratch_directory();
    FUZZ_CHECK(::mkdir("site", 0755) == 0);
    leave_scratch_directory();
    output_capture = ::memfd_create("stdout", MFD_CLOEXEC);
    FUZZ_CHECK(output_capture >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::string_view body_part = take_part(rest, separator);
    const std::string_view config = take_part(rest, separator);
    const std::string_view template_part = take_part(rest, separator);
    const std::string_view method_part = take_part(rest, separator);
    const std::string_view length_part = take_part(rest, separator);

    const int method_kind = data[0] % 8;
    const int length_kind = data[1] % 4;
    const bool regular_file = (data[2] & 1) != 0;
    const std::string pad_template = (data[2] & 2) != 0 ? std::string(pad_size, 'x') : std::string();
    const std::string pad_body = (data[2] & 4) != 0 ? std::string(pad_size, 'x') : std::string();
    const int site = data[3] % 4;

    const std::string body_bytes = pad_body + std::string(body_part);
    const std::string template_bytes = pad_template + std::string(template_part);
    const std::string methods[] = {"", "POST", "post", "PoSt", "GET", "", until_nul(method_part)};
    const std::string* method = method_kind == 0 ? nullptr : &methods[std::min(method_kind, 6)];
    const std::string lengths[] = {std::to_string(body_bytes.size()), until_nul(length_part), "2147483647"};
    const std::string* length = length_kind == 0 ? nullptr : &lengths[length_kind - 1];

    const descriptor_snapshot descriptors = take_descriptor_snapshot();
    enter_scratch_directory();
    lay_out_site(site, config, template_bytes);
    set_variable("REQUEST_METHOD", method);
    set_variable("CONTENT_LENGTH", length);
    {
        replaced_standard_input input(body_bytes, regular_file ? input_kind::file : input_kind::pipe);
        const std::string_view delivered = std::string_view(body_bytes).substr(0, input.delivered());

        const int saved_output = capture_standard_output(output_capture);
        start_heap_watch();
        const int status = quillnote_main();
        const std::vector<void*> held = stop_heap_watch();
        const std::string out = restore_standard_output(saved_output, output_capture);

        check_response_shape(out, status);
        // Each request gives back its body, its entries and its site files.
        FUZZ_CHECK(held.empty());

        std::string template_path;
        struct stat named {};
        const bool template_found = site != 1 &&
                                    model_template_path(model_config_word(config), template_path) &&
                                    ::stat(template_path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode);
        const bool posted = method != nullptr && model_is_post(*method);
        std::string expected;
        if (!posted) {
            expected = model_error_page(failure::method_not_post);
        } else if (length == nullptr) {
            expected = model_error_page(failure::length_missing);
        } else if (site == 1) {
            expected = model_error_page(failure::config_unopened);
        } else if (!template_found) {
            expected = model_error_page(failure::template_unopened);
        }
        const std::int32_t content_length = length == nullptr ? 0 : model_content_length(*length);
        if (!expected.empty()) {
            FUZZ_CHECK(out == expected);
        } else {
            const std::vector<model_entry> entries =
                model_entries(model_stored_body(model_read_text(delivered, regular_file), content_length));
            std::array<std::string, 5> values;
            for (std::size_t i = 0; i < values.size() && i < entries.size(); ++i) {
                values[i] = entries[i].value;
            }
            const std::string template_text = model_read_text(read_whole_file(template_path.c_str()), true);
            FUZZ_CHECK(out == model_confirmation_page(template_text, model_shown(values)));
        }
        // What is left of the body: with no usable length it is never
        // touched, and a file is never drained; a pipe is drained up to the
        // length after the response, exactly so when no body was read.
        const std::string rest = input.rest();
        FUZZ_CHECK(delivered.ends_with(rest));
        if (content_length < 1 || (regular_file && !expected.empty())) {
            FUZZ_CHECK(rest.size() == delivered.size());
        } else if (!regular_file) {
            const std::size_t left =
                delivered.size() - std::min<std::size_t>(content_length, delivered.size());
            FUZZ_CHECK(expected.empty() ? rest.size() <= left : rest.size() == left);
        }
    }
    leave_scratch_directory();
    FUZZ_CHECK(descriptors == take_descriptor_snapshot());
    return 0;
}
