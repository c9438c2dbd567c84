# Turns the station web app into a C++ source: every page at the top of the
# web folder and every file below web/assets, as bytes with a content type.
# Run as: cmake -DWEB_DIR=<folder> -DOUT=<file.cpp> -P embed.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB pages RELATIVE ${WEB_DIR} ${WEB_DIR}/*.html)
file(GLOB_RECURSE assets RELATIVE ${WEB_DIR} ${WEB_DIR}/assets/*)
set(files ${pages} ${assets})
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files)

# Content types by extension. (A CMake list cannot hold "; charset=utf-8",
# so the charset is added after the lookup.)
function(content_type name out)
  string(REGEX MATCH "\\.[^./]*$" ext "${name}")
  string(TOLOWER "${ext}" ext)
  set(text ".html=text/html" ".css=text/css" ".js=text/javascript" ".mjs=text/javascript" ".txt=text/plain")
  set(binary ".json=application/json" ".png=image/png" ".svg=image/svg+xml" ".ico=image/x-icon"
             ".jpg=image/jpeg" ".jpeg=image/jpeg" ".gif=image/gif" ".webp=image/webp" ".woff=font/woff"
             ".woff2=font/woff2")
  set(type "application/octet-stream")
  foreach(pair IN LISTS text binary)
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 e)
    list(GET kv 1 t)
    if(e STREQUAL ext)
      set(type "${t}")
      if(pair IN_LIST text)
        set(type "${t}; charset=utf-8")
      endif()
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # Line breaks keep the generated file readable for compilers and people.
    string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n    " bytes "${bytes}")
  endif()
  content_type(${name} type)
  string(APPEND body "constexpr char f${index}[] = {\n    ${bytes}};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {f${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(out "// Generated from the web folder by embed.cmake. Do not edit.\n")
string(APPEND out "#include \"station/web.h\"\n\n")
string(APPEND out "namespace station::web {\nnamespace {\n\n${body}\n")
string(APPEND out "const File kFiles[] = {\n${table}    {\"\", \"\", {}},\n};\n\n}  // namespace\n\n")
string(APPEND out "const File* Find(std::string_view name) {\n")
string(APPEND out "  for (const File& f : kFiles)\n    if (!f.name.empty() && f.name == name) return &f;\n")
string(APPEND out "  return nullptr;\n}\n\n}  // namespace station::web\n")

file(WRITE ${OUT} "${out}")
