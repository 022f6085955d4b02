# cmake -P: the configure-time check of GF_MANIFEST_KEYS against a table of values.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ManifestKeys.cmake)

set(failed FALSE)
# expect(VALUE KEPT): VALUE is accepted as KEPT, or refused when KEPT is "refused".
function(expect value expected)
  gf_clean_manifest_keys("${value}" got error)
  if(expected STREQUAL "refused")
    if(NOT error)
      message(SEND_ERROR "accepted '${value}' as '${got}'")
      set(failed TRUE PARENT_SCOPE)
    endif()
  elseif(error OR NOT got STREQUAL expected)
    message(SEND_ERROR "'${value}': got '${got}' (${error}), expected '${expected}'")
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()

set(k1 "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=")
set(k2 "Pr3+fcszdDqCIXBXfWA5xZrBNfvSQNinC14XdrBqfMs=")
expect("" "")
expect("${k1}" "${k1}")
expect("${k1};${k2}" "${k1};${k2}")
expect(" ${k1} ;;${k2};" "${k1};${k2}")
expect("8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q" refused)   # no padding
expect("8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0R=" refused)  # unused bits set
expect("8bDFsCCNFkJCuQ1hkVMOC-Y3F8MOub_lH3CulYrtP0Q=" refused)  # URL-safe alphabet
expect("${k1}AAAA" refused)
expect("${k1};oops" refused)
expect("${k1}\", \"" refused)
if(failed)
  message(FATAL_ERROR "GF_MANIFEST_KEYS check failed")
endif()
