# cmake -DOPENSSL=<openssl> -DKEYS=<folder> -P MakeDemoKeys.cmake
#
# The demo's signing identity: a root CA (the pinned publisher certificate), an intermediate CA
# and the code-signing leaf "Zorvo Systems Incorporated". Made fresh in a private folder of the
# build tree; never kept in the sources.
foreach(var OPENSSL KEYS)
  if(NOT ${var})
    message(FATAL_ERROR "MakeDemoKeys: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${KEYS}")
file(MAKE_DIRECTORY "${KEYS}")
# The private keys live here: only the owner may look in.
file(CHMOD "${KEYS}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(cnf "${KEYS}/openssl.cnf")
file(WRITE "${cnf}" "[ req ]
distinguished_name = req_dn
[ req_dn ]
[ v3_root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_intermediate ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ v3_leaf ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
")

function(run_openssl)
  execute_process(COMMAND "${OPENSSL}" ${ARGN}
                  WORKING_DIRECTORY "${KEYS}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${status}):\n${out}")
  endif()
endfunction()

run_openssl(req -x509 -config "${cnf}" -newkey rsa:2048 -nodes -sha256 -days 3650
            -subj "/CN=Zorvo Demo Root CA" -extensions v3_root
            -keyout ca.key -out ca.pem)

set(serial 2)
foreach(pair "intermediate|/CN=Zorvo Demo Code Signing CA|v3_intermediate|ca"
             "leaf|/CN=Zorvo Systems Incorporated|v3_leaf|intermediate")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 subject)
  list(GET parts 2 extensions)
  list(GET parts 3 issuer)
  run_openssl(req -new -config "${cnf}" -newkey rsa:2048 -nodes -sha256 -subj "${subject}"
              -keyout ${name}.key -out ${name}.csr)
  run_openssl(x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key
              -set_serial ${serial} -days 3650 -sha256
              -extfile "${cnf}" -extensions ${extensions} -out ${name}.pem)
  file(REMOVE "${KEYS}/${name}.csr")
  math(EXPR serial "${serial} + 1")
endforeach()

foreach(key ca.key intermediate.key leaf.key)
  file(CHMOD "${KEYS}/${key}" PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()
