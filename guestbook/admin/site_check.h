#pragma once

// What the operator's `check` finds: each finding one line, good or bad.

#include <string>
#include <vector>

struct finding {
    bool ok = true;
    std::string text;
};

// quillnote's site files in `site` (the folder that holds guestbook.cfg), as
// the process that calls this meets them.
void check_site(const std::string& site, std::vector<finding>& findings);

// The configuration at `config_path` and the database it names, as this
// process meets them. The database is never created here.
void check_database(const std::string& config_path, std::vector<finding>& findings);

// Runs both checks (the site's when `site` is not empty) in a child that
// has become `user`. False with a reason when it cannot become that user.
bool check_as_user(const std::string& user, const std::string& config_path, const std::string& site,
                   std::vector<finding>& findings, std::string& error);
