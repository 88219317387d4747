// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "scratch_files.h"

#include "descriptor_io.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives each test its own directory and small helpers for the files in it. The constructor creates
// the directory, paths are built from its name, and the destructor deletes the whole tree.
scratch_dir::scratch_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/dualsink-test.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real path only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS removes symbolic links themselves instead of following them.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string scratch_dir::canonical_file(const std::string& name) const
{
    char* resolved = realpath(path_.c_str(), nullptr);
    // If the path cannot be resolved, the unresolved one is used; free accepts the null pointer.
    const std::string directory = resolved != nullptr ? resolved : path_;
    std::free(resolved);
    return directory + "/" + name;
}

std::string file_contents(const std::string& path)
{
    const unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return "<missing>";
    return read_to_end(file.get());
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool write_file(const std::string& path, const std::string& contents)
{
    const unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return file.get() >= 0 && write_all(file.get(), contents);
}
