# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Turns CHANGELOG.md into the changelogs of the packages, so that the release notes are written
# once. CHANGELOG.md holds one section per release, newest first:
#
#   ## 1.0.0 (2026-12-16)
#
#   - What changed, wrapped freely; the lines that follow a "- " are indented
#     by two blanks.
#
# Every "- " item (or paragraph) of a release becomes one entry of that release, re-wrapped to
# fit the package formats' line lengths, its words exactly as the Markdown has them. Text
# before the first release heading is not copied.
#
# CMake's lists would eat some of those characters: a semicolon splits an element, brackets
# keep one from being split, and a backslash before a semicolon (as in "Ctrl-\ (SIGQUIT)",
# once the blank between words becomes the list separator) makes the two one element without
# the backslash. So these four travel as control characters, which no changelog holds, and
# come back only when the files are written.

string(ASCII 1 dualsink_semicolon_token)
string(ASCII 2 dualsink_open_token)
string(ASCII 3 dualsink_close_token)
string(ASCII 4 dualsink_backslash_token)
set(dualsink_list_tokens "${dualsink_semicolon_token}${dualsink_open_token}")
string(APPEND dualsink_list_tokens "${dualsink_close_token}${dualsink_backslash_token}")

# With ENCODE, replaces in the variable `text_var` the characters that CMake's lists treat
# specially by their control characters; with DECODE, brings them back. (Written out one by
# one: a list of them would meet the very trouble it is meant to avoid.)
function(dualsink_changelog_text direction text_var)
  set(text "${${text_var}}")
  if(direction STREQUAL "ENCODE")
    string(REPLACE "\\" "${dualsink_backslash_token}" text "${text}")
    string(REPLACE ";" "${dualsink_semicolon_token}" text "${text}")
    string(REPLACE "[" "${dualsink_open_token}" text "${text}")
    string(REPLACE "]" "${dualsink_close_token}" text "${text}")
  else()
    string(REPLACE "${dualsink_backslash_token}" "\\" text "${text}")
    string(REPLACE "${dualsink_semicolon_token}" ";" text "${text}")
    string(REPLACE "${dualsink_open_token}" "[" text "${text}")
    string(REPLACE "${dualsink_close_token}" "]" text "${text}")
  endif()
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to the day of the week of the date `year`-`month`-`day` as its English
# three-letter name (Sakamoto's method on the proleptic Gregorian calendar).
function(dualsink_weekday year month day out_var)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR month_index "${month} - 1")
  list(GET offsets ${month_index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${weekday} name)
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

# Appends to the variable `text_var` the words of `item` wrapped at `width` columns, the first
# line opened by `first_prefix`, the others by `next_prefix`.
function(dualsink_wrap item width first_prefix next_prefix text_var)
  string(REGEX REPLACE "[ \t]+" ";" words "${item}")
  set(text "${${text_var}}")
  set(line "${first_prefix}")
  set(line_has_word FALSE)
  foreach(word IN LISTS words)
    if(word STREQUAL "")
      continue()
    endif()
    string(LENGTH "${line} ${word}" longer)
    if(line_has_word AND longer GREATER width)
      string(APPEND text "${line}\n")
      set(line "${next_prefix}${word}")
    elseif(line_has_word)
      string(APPEND line " ${word}")
    else()
      string(APPEND line "${word}")
    endif()
    set(line_has_word TRUE)
  endforeach()
  string(APPEND text "${line}\n")
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes the changelogs made from the Markdown file `markdown`: in Debian's format to
# `debian_file` and as the body of an RPM %changelog to `rpm_file`, both signed by
# `maintainer` ("Name <address>") for `package`. A release heading without a valid date is a
# fatal error.
function(dualsink_write_changelogs markdown package maintainer debian_file rpm_file)
  file(READ "${markdown}" content)
  if(content MATCHES "[${dualsink_list_tokens}]")
    message(FATAL_ERROR "${markdown}: control characters (bytes 1 to 4) cannot be packaged")
  endif()
  dualsink_changelog_text(ENCODE content)
  string(REPLACE "\n" ";" lines "${content}")
  list(APPEND lines "## end")

  # A Debian changelog must grow strictly newer from entry to entry, but a heading gives only
  # the day. Releases of one day therefore get the seconds after midnight in their order: the
  # first of the day 00:00:00, the next 00:00:01, and so on. Counted first, as the file runs
  # newest first.
  foreach(line IN LISTS lines)
    if(line MATCHES "^## [^ ]+ \\(([0-9-]+)\\)$")
      string(REPLACE "-" "_" date_key "releases_on_${CMAKE_MATCH_1}")
      if(NOT DEFINED ${date_key})
        set(${date_key} 0)
      endif()
      math(EXPR ${date_key} "${${date_key}} + 1")
    endif()
  endforeach()

  set(debian "")
  set(rpm "")
  set(version "")
  set(items "")
  set(item "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(NOT item STREQUAL "")
        list(APPEND items "${item}")
        set(item "")
      endif()
      if(NOT version STREQUAL "")
        set(entries "")
        set(rpm_entries "")
        foreach(entry IN LISTS items)
          dualsink_wrap("${entry}" 80 "  * " "    " entries)
          dualsink_wrap("${entry}" 80 "- " "  " rpm_entries)
        endforeach()
        dualsink_weekday(${year} ${month} ${day} weekday)
        set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
        math(EXPR month_index "${month} - 1")
        list(GET month_names ${month_index} month_name)
        # This release is the last one of its day that is still to be written.
        math(EXPR ${release_day} "${${release_day}} - 1")
        math(EXPR minute "${${release_day}} / 60")
        math(EXPR second "${${release_day}} % 60")
        string(REGEX REPLACE "^([0-9])$" "0\\1" minute "${minute}")
        string(REGEX REPLACE "^([0-9])$" "0\\1" second "${second}")
        string(APPEND debian "${package} (${version}) unstable${dualsink_semicolon_token} urgency=medium\n\n"
          "${entries}\n -- ${maintainer}  ${weekday}, ${day} ${month_name} ${year} 00:${minute}:${second} +0000\n\n")
        string(APPEND rpm "* ${weekday} ${month_name} ${day} ${year} ${maintainer} - ${version}-1\n"
          "${rpm_entries}\n")
      endif()
      if(line STREQUAL "## end")
        break()
      endif()
      if(NOT line MATCHES "^## ([0-9][0-9A-Za-z.+~-]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
        message(FATAL_ERROR "${markdown}: a release heading must read '## VERSION (YYYY-MM-DD)': ${line}")
      endif()
      set(version "${CMAKE_MATCH_1}")
      set(year "${CMAKE_MATCH_2}")
      set(month "${CMAKE_MATCH_3}")
      set(day "${CMAKE_MATCH_4}")
      set(release_day "releases_on_${year}_${month}_${day}")
      # Without their leading zeros, which math() does not take.
      string(REGEX REPLACE "^0" "" month "${month}")
      string(REGEX REPLACE "^0" "" day "${day}")
      set(items "")
    elseif(version STREQUAL "")
      # The preamble before the first release.
    elseif(line MATCHES "^- (.*)$")
      if(NOT item STREQUAL "")
        list(APPEND items "${item}")
      endif()
      set(item "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*$")
      if(NOT item STREQUAL "")
        list(APPEND items "${item}")
        set(item "")
      endif()
    else()
      string(STRIP "${line}" stripped)
      if(item STREQUAL "")
        set(item "${stripped}")
      else()
        string(APPEND item " ${stripped}")
      endif()
    endif()
  endforeach()

  # The last release ends without the blank line that separates releases.
  string(REGEX REPLACE "\n+$" "\n" debian "${debian}")
  string(REGEX REPLACE "\n+$" "\n" rpm "${rpm}")
  dualsink_changelog_text(DECODE debian)
  dualsink_changelog_text(DECODE rpm)
  # rpmbuild expands macros in the %changelog too: a percent sign of the text is written %%.
  string(REPLACE "%" "%%" rpm "${rpm}")
  file(WRITE "${debian_file}" "${debian}")
  file(WRITE "${rpm_file}" "${rpm}")
endfunction()
