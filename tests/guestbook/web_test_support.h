#pragma once

// What the guestbook's web tests share: forms to post, the store they
// check, and a look at a response's headers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"
#include "web_response.h"

// An application/x-www-form-urlencoded body of these fields, every byte but
// letters and digits escaped.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The five fields of a valid entry, with `changes` replacing or adding some.
std::string entry_body(const std::vector<std::pair<std::string, std::string>>& changes = {});

std::optional<std::string> header_of(const web_response& response, std::string_view name);

// A store opened for one test and closed after it.
class store_fixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<guestbook_entry> all_entries();

    store_status opened;
    store* entries = nullptr;
};
