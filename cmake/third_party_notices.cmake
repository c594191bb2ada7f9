# Writes THIRD_PARTY_NOTICES.txt, in the groups the About dialog reads: DATA
# (the GeoIP databases), SOFTWARE (<n>) with one entry per component shipped
# or linked, then LICENCE TEXTS AND NOTICES, each text once however many
# entries name it.
#
# The software entries come from what the build used, never from a list kept
# by hand:
#   - the page's npm packages (UI_DIR's lock file, development ones left out),
#     with the licence files of the installed packages;
#   - the Debian libraries each shipped program needs (BINARIES, their NEEDED
#     entries) and those the program opens at run time (OPENED, by soname);
#   - what is compiled in from Debian packages (COMPILED, a file of each);
#   - QuickJS, from the npm package that holds its sources (QUICKJS);
# each Debian package with the licence its copyright file names.
#
#   cmake -DOUT=<file> -DDATA_ENTRIES=<file> -DGEOIP_PACKAGES=<dir> -DUI_DIR=<dir>
#         -DBINARIES="<who>=<file>;…" -DOPENED="<who>=<soname>;…" -DCOMPILED="<who>=<file>;…"
#         -DQUICKJS="<who>=<dir>" -DLIBRARY_ARCH=<multiarch triplet> [-DDEBIAN_OUT=<file>]
#         -P third_party_notices.cmake
#
# DEBIAN_OUT, when given, gets the same notices for a Debian package's
# copyright file: there a licence text Debian keeps in /usr/share/common-licenses
# is named by its file rather than copied, as Debian asks.

cmake_minimum_required(VERSION 3.25)
find_program(READELF readelf REQUIRED)
find_program(DPKG_QUERY dpkg-query REQUIRED)

# Copyright files that aren't machine-readable: the licence their text gives.
set(FREE_FORM_LICENCES
  "libc6=LGPL-2.1+"
  "libgcc-s1=GPL-3+ with the GCC Runtime Library Exception 3.1"
  "libstdc++6=GPL-3+ with the GCC Runtime Library Exception 3.1"
  "libcairo2=LGPL-2.1 or MPL-1.1"
  "libxcb1=X11"
  "libxcb-res0=X11")

set(entry_count 0)
set(data_count 0)
set(text_count 0)

function(fail message)
  message(FATAL_ERROR "third-party notices: ${message}")
endfunction()

# The text id of `file`, each distinct content numbered once; `title` joins
# the names of the entries that use it.
function(text_id out file title)
  if(NOT EXISTS ${file})
    fail("${file} is missing")
  endif()
  file(SHA256 ${file} digest)
  if(DEFINED text_of_${digest})
    set(id ${text_of_${digest}})
  else()
    math(EXPR id "${text_count} + 1")
    set(text_count ${id} PARENT_SCOPE)
    set(text_of_${digest} ${id} PARENT_SCOPE)
    set(text_${id}_file ${file} PARENT_SCOPE)
  endif()
  if(DEFINED text_${id}_users)
    set(text_${id}_users "${text_${id}_users}, ${title}" PARENT_SCOPE)
  else()
    set(text_${id}_users "${title}" PARENT_SCOPE)
  endif()
  set(${out} T${id} PARENT_SCOPE)
endfunction()

# Entry text: the title line, its detail lines and the ids of its texts.
macro(add_entry group title)
  set(_texts)
  foreach(_file ${ARGN})
    text_id(_id ${_file} "${title}")
    list(APPEND _texts ${_id})
  endforeach()
  list(JOIN _texts ", " _texts)
  set(_lines "  ${title}\n")
  foreach(_line IN LISTS _details)
    string(APPEND _lines "    ${_line}\n")
  endforeach()
  if(_texts)
    string(APPEND _lines "    Texts: ${_texts}\n")
  endif()
  if("${group}" STREQUAL "data")
    string(APPEND data_lines "${_lines}")
    math(EXPR data_count "${data_count} + 1")
  else()
    # Sorted by title, whatever case it starts with.
    string(TOLOWER "${title}" _key)
    string(MAKE_C_IDENTIFIER "${_key}" _key)
    math(EXPR entry_count "${entry_count} + 1")
    set(software_${entry_count} "${_lines}")
    list(APPEND software_keys "${_key}:${entry_count}")
  endif()
