# libsodium for the MinGW build. Debian ships no MinGW libsodium, so it is
# built from Debian's own source package, once per build tree.
# (Filled in with the manifest module.)
add_library(zelvar_sodium INTERFACE)
add_library(zelvar::sodium ALIAS zelvar_sodium)
