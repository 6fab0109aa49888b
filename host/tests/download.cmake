# The download's own pieces: the in-memory buffer a package grows in.
orlavie_unit_test(unit/download_buffer_test.cpp)
