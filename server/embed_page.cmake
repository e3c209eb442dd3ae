# Writes the page into a C++ source file: cmake -DPAGE=in.html -DOUT=out.cpp -P embed_page.cmake
file(READ "${PAGE}" page)
string(FIND "${page}" ")OSTREL_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE} holds the raw string's end mark")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${PAGE}: do not edit.\nnamespace ostrel::server {\nextern const char kPageHtml[];\nconst char kPageHtml[] = R\"OSTREL_PAGE(${page})OSTREL_PAGE\";\n}  // namespace ostrel::server\n")
file(RENAME "${OUT}.tmp" "${OUT}")
