/* Writes the benchmark inputs to standard output.
 *
 *   make_input request        a typical entry: five short fields
 *   make_input body SIZE      an entry of exactly SIZE bytes whose message is
 *                             mostly percent-escapes (UTF-8 text, markup, CR LF)
 *   make_input template SIZE  an HTML template of exactly SIZE bytes, LF line ends
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char request[] =
    "name=Ada+Lovelace&email=ada%40example.org&homepage=www.example.org%2F%7Eada"
    "&town=London&message=Greetings+from+the+Analytical+Engine%21+Lovely+site.";

static const char body_fields[] =
    "name=Ada+Lovelace&email=ada%40example.org&homepage=www.example.org%2F%7Eada"
    "&town=London&message=";
/* "Été, «à bientôt» — <b>merci</b> & 'ciao'" and CR LF, as a browser sends it. */
static const char message_unit[] =
    "%C3%89t%C3%A9%2C+%C2%AB%C3%A0+bient%C3%B4t%C2%BB+%E2%80%94+%3Cb%3Emerci%3C%2Fb%3E"
    "+%26+%27ciao%27%0D%0A";

static const char template_head[] =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Sign our guestbook</title>\n<link rel=\"stylesheet\" href=\"/site.css\">\n"
    "</head>\n<body>\n<h1>Please check your entry</h1>\n";
static const char template_line[] =
    "<p class=\"note\">Thank you for signing the guestbook. Look over your entry below.</p>\n";

static void put(const char* text, size_t n) {
    if (fwrite(text, 1, n, stdout) != n) {
        perror("make_input");
        exit(1);
    }
}

/* Writes `head` and then `unit` over and over, cut or padded with `pad`
 * so that exactly `size` bytes go out; `last` ends the output when given. */
static void fill(size_t size, const char* head, const char* unit, char pad, const char* last) {
    const size_t head_size = strlen(head), unit_size = strlen(unit);
    const size_t last_size = last ? strlen(last) : 0;
    if (size < head_size + last_size) {
        fprintf(stderr, "make_input: %zu bytes is too small\n", size);
        exit(2);
    }
    put(head, head_size);
    size_t left = size - head_size - last_size;
    for (; left >= unit_size; left -= unit_size) {
        put(unit, unit_size);
    }
    for (; left > 0; --left) {
        put(&pad, 1);
    }
    put(last, last_size);
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "request") == 0) {
        put(request, strlen(request));
    } else if (argc == 3 && strcmp(argv[1], "body") == 0) {
        fill(strtoull(argv[2], NULL, 10), body_fields, message_unit, 'x', NULL);
    } else if (argc == 3 && strcmp(argv[1], "template") == 0) {
        fill(strtoull(argv[2], NULL, 10), template_head, template_line, ' ', "\n");
    } else {
        fprintf(stderr, "usage: make_input request | body SIZE | template SIZE\n");
        return 2;
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