endmacro()

function(notices_npm_version out lock package)
  file(READ ${lock} text)
  string(JSON version ERROR_VARIABLE error GET "${text}" packages "node_modules/${package}" version)
  if(error)
    fail("${lock} doesn't name ${package}")
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()

macro(notices_data_entry title)
  cmake_parse_arguments(_data "" "" "DETAILS;TEXTS" ${ARGN})
  set(_details ${_data_DETAILS})
  add_entry(data "${title}" ${_data_TEXTS})
endmacro()

# The licence files an npm package ships.
function(package_licence_files out dir)
  file(GLOB files LIST_DIRECTORIES false ${dir}/LICEN[CS]E* ${dir}/licen[cs]e* ${dir}/COPYING* ${dir}/NOTICE*)
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# "a", "a and b", "a, b and c".
function(join_names out)
  set(names ${ARGN})
  list(LENGTH names count)
  if(count LESS 2)
    set(${out} "${names}" PARENT_SCOPE)
    return()
  endif()
  list(POP_BACK names last)
  list(JOIN names ", " text)
  set(${out} "${text} and ${last}" PARENT_SCOPE)
endfunction()

# The paths dpkg may know a file by: Debian 12's /lib is /usr/lib.
function(package_paths out path)
  if(path MATCHES "^/usr(/.*)$")
    set(${out} ${path} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} ${path} /usr${path} PARENT_SCOPE)
  endif()
endfunction()

