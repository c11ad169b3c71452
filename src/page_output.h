#pragma once

// The site's configuration, its template, and the confirmation page.

#include "form_decode.h"
#include "text_stream.h"

// The site files of one request: the open streams of guestbook.cfg and of
// the template, or null. The request owns it; nothing of it outlives the
// request. The streams themselves are this module's, so one request at a
// time may have files open.
struct site_files {
    text_input* config_file = nullptr;
    text_input* template_file = nullptr;
};

// Opens guestbook.cfg in the current directory and sets files.config_file.
bool open_config_file(site_files& files);

// Reads the first word of files.config_file as a path prefix, opens the
// prefix followed by "confirm.html" for reading and sets files.template_file.
bool open_template_file(site_files& files);

// Closes files.config_file, if it is open, and sets it to null.
void close_config_file(site_files& files);

// Writes the whole response: header block, template, confirmation form.
void write_confirmation_page(text_output& out, const form_entry* entries, text_input& template_in);
