# Fails when a file includes a third-party header outside the wrapper that
# hides that library (the headers are all in /usr/include, so a compiler
# would find them anywhere). Run as the ctest test include_boundaries:
#
#   cmake -DROOT=<source tree> -P cmake/IncludeBoundaries.cmake
#
# Each rule: an include prefix, then the files that may include it, as
# regular expressions over paths relative to ROOT. fmt is free to use: it is
# the formatting vocabulary of our headers.
set(rules
  "simdjson|src/util/json/[^/]+\\.cpp|bench/report_bench\\.cpp"
  "toml\\+\\+/|src/util/config\\.cpp"
  "spdlog/|src/util/log\\.cpp"
  "curl/|src/util/curl\\.h|src/util/(curl|mail|notify)\\.cpp|src/util/mailchimp/[^/]+\\.cpp|src/util/metrics/(lineproto|influxdb)\\.cpp|tests/support/http\\.cpp"
  "util/curl\\.h|src/util/(curl|mail|notify)\\.cpp|src/util/mailchimp/[^/]+\\.cpp|src/util/metrics/(lineproto|influxdb)\\.cpp"
  "boost/|src/util/web/server\\.cpp"
  "openssl/|src/util/(crypter|bcrypt|slug|digest)\\.cpp"
  "crypt\\.h|src/util/bcrypt\\.cpp"
  "zlib\\.h|src/util/gzip\\.cpp|tests/support/http\\.cpp"
  "libpq|src/db/[^/]+\\.cpp|tests/support/pg\\.cpp|bench/report_store_bench\\.cpp"
  "postgresql/|src/db/[^/]+\\.cpp"
  "kainjow/|src/util/template_set\\.cpp"
  "CLI/|src/vantrel-admin/main\\.cpp"
  "systemd/|^$"
  "nlohmann/|tests/.*")

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
file(GLOB_RECURSE files RELATIVE ${ROOT}
  ${ROOT}/src/*.h ${ROOT}/src/*.hpp ${ROOT}/src/*.cpp
  ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp
  ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
# Data and installed packages are not ours to check.
list(FILTER files EXCLUDE REGEX "^tests/(data|browser/node_modules)/")

set(bad 0)
foreach(f IN LISTS files)
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" inc "${line}")
    foreach(rule IN LISTS rules)
      string(FIND "${rule}" "|" bar)
      string(SUBSTRING "${rule}" 0 ${bar} prefix)
      math(EXPR rest "${bar} + 1")
      string(SUBSTRING "${rule}" ${rest} -1 allowed)
      if(inc MATCHES "^${prefix}" AND NOT f MATCHES "^(${allowed})$")
        message("${f}: includes <${inc}>, which only ${allowed} may")
        math(EXPR bad "${bad} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} include(s) cross a wrapper's boundary")
endif()
list(LENGTH files n)
message("${n} files checked; every third-party include sits in its wrapper")