# Which package holds each of the files, asked of dpkg once for all of them:
# each dpkg-query -S reads every package's file list, a tenth of a second a
# call. Sets owner_<path> for every path dpkg knows.
function(find_owning_packages)
  set(candidates)
  foreach(path ${ARGN})
    package_paths(paths ${path})
    list(APPEND candidates ${paths})
  endforeach()
  list(REMOVE_DUPLICATES candidates)
  # It fails when any one of them has no package; the others are still listed.
  execute_process(COMMAND ${DPKG_QUERY} -S ${candidates} OUTPUT_VARIABLE listing ERROR_QUIET)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    # "package[:arch][, package…]: path"; a diversion's line names no owner.
    string(FIND "${line}" ": /" at REVERSE)
    if(at LESS 0 OR line MATCHES "^diversion ")
      continue()
    endif()
    string(SUBSTRING "${line}" 0 ${at} owners)
    math(EXPR from "${at} + 2")
    string(SUBSTRING "${line}" ${from} -1 path)
    if(owners MATCHES "^([^:, ]+)")
      set(owner_${path} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The Debian package that owns `path`, once find_owning_packages has asked.
function(owning_package out path)
  package_paths(paths ${path})
  foreach(candidate ${paths})
    if(DEFINED owner_${candidate})
      set(${out} ${owner_${candidate}} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  fail("no Debian package holds ${path}")
endfunction()

# Where the loader finds `soname`.
function(library_path out soname)
  foreach(dir /lib/${LIBRARY_ARCH} /usr/lib/${LIBRARY_ARCH} /lib /usr/lib)
    if(EXISTS ${dir}/${soname})
      set(${out} ${dir}/${soname} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  fail("the library ${soname} isn't on this computer")
endfunction()

# The licence the package's copyright file gives its files as a whole: that
# of the "Files: *" paragraph, or else every licence it names.
function(debian_licence out package copyright)
  foreach(pair ${FREE_FORM_LICENCES})
    string(FIND "${pair}" "=" equals)
    string(SUBSTRING "${pair}" 0 ${equals} name)
    if(name STREQUAL package)
      math(EXPR equals "${equals} + 1")
      string(SUBSTRING "${pair}" ${equals} -1 licence)
      set(${out} "${licence}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  # One list element a line: the characters a CMake list would split or
  # group on can't be part of a licence name.
  file(READ ${copyright} text)
  foreach(special ";" "[" "]" "\\")
    string(REPLACE "${special}" " " text "${text}")
  endforeach()
  string(REPLACE "\n" ";" lines "${text}")
  set(in_all FALSE)
  set(all_licence)
  set(named)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Files:[ \t]*(.*)$")
      set(files "${CMAKE_MATCH_1}")
      set(in_all FALSE)
      if(files STREQUAL "*")
        set(in_all TRUE)
      endif()
    elseif(line MATCHES "^License:[ \t]*(.+)$")
      string(STRIP "${CMAKE_MATCH_1}" licence)
      if(in_all AND NOT all_licence)
        set(all_licence "${licence}")
      endif()
      if(DEFINED files AND NOT files MATCHES "^debian/" AND NOT licence IN_LIST named)
        list(APPEND named "${licence}")
      endif()
    elseif(line STREQUAL "")
      set(in_all FALSE)
      unset(files)
    endif()
  endforeach()
  if(all_licence)
    set(${out} "${all_licence}" PARENT_SCOPE)
  elseif(named)
    list(JOIN named ", " text)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    fail("the copyright file of ${package} names no licence")
  endif()
endfunction()

function(package_field out package field)
  execute_process(COMMAND ${DPKG_QUERY} -W -f=\${${field}} ${package} OUTPUT_VARIABLE value RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("${package} isn't installed")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# --- The GeoIP data.
set(data_lines)
include(${DATA_ENTRIES})

# --- The page's packages.
set(software_keys)
file(READ ${UI_DIR}/package-lock.json lock)
string(JSON packages GET "${lock}" packages)
string(JSON package_count LENGTH "${packages}")
math(EXPR last "${package_count} - 1")
foreach(i RANGE ${last})
  string(JSON key MEMBER "${packages}" ${i})
  if(NOT key MATCHES "(^|/)node_modules/((@[^/]+/)?[^/]+)$")
    continue()
  endif()
  set(name ${CMAKE_MATCH_2})
  string(JSON package GET "${packages}" "${key}")
  string(JSON dev ERROR_VARIABLE no_dev GET "${package}" dev)
  string(JSON dev_optional ERROR_VARIABLE no_dev_optional GET "${package}" devOptional)
  if((NOT no_dev AND dev) OR (NOT no_dev_optional AND dev_optional))
    continue()
  endif()
  string(JSON version GET "${package}" version)
  string(JSON licence ERROR_VARIABLE no_licence GET "${package}" license)
  if(no_licence)
    fail("the npm package ${name} names no licence")
  endif()
  package_licence_files(files ${UI_DIR}/${key})
  if(NOT files)
    fail("the npm package ${name} ships no licence text")
  endif()
  set(_details "Licence: ${licence}" "Source: npm package, built into the page")
  add_entry(software "${name} ${version}" ${files})
endforeach()

# --- QuickJS, compiled into the runner's JavaScript guest.
foreach(pair ${QUICKJS})
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${pair}")
  set(who "${CMAKE_MATCH_1}")
  set(dir "${CMAKE_MATCH_2}")
  file(STRINGS ${dir}/VERSION quickjs_version LIMIT_COUNT 1)
  get_filename_component(holder ${dir} DIRECTORY)
  get_filename_component(holder ${holder} DIRECTORY)
  file(READ ${holder}/package.json holder_json)
  string(JSON holder_name GET "${holder_json}" name)
  string(JSON holder_version GET "${holder_json}" version)
  set(_details "Licence: MIT"
               "Source: the copy of QuickJS in the npm package ${holder_name} ${holder_version}, compiled into ${who}")
  add_entry(software "QuickJS ${quickjs_version}" ${dir}/LICENSE)
endforeach()

# --- Debian packages, with who uses each and how.
set(debian_packages)
macro(note_package package how who)
  if(NOT "${package}" IN_LIST debian_packages)
    list(APPEND debian_packages ${package})
  endif()
  if(NOT "${who}" IN_LIST ${package}_${how})
    list(APPEND ${package}_${how} "${who}")
  endif()
endmacro()

# Who uses which file, and how: "<how>=<who>=<path>".
set(uses)
foreach(pair ${BINARIES})
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${pair}")
  set(who "${CMAKE_MATCH_1}")
  execute_process(COMMAND ${READELF} --dynamic --wide ${CMAKE_MATCH_2} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("readelf can't read ${CMAKE_MATCH_2}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
  foreach(line ${needed})
    string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" soname "${line}")
    library_path(path ${soname})
    list(APPEND uses "linked=${who}=${path}")
  endforeach()
endforeach()

foreach(pair ${OPENED})
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${pair}")
  set(who "${CMAKE_MATCH_1}")
  library_path(path ${CMAKE_MATCH_2})
  list(APPEND uses "opened=${who}=${path}")
endforeach()

foreach(pair ${COMPILED})
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${pair}")
  list(APPEND uses "compiled=${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
endforeach()

set(used_paths)
foreach(use ${uses})
  string(REGEX MATCH "^[^=]+=[^=]+=(.+)$" _ "${use}")
  list(APPEND used_paths ${CMAKE_MATCH_1})
endforeach()
find_owning_packages(${used_paths})
foreach(use ${uses})
  string(REGEX MATCH "^([^=]+)=([^=]+)=(.+)$" _ "${use}")
  set(how "${CMAKE_MATCH_1}")
  set(who "${CMAKE_MATCH_2}")
  owning_package(package ${CMAKE_MATCH_3})
  note_package(${package} ${how} "${who}")
endforeach()

foreach(package ${debian_packages})
  package_field(version ${package} Version)
  set(copyright /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${copyright})
    fail("${package} has no ${copyright}")
  endif()
  debian_licence(licence ${package} ${copyright})
  set(uses)
  if(${package}_linked)
    join_names(names ${${package}_linked})
    list(APPEND uses "linked by ${names}")
  endif()
  if(${package}_opened)
    join_names(names ${${package}_opened})
    list(APPEND uses "opened by ${names} when it is there")
  endif()
  if(${package}_compiled)
    join_names(names ${${package}_compiled})
    list(APPEND uses "compiled into ${names}")
  endif()
  list(JOIN uses ", " uses)
  # A copyright file names the common licences Debian keeps apart; their
  # texts follow it, so that the notices are whole on any system.
  file(READ ${copyright} copyright_text)
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+_-]*[A-Za-z0-9+_-]" referenced "${copyright_text}")
  set(texts ${copyright})
  foreach(file ${referenced})
    if(EXISTS ${file} AND NOT file IN_LIST texts)
      list(APPEND texts ${file})
    endif()
  endforeach()
  set(_details "Licence: ${licence}" "Source: Debian package, ${uses}")
  add_entry(software "${package} ${version}" ${texts})
endforeach()

# --- The file.
list(SORT software_keys)
set(rule "================================================================================")
set(text "Third-party notices for Vantrel\n${rule}\n\n")
string(APPEND text "Vantrel includes the open-source software and data below. Each entry names\n")
string(APPEND text "its licence and the texts of it that follow, under LICENCE TEXTS AND NOTICES.\n\n")
string(APPEND text "DATA\n${data_lines}\nSOFTWARE (${entry_count})\n")
foreach(key ${software_keys})
  string(REGEX REPLACE "^.*:" "" n "${key}")
  string(APPEND text "${software_${n}}")
endforeach()
string(APPEND text "\nLICENCE TEXTS AND NOTICES\n")
set(debian_text "${text}")
foreach(id RANGE 1 ${text_count})
  file(READ ${text_${id}_file} body)
  string(STRIP "${body}" body)
  set(head "\n${rule}\nT${id} (${text_${id}_users})\n${rule}\n\n")
  string(APPEND text "${head}${body}\n")
  if(text_${id}_file MATCHES "^/usr/share/common-licenses/")
    string(APPEND debian_text "${head}On Debian systems the complete text is in ${text_${id}_file}.\n")
  else()
    string(APPEND debian_text "${head}${body}\n")
  endif()
endforeach()

file(WRITE ${OUT}.part "${text}")
file(RENAME ${OUT}.part ${OUT})
if(DEBIAN_OUT)
  file(WRITE ${DEBIAN_OUT}.part "${debian_text}")
  file(RENAME ${DEBIAN_OUT}.part ${DEBIAN_OUT})
endif()
