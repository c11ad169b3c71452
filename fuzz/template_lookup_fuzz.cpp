// Fuzz target: guestbook.cfg and the template lookup (open_config_file,
// open_template_file), run in a scratch site directory.
//
// Input: one option byte, then the content of guestbook.cfg.
//   byte 0  what guestbook.cfg is, by its value modulo 4: 0 a regular file
//           holding the rest of the input, 1 absent, 2 a directory, 3 a FIFO
//           that no one writes (the digits "0" to "3" work)
// The site directory holds these candidate templates:
//   confirm.html, site/confirm.html           regular files
//   dirconfirm.html                           a directory
//   fifoconfirm.html                          a FIFO
//   <119 "p">confirm.html, <120 "p">confirm.html   regular files
//
// Whether each open succeeds must follow from the first word of the file
// (model.h) and from what the composed path names; a template that opens must
// be that very file, opened for reading only, at its start, and left as it
// was; a missing one is not created.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "page_output.h"
#include "reading_rules.h"

namespace {

struct site_template {
    std::string path;
    std::string content;
};

const site_template site_templates[] = {
    {"confirm.html", "<html><body>\n"},
    {"site/confirm.html", "<html>\r\n<body>\r\n"},
    {std::string(119, 'p') + "confirm.html", "119\n"},
    {std::string(120, 'p') + "confirm.html", "120\n"},
};

void make_site() {
    enter_scratch_directory();
    FUZZ_CHECK(::mkdir("site", 0755) == 0);
    for (const site_template& file : site_templates) {
        write_whole_file(file.path.c_str(), file.content);
    }
    FUZZ_CHECK(::mkdir("dirconfirm.html", 0755) == 0);
    FUZZ_CHECK(::mkfifo("fifoconfirm.html", 0644) == 0);
    leave_scratch_directory();
}

bool same_file(int fd, const struct stat& named) {
    struct stat opened {};
    return ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    open_standard_descriptors();
    make_site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const int config_kind = data[0] % 4;
    const std::string_view config(reinterpret_cast<const char*>(data) + 1, size - 1);

    const descriptor_snapshot descriptors = take_descriptor_snapshot();
    enter_scratch_directory();
    remove_path("guestbook.cfg");
    if (config_kind == 0) {
        write_whole_file("guestbook.cfg", config);
    } else if (config_kind == 2) {
        FUZZ_CHECK(::mkdir("guestbook.cfg", 0755) == 0);
    } else if (config_kind == 3) {
        FUZZ_CHECK(::mkfifo("guestbook.cfg", 0644) == 0);
    }
    site_files files;

    const bool config_opened = open_config_file(files);
    FUZZ_CHECK(config_opened == (config_kind == 0 || config_kind == 3));
    FUZZ_CHECK((files.config_file != nullptr) == config_opened);
    if (config_opened) {
        FUZZ_CHECK((::fcntl(files.config_file->fd, F_GETFL) & O_ACCMODE) == O_RDONLY);

        // A FIFO without a writer reads as empty: the empty word.
        const std::string word = config_kind == 0 ? model_config_word(config) : std::string();
        std::string path;
        struct stat named {};
        const bool usable_word = model_template_path(word, path);
        const bool path_exists = usable_word && ::stat(path.c_str(), &named) == 0;
        const bool expected = path_exists && !S_ISDIR(named.st_mode);

        const bool template_opened = open_template_file(files);
        FUZZ_CHECK(template_opened == expected);
        FUZZ_CHECK((files.template_file != nullptr) == template_opened);
        if (template_opened) {
            const text_input& opened = *files.template_file;
            FUZZ_CHECK(same_file(opened.fd, named));
            FUZZ_CHECK((::fcntl(opened.fd, F_GETFL) & O_ACCMODE) == O_RDONLY);
            FUZZ_CHECK((::fcntl(opened.fd, F_GETFD) & FD_CLOEXEC) != 0);
            FUZZ_CHECK(opened.pos == 0 && opened.end == 0 && !opened.at_end);
            FUZZ_CHECK(opened.regular_file == S_ISREG(named.st_mode));
            if (S_ISREG(named.st_mode)) {
                FUZZ_CHECK(::lseek(opened.fd, 0, SEEK_CUR) == 0);
            }
        } else if (usable_word && !path_exists) {
            FUZZ_CHECK(::access(path.c_str(), F_OK) != 0);  // nothing was created
        }
    }

    for (const site_template& file : site_templates) {
        struct stat now {};
        FUZZ_CHECK(::stat(file.path.c_str(), &now) == 0);
        FUZZ_CHECK(static_cast<std::size_t>(now.st_size) == file.content.size());
    }

    if (files.template_file != nullptr) {
        FUZZ_CHECK(close_text_input(*files.template_file) == 0);
    }
    if (files.config_file != nullptr) {
        FUZZ_CHECK(close_text_input(*files.config_file) == 0);
    }
    leave_scratch_directory();
    FUZZ_CHECK(descriptors == take_descriptor_snapshot());
    return 0;
}
