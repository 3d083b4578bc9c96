# Applies RAVELNOTE_SANITIZE (e.g. "address;undefined" or "thread") to every target.
if(RAVELNOTE_SANITIZE)
  string(REPLACE ";" "," _rn_sanitizers "${RAVELNOTE_SANITIZE}")
  add_compile_options(-fsanitize=${_rn_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_rn_sanitizers})
  add_compile_definitions(RAVELNOTE_SANITIZED=1)
endif()
