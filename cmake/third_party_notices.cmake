# Joins the notices text and the data packages' licence statements into the
# THIRD_PARTY_NOTICES.txt shipped beside the program.
#   cmake -DOUT=<file> -DHEAD=<notices text> -DLICENCES="<file>;<file>…" -P third_party_notices.cmake
file(READ ${HEAD} text)
foreach(licence IN LISTS LICENCES)
  file(READ ${licence} body)
  get_filename_component(package ${licence} DIRECTORY)
  get_filename_component(package_name ${package} NAME)
  get_filename_component(name ${licence} NAME)
  string(APPEND text "\n\n--- @ip-location-db/${package_name}: ${name} ---\n\n${body}\n")
endforeach()
file(WRITE ${OUT}.part "${text}")
file(RENAME ${OUT}.part ${OUT})
