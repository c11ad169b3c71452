#pragma once

// The site's configuration, its template, and the confirmation page.

#include "form_decode.h"
#include "text_stream.h"

// The open streams of guestbook.cfg and of the template, or null.
extern text_input* config_file;
extern text_input* template_file;

// Opens guestbook.cfg in the current directory and sets config_file.
bool open_config_file();

// Reads the first word of config_file as a path prefix, opens the prefix
// followed by "confirm.html" for reading and sets template_file.
bool open_template_file();

// Closes config_file, if it is open, and sets it to null.
void close_config_file();

// Writes the whole response: header block, template, confirmation form.
void write_confirmation_page(text_output& out, const form_entry* entries, text_input& template_in);
