# gf_clean_manifest_keys(<list> <out_keys> <out_error>): the keys of a GF_MANIFEST_KEYS
# value, blanks and empty items dropped, joined with ';'; <out_error> names the first item
# that is not an Ed25519 public key as `gfmanifest keygen` prints it (empty when all are).
function(gf_clean_manifest_keys list out_keys out_error)
  set(keys "")
  set(error "")
  foreach(key IN LISTS list)
    string(STRIP "${key}" key)
    if(key STREQUAL "")
      continue()
    endif()
    # 32 bytes in base64: 43 characters, the last carrying 4 bits (the rest zero), one '='.
    if(NOT key MATCHES "^[A-Za-z0-9+/]*[AEIMQUYcgkosw048]=$" OR
       NOT key MATCHES "^............................................$")
      set(error "'${key}' is not an Ed25519 public key (base64 of 32 bytes, as 'gfmanifest keygen' prints it)")
      break()
    endif()
    list(APPEND keys "${key}")
  endforeach()
  string(JOIN ";" joined ${keys})
  set(${out_keys} "${joined}" PARENT_SCOPE)
  set(${out_error} "${error}" PARENT_SCOPE)
endfunction()
