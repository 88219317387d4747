# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# The commit time (seconds since the epoch) of the source tarball this tree was unpacked from:
# `git archive` writes it in below (see .gitattributes), so that a build of the tarball dates
# its manual page and packages as a build of the clone does, without git. In a clone the line
# stays as it is and git itself is asked.
set(dualsink_archive_commit_time "$Format:%ct$")
