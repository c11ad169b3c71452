#pragma once

// What the guestbook's tests share: a temporary folder, and work done in a
// forked child (as another process would do it, or as an unprivileged user
// so that file modes bind it) whose findings come back as text.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// A fresh folder under the system's temporary folder, removed by the
// destructor; readable and searchable by everyone.
struct temporary_folder {
    std::filesystem::path path;
    temporary_folder();
    temporary_folder(const temporary_folder&) = delete;
    temporary_folder& operator=(const temporary_folder&) = delete;
    ~temporary_folder();
};

// The user that unprivileged work runs as when the tests run as root.
constexpr const char* unprivileged_user = "nobody";

// Gives `path` to the unprivileged user when running as root.
void give_to_unprivileged_user(const std::filesystem::path& path);

// Runs `work` in a forked child and returns what it reported: empty when
// everything it checked held. With `unprivileged`, a child of root first
// becomes the unprivileged user.
std::string in_child(const std::function<std::string()>& work, bool unprivileged = false);

// Starts `count` children that each run `work(index)` at the same moment and
// returns their reports joined; empty when all held.
std::string in_children_at_once(int count, const std::function<std::string(int)>& work);

// Appends `what` to `report` when `holds` is false.
void expect_that(bool holds, std::string_view what, std::string& report);
