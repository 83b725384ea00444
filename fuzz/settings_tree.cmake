# Fuzz targets of the settings tree.
bitmorph_fuzzer(block_reader SOURCE block_reader_fuzz.cpp LIBS bitmorph_settings_tree)
bitmorph_fuzzer(xml_reader SOURCE xml_reader_fuzz.cpp LIBS bitmorph_settings_tree)
