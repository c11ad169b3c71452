// The strict reader of the posted entry form.

#include "entry_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EntryForm, ReadsTheSixFieldsInAnyOrder) {
    entry_form form;
    const form_reading reading = read_entry_form(
        "message=Hi+there%21%0D%0Abye&pushbutton=Update&town=Bergen&homepage=http%3A%2F%2Fa.example"
        "&email=a%40b.example&name=%C3%89va",
        form);
    ASSERT_EQ(reading.problem, form_problem::none);
    EXPECT_EQ(form.name, "\xC3\x89va");
    EXPECT_EQ(form.email, "a@b.example");
    EXPECT_EQ(form.homepage, "http://a.example");
    EXPECT_EQ(form.town, "Bergen");
    EXPECT_EQ(form.message, "Hi there!\r\nbye");
}

TEST(EntryForm, LeavesMissingFieldsEmptyAndSkipsEmptyPieces) {
    entry_form form;
    EXPECT_EQ(read_entry_form("&name=Ann&&message&", form).problem, form_problem::none);
    EXPECT_EQ(form.name, "Ann");
    EXPECT_EQ(form.message, "");
    EXPECT_EQ(read_entry_form("", form).problem, form_problem::none);
}

TEST(EntryForm, NamesTheFirstFieldItRefuses) {
    struct row {
        std::string body;
        form_problem problem;
        std::string field;
    };
    const std::vector<row> rows = {
        {"name=a&name=b", form_problem::repeated_field, "name"},
        {"name=a&message=b&na%6De=c", form_problem::repeated_field, "name"},
        {"pushbutton=a&pushbutton=a", form_problem::repeated_field, "pushbutton"},
        {"name=a&admin=1", form_problem::unknown_field, "admin"},
        {"Name=a", form_problem::unknown_field, "Name"},
        {"name+=a", form_problem::unknown_field, "name "},
        {"%3Cb%3E=1", form_problem::unknown_field, "<b>"},
        {"name%00=a", form_problem::unknown_field, std::string("name\0", 5)},
        {"=a", form_problem::unknown_field, ""},
        {"name=%", form_problem::malformed_escape, ""},
        {"name=%4", form_problem::malformed_escape, ""},
        {"name=%G1", form_problem::malformed_escape, ""},
        {"name=%1G&x=1", form_problem::malformed_escape, ""},
        {"na%ZZme=a", form_problem::malformed_escape, ""},
    };
    for (const row& r : rows) {
        entry_form form;
        const form_reading reading = read_entry_form(r.body, form);
        EXPECT_EQ(reading.problem, r.problem) << r.body;
        EXPECT_EQ(reading.field, r.field) << r.body;
    }
}

TEST(EntryForm, KeepsDecodedBytesAsTheyAre) {
    entry_form form;
    ASSERT_EQ(read_entry_form("name=%00%FF%27%22;--&message=%25%2B+", form).problem, form_problem::none);
    EXPECT_EQ(form.name, std::string("\0\xFF'\";--", 7));
    EXPECT_EQ(form.message, "%+ ");
}

}  // namespace
