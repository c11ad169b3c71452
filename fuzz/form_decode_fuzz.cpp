// Fuzz target: the form body decoder, reading its body from standard input.
//
// Input: two option bytes, then the body.
//   byte 0  bit 0: standard input is a regular file (else a pipe)
//           bit 1: 65535 "x" go in front of the body, so that what follows
//                  meets the edges of the 64 KiB read and body buffers
//           bit 2: a pipe's write end stays open while the decoder reads,
//                  when what it holds lets the reader finish (reading must
//                  then never wait: a hang shows as libFuzzer's timeout)
//   byte 1  the length passed, by its value modulo 4: 0 the body's size in
//           bytes, 1 the little-endian int32 in the 4 bytes after the option
//           bytes, 2 INT32_MAX, 3 half the body's size
// The digits "0" to "7" work as option bytes.
//
// The entries must be exactly those of the body as read (model.h), lie inside
// the body buffer in place, and be the only blocks the decoder keeps.

#include <sanitizer/allocator_interface.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "form_decode.h"
#include "fuzz_support.h"
#include "reading_rules.h"
#include "standard_input.h"
#include "text_stream.h"

namespace {

constexpr std::size_t pad_size = 65535;

void check_entries(const form_entry* entries, const std::vector<void*>& held, const std::string& stored) {
    const std::vector<model_entry> expected = model_entries(stored);
    // One body buffer, then the entries in list order, and nothing else.
    FUZZ_CHECK(held.size() == 1 + expected.size());
    const char* const body = static_cast<const char*>(held[0]);
    FUZZ_CHECK(__sanitizer_get_allocated_size(body) >= stored.size() + 1);
    FUZZ_CHECK(body[stored.size()] == '\0');

    std::size_t pieces = 1;  // "&"-pieces of the body, empty ones included
    for (const char c : std::string_view(stored).substr(0, stored.find('\0'))) {
        pieces += c == '&';
    }
    FUZZ_CHECK(expected.size() <= pieces);

    const form_entry* entry = entries;
    for (std::size_t i = 0; i < expected.size(); ++i, entry = entry->next) {
        FUZZ_CHECK(entry != nullptr);
        FUZZ_CHECK(static_cast<const void*>(entry) == held[1 + i]);
        const model_entry& want = expected[i];
        FUZZ_CHECK(entry->name == body + want.name_offset);
        // strnlen keeps the reads inside the body even when a NUL is missing.
        FUZZ_CHECK(strnlen(entry->name, stored.size() + 1 - want.name_offset) == want.name.size());
        FUZZ_CHECK(want.name == entry->name);
        if (!want.has_value) {
            FUZZ_CHECK(entry->value == nullptr);
            continue;
        }
        FUZZ_CHECK(entry->value == body + want.value_offset);
        const std::size_t length = strnlen(entry->value, stored.size() + 1 - want.value_offset);
        FUZZ_CHECK(length <= want.sent_value.size());  // decoding never lengthens
        FUZZ_CHECK(length == want.value.size());
        FUZZ_CHECK(std::memcmp(entry->value, want.value.data(), length) == 0);
        if (want.sent_value.find_first_of("%+") == std::string::npos) {
            FUZZ_CHECK(want.sent_value == entry->value);
        }
    }
    FUZZ_CHECK(entry == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    open_standard_descriptors();
    install_heap_watch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool regular_file = (data[0] & 1) != 0;
    const bool padded = (data[0] & 2) != 0;
    const int length_mode = data[1] % 4;
    std::int32_t given_length = 0;
    if (length_mode == 1) {
        if (rest.size() < 4) {
            return 0;
        }
        std::uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) {
            bits = bits << 8 | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
        }
        given_length = static_cast<std::int32_t>(bits);
        rest.remove_prefix(4);
    }
    const std::string body_bytes = (padded ? std::string(pad_size, 'x') : std::string()) + std::string(rest);
    const std::int32_t length = length_mode == 0   ? static_cast<std::int32_t>(body_bytes.size())
                                : length_mode == 2 ? INT32_MAX
                                : length_mode == 3 ? static_cast<std::int32_t>(body_bytes.size() / 2)
                                                   : given_length;

    const input_kind kind = regular_file         ? input_kind::file
                            : (data[0] & 4) != 0 ? input_kind::held_open_pipe
                                                 : input_kind::pipe;

    const descriptor_snapshot descriptors = take_descriptor_snapshot();
    std::vector<void*> held;
    {
        replaced_standard_input input(body_bytes, kind);
        const std::string_view delivered = std::string_view(body_bytes).substr(0, input.delivered());
        if (model_body_needs_more(delivered, length)) {
            input.close_writer();
        }

        start_heap_watch();
        static text_input body;
        attach_text_input(body, 0);
        form_entry* const entries = decode_form_body(body, length);
        held = stop_heap_watch();

        if (length < 1) {
            // Standard input is left alone and nothing is kept.
            FUZZ_CHECK(entries == nullptr);
            FUZZ_CHECK(held.empty());
            FUZZ_CHECK(input.rest() == delivered);
        } else {
            check_entries(entries, held, model_stored_body(model_read_text(delivered, regular_file), length));
        }
    }
    FUZZ_CHECK(descriptors == take_descriptor_snapshot());

    release_blocks(held);
    return 0;
}
