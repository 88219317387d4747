// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: a directory of its own for each test, and the files in it.
#pragma once

#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction; aborts
// the test program if none can be made.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // As file(), with every symbolic link on the way resolved: strace matches descriptors by
    // the path the kernel reports, so the paths it is given must have none.
    std::string canonical_file(const std::string& name) const;

private:
    std::string path_;
};

// Contents of the file at `path`, or "<missing>" if it cannot be opened.
std::string file_contents(const std::string& path);
// Something, of any kind, exists at `path`.
bool file_exists(const std::string& path);
// Makes the file at `path` hold `contents` (created with mode 0644, or emptied first); false
// when it cannot.
bool write_file(const std::string& path, const std::string& contents);
